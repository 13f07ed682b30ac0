// The five keychain commands: each is a command task whose keychain call
// (which blocks, up to its deadline) runs on the blocking pool; each answers
// in its own failure form.
#include "gateway/commands.h"
#include "gateway/credentials/credential_store.h"
#include "runtime/runtime.h"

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

rt::Task<void> store_api_key(fw::CommandCall& call) {
  answer(call,
         co_await rt::blocking([&] { return gateway::store_api_key(call.text("namespace"), call.opt_text("value")); }));
}

rt::Task<void> read_api_key(fw::CommandCall& call) {
  answer(call, co_await rt::blocking([&] { return gateway::read_api_key(call.text("namespace")); }));
}

rt::Task<void> session_refresh_read(fw::CommandCall& call) {
  answer(call, co_await rt::blocking([&] { return gateway::session_refresh_read(call.text("origin")); }));
}

rt::Task<void> session_refresh_write(fw::CommandCall& call) {
  answer(call, co_await rt::blocking(
                   [&] { return gateway::session_refresh_write(call.text("origin"), call.json("record")); }));
}

rt::Task<void> session_refresh_clear(fw::CommandCall& call) {
  answer(call, co_await rt::blocking([&] { return gateway::session_refresh_clear(call.text("origin")); }));
}

}  // namespace nuvra::gateway
