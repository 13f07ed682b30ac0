// configure_api_origins and configure_client_context.
#include "framework/app.h"
#include "gateway/api/api_origins.h"
#include "gateway/client_context.h"
#include "gateway/commands.h"

namespace nuvra::gateway {

void configure_api_origins(fw::CommandCall& call) {
  auto state = api::api_origins_of(call.app());
  if (!state) return call.reject_text(fw::kApiOriginsBusy);
  // A call without mediaHosts is treated like one with an empty list.
  auto urls = declare_api_origins(*state, call.texts("origins"),
                                  call.opt_texts("mediaHosts").value_or(std::vector<std::string>{}));
  if (!urls) return call.reject_text(urls.error());
  // Only URLs returned by a successful declaration are pinged; a refused one has returned above.
  api::ping_new_health_urls(std::move(*urls));
  call.resolve(nullptr);
}

void configure_client_context(fw::CommandCall& call) {
  auto state = api::api_origins_of(call.app());
  if (!state) return call.reject(fw::CommandError::make("busy", fw::kBusy));
  // Filled by position, so the order must match the fields of ClientContextArgs: swapping two of
  // the texts would still compile. An absent argument stays unset and goes back to its default,
  // whatever an earlier call gave.
  ClientContextArgs args{call.opt_text("surface"), call.opt_text("platform"), call.opt_text("version"),
                         call.opt_texts("capabilities"), call.opt_text("ui")};
  auto applied = apply_client_context(*state, args);
  if (!applied) return call.reject(applied.error());
  call.resolve(nullptr);
}

}  // namespace nuvra::gateway
