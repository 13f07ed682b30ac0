/*
 * Clears the media cache on the blocking pool, then reports the evicted keys and the bytes left.
 */
#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/eviction.h"
#include "native_media/service.h"
#include "runtime/runtime.h"

namespace nuvra::native_media {

rt::Task<void> native_media_clear(fw::CommandCall& call) {
  auto service = native_media_state(call.app());
  if (!service) co_return call.reject(service.error());
  std::optional<EvictionResult> r;
  try {
    // The lambda holds its own copy of the service handle. If the work throws, r stays empty and
    // the call is rejected below.
    r = co_await rt::blocking([s = *service] { return clear_cache(*s); });
  } catch (...) {
  }
  if (!r) co_return call.reject(fw::CommandError::make("io", "clearing was interrupted"));
  fw::Json out = fw::Json::object();
  out["evictedKeys"] = r->evicted_keys;
  out["remainingBytes"] = r->remaining_bytes;
  call.resolve(std::move(out));
}

}  // namespace nuvra::native_media
