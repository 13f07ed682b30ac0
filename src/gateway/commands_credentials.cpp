// The five keychain commands: each runs as a command task (the keychain
// blocks) and answers in its own failure form.
#include "gateway/commands.h"
#include "gateway/credentials/credential_store.h"

namespace nuvra::gateway {

namespace {

template <class E>
void answer(fw::CommandCall& call, Expected<fw::Json, E>&& result) {
  if (!result) {
    if constexpr (std::is_same_v<E, fw::CommandError>) call.reject(result.error());
    else call.reject_text(std::move(result.error()));
    return;
  }
  call.resolve(std::move(*result));
}

}  // namespace

void store_api_key(fw::CommandCall& call) {
  answer(call, gateway::store_api_key(call.text("namespace"), call.opt_text("value")));
}

void read_api_key(fw::CommandCall& call) { answer(call, gateway::read_api_key(call.text("namespace"))); }

void session_refresh_read(fw::CommandCall& call) { answer(call, gateway::session_refresh_read(call.text("origin"))); }

void session_refresh_write(fw::CommandCall& call) {
  answer(call, gateway::session_refresh_write(call.text("origin"), call.json("record")));
}

void session_refresh_clear(fw::CommandCall& call) { answer(call, gateway::session_refresh_clear(call.text("origin"))); }

}  // namespace nuvra::gateway
