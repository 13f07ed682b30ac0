// The page's client context: its five fields checked against their rules
// and, when all pass, stored in ApiOrigins as a whole. A field the call does
// not give returns to its default.
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY
#error "gateway/client_context.h is private to nuvra_gateway"
#endif

#include <optional>
#include <string>
#include <vector>

#include "framework/command_error.h"
#include "gateway/api/state.h"
#include "runtime/expected.h"

namespace nuvra::gateway {

inline constexpr std::size_t kMaxCapabilities = 32;

struct ClientContextArgs {
  std::optional<std::string> surface;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::string> ui;
};

// The context the arguments describe, capabilities sorted and unique; the
// first failing field gives invalid_argument "invalid {field}".
Expected<api::ClientContext, fw::CommandError> build_client_context(const ClientContextArgs& args);

// build_client_context, then the replacement under the lock (busy "Nuvra is
// busy, try again" when a holder of the lock failed).
Expected<void, fw::CommandError> apply_client_context(api::ApiOrigins& state, const ClientContextArgs& args);

}  // namespace nuvra::gateway
