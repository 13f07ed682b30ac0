#include "gateway/api/state.h"

#include "framework/compiled.h"

namespace nuvra::gateway {

ClientContext default_client_context() {
  return ClientContext{"web", "desktop", compiled_config().version, {}, std::nullopt};
}

}  // namespace nuvra::gateway
