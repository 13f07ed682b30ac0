// The system keychain on Linux: the Secret Service (gnome-keyring, KWallet…)
// through libsecret. One item per account under the application's bundle
// identifier as service; the four operations open, read, write and remove.
// Every call blocks (D-Bus, and perhaps an unlock prompt), so callers are
// command tasks, never the main thread; a deadline turns a hung service into
// a failure.
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY_CREDENTIALS
#error "gateway/credentials/keychain.h is private to nuvra_gateway_credentials"
#endif

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::gateway::credentials::keychain {

enum class Outcome {
  Done,
  NotFound,
  TooLong,  // never given by the Secret Service, which limits no length
  Failed,
};

struct ReadResult {
  Outcome outcome = Outcome::Failed;
  std::string text;  // the secret when Done
};

// One account's entry on an open connection to the Secret Service.
class Entry {
 public:
  // Connects to the Secret Service and opens an encrypted session; nullopt
  // when no service is reachable (or it does not answer in time).
  static std::optional<Entry> open(std::string account);

  Entry(Entry&&) noexcept;
  Entry& operator=(Entry&&) noexcept;
  ~Entry();

  // Failed also for a locked item that cannot be unlocked and for data that
  // is not valid UTF-8.
  ReadResult read();
  // Replaces the item in place, or adds it to the default collection.
  Outcome write(std::string_view text);
  // Removes every item of the account; NotFound when there was none.
  Outcome remove();

 private:
  struct Impl;
  Entry(std::string account, std::unique_ptr<Impl> impl);
  std::string account_;
  std::unique_ptr<Impl> impl_;
};

// The schema name and attribute names under which items are kept.
inline constexpr const char* kSchemaName = "com.nuvra.shell.Credential";
inline constexpr const char* kServiceAttribute = "service";
inline constexpr const char* kAccountAttribute = "account";

}  // namespace nuvra::gateway::credentials::keychain
