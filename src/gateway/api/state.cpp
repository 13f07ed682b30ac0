/*
 * Builds the client context an ApiOriginsRecord starts with, taking the version from the compiled
 * configuration.
 */
#include "gateway/api/state.h"

#include "framework/compiled.h"

namespace nuvra::gateway::api {

ClientContext default_client_context() {
  return ClientContext{"web", "desktop", fw::compiled_config().version, {}, std::nullopt};
}

}  // namespace nuvra::gateway::api
