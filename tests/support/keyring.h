// A private Secret Service for tests: its own D-Bus session bus (private
// configuration, no service activation) with gnome-keyring on it, unlocked
// non-interactively with a test password and keeping its keyring file under a
// private HOME; everything is stopped and removed at the end. The bus can
// also be started without a keyring (no Secret Service reachable).
//
// The test process talks to the keyring directly over D-Bus (plain session,
// its own connection), to look at and plant items that the commands cannot.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace nuvra::test {

class PrivateKeyring {
 public:
  enum class Mode { Keyring, BusOnly };

  explicit PrivateKeyring(Mode mode = Mode::Keyring);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  const std::string& address() const { return address_; }
  // The environment a headless host needs to find this bus.
  std::map<std::string, std::string> host_env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }
  // The keyring daemon's private HOME (its keyring files live below it).
  std::filesystem::path daemon_home() const { return dir_.path() / "home"; }

  struct Item {
    std::string path;
    std::map<std::string, std::string> attributes;
    std::optional<std::string> secret;  // none while locked
    std::string label;
  };
  // Items whose attributes hold service "com.nuvra.shell" and this account.
  std::vector<Item> items(const std::string& account);
  // Stores raw bytes under the program's schema in the default collection.
  void put(const std::string& account, const std::string& bytes);
  // Locks every collection; unlocking then needs a prompt, which cannot run
  // here (there is no prompter on the bus), so it is refused.
  void lock_all();

 private:
  struct Dbus;
  TempDir dir_;
  std::string address_;
  int bus_pid_ = -1;
  int keyring_pid_ = -1;
  std::unique_ptr<Dbus> dbus_;
};

// A unix socket that accepts connections at the kernel level and never
// answers: a session bus that hangs.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  std::string address() const { return "unix:path=" + (dir_.path() / "bus").string(); }

 private:
  TempDir dir_;
  int fd_ = -1;
};

}  // namespace nuvra::test
