// CommandError: the one structured command failure, and the two text forms.
//   structured  {"code","message"} plus "status" only when set
//   code form   "code: message"
//   plain form  "message"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/json.h"

namespace nuvra::fw {

struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;

  static CommandError make(std::string code, std::string message) { return {std::move(code), std::move(message), {}}; }
  static CommandError http(std::uint16_t status) { return {"http", "HTTP " + std::to_string(status), status}; }

  Json to_json() const;
  // "code: message" (the status is dropped).
  std::string code_message() const { return code + ": " + message; }
};

Json serialize_command_error(const CommandError& e);

// The fixed texts shared by several commands.
inline constexpr const char* kBusy = "Nuvra is busy, try again";
inline constexpr const char* kApiOriginsBusy = "API origins are busy";
inline constexpr const char* kBackgroundTaskFailed = "background task failed";

}  // namespace nuvra::fw
