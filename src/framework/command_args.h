// Named command arguments: their types, their extraction in a fixed order with
// the framework's refusal texts, and the CommandCall a command body works on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/invoke.h"
#include "platform/dialog.h"
#include "runtime/expected.h"
#include "runtime/task.h"

namespace nuvra::fw {

enum class ArgType {
  Text,     // string, required
  OptText,  // string, absent or null: none
  Bool,
  OptBool,
  Count,  // unsigned 64-bit integer, required
  OptCount,
  OptEdge,  // unsigned 32-bit integer, absent or null: none
  Json,     // any value, null included; absent refused
  OptJson,
  Texts,  // array of strings
  OptTexts,
  OptFields,  // object whose values are strings
  OptObject,  // an object; absent or null: none
  OneOf,      // a string among `variants`
  Channel,    // a channel created by the page for this call
};

// The command's own rule for a value that has passed its type: the reason
// it is refused, or nothing. It runs in the argument's turn, so the refusal
// comes before anything about the arguments after it.
using ArgCheck = std::optional<std::string> (*)(const Json& value);

struct ArgSpec {
  std::string_view key;
  ArgType type;
  std::vector<std::string_view> variants = {};  // OneOf
  ArgCheck check = nullptr;                     // not run for an absent or null optional
};

// The types whose argument may be absent or null (none).
bool is_optional_arg(ArgType t);

using Fields = std::vector<std::pair<std::string, std::string>>;

// serde-style description of a JSON value for type errors: `string "x"`,
// `integer `5``, `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe_json_value(const Json& v);

// "invalid type: {describe_json_value(v)}, expected {expected}"
std::string invalid_type_text(const Json& v, std::string_view expected);

// An unsigned integer no larger than `max`, or serde's refusal naming the
// type `name` ("u8", "u32", "u64"): "invalid value: integer `-1`, expected u8".
Expected<std::uint64_t, std::string> read_unsigned(const Json& v, std::uint64_t max, std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

class CommandCall;

// Reads every argument of `specs` from the call's body in order. The first
// refusal rejects the call with its text (also returned); no body runs.
Expected<CommandCall, std::string> extract_args(Invoke&& inv, const std::vector<ArgSpec>& specs);

class CommandCall {
 public:
  CommandCall() = default;
  CommandCall(CommandCall&&) noexcept = default;
  CommandCall& operator=(CommandCall&&) noexcept = default;

  const std::string& name() const { return inv_.command; }
  App& app() const { return *inv_.app; }
  const std::shared_ptr<App>& app_handle() const { return inv_.app; }
  const Invoke& invoke() const { return inv_; }
  const InvokeBody& body() const { return inv_.body; }
  const Headers& headers() const { return inv_.headers; }

  bool has(std::string_view key) const;  // present and not null
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::uint64_t count(std::string_view key) const;
  std::optional<std::uint64_t> opt_count(std::string_view key) const;
  std::optional<std::uint32_t> opt_edge(std::string_view key) const {
    auto c = opt_count(key);
    return c ? std::optional<std::uint32_t>(std::uint32_t(*c)) : std::nullopt;
  }
  const Json& json(std::string_view key) const;  // null when absent
  std::vector<std::string> texts(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
  std::optional<Fields> opt_fields(std::string_view key) const;
  const Channel& channel(std::string_view key) const;

  Responder& responder() { return inv_.responder; }
  void resolve(Json v) { inv_.responder.resolve(std::move(v)); }
  void resolve_text(std::string json_text, std::shared_ptr<void> hold = {}) {
    inv_.responder.resolve_text(std::move(json_text), std::move(hold));
  }
  void resolve_bytes(Bytes b) { inv_.responder.resolve_bytes(std::move(b)); }
  void reject(const CommandError& e) { inv_.responder.reject(e); }
  void reject_text(std::string t) { inv_.responder.reject_text(std::move(t)); }

  // Shows a dialog for this call; the platform learns whose dialog it is.
  rt::Task<platform::DialogAnswer> show_dialog(platform::DialogRequest req) const;

 private:
  friend Expected<CommandCall, std::string> extract_args(Invoke&&, const std::vector<ArgSpec>&);
  Invoke inv_;
  std::map<std::string, Json, std::less<>> values_;
  std::map<std::string, Fields, std::less<>> fields_;
  std::map<std::string, Channel, std::less<>> channels_;
};

}  // namespace nuvra::fw
