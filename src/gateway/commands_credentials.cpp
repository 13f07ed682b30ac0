// The five keychain commands: each is a command task whose keychain call
// (which blocks, up to its deadline) runs on the blocking pool, one call at a
// time; each answers in its own failure form.
#include "gateway/commands.h"
#include "gateway/credentials/credential_store.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"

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

// The store takes one call at a time anyway: the others wait here, as tasks,
// rather than on the store's lock in blocking threads, so a hung bus holds
// one thread however many calls the page makes.
const rt::Semaphore& keychain_lane() {
  static const rt::Semaphore lane(1);
  return lane;
}

template <class F>
auto on_keychain(F fn) -> rt::Task<std::invoke_result_t<F>> {
  auto permit = co_await keychain_lane().acquire();
  co_return co_await rt::blocking(std::move(fn));
}

}  // namespace

rt::Task<void> store_api_key(fw::CommandCall& call) {
  answer(call, co_await on_keychain(
                   [&] { return credentials::store_api_key(call.text("namespace"), call.opt_text("value")); }));
}

rt::Task<void> read_api_key(fw::CommandCall& call) {
  answer(call, co_await on_keychain([&] { return credentials::read_api_key(call.text("namespace")); }));
}

rt::Task<void> session_refresh_read(fw::CommandCall& call) {
  answer(call, co_await on_keychain([&] { return credentials::session_refresh_read(call.text("origin")); }));
}

rt::Task<void> session_refresh_write(fw::CommandCall& call) {
  answer(call, co_await on_keychain(
                   [&] { return credentials::session_refresh_write(call.text("origin"), call.json("record")); }));
}

rt::Task<void> session_refresh_clear(fw::CommandCall& call) {
  answer(call, co_await on_keychain([&] { return credentials::session_refresh_clear(call.text("origin")); }));
}

}  // namespace nuvra::gateway
