/*
 * Keeps early cancels and running signals under one lock, so whichever of a cancel and a
 * registration comes second sees what the first left. An id stays recorded as cancelled until
 * unregister_stream erases it.
 */
#include "gateway/api/stream_cancels.h"

#include <atomic>

namespace nuvra::gateway::api {

rt::CancelToken register_stream(StreamCancels& cancels, const std::string& id) {
  rt::CancelToken token;
  auto g = cancels.record.lock();
  if (!g) return token;
  // The id is not erased here: registering it again before unregister_stream runs also yields a
  // fired token.
  if ((*g)->cancelled.count(id)) token.cancel();
  (*g)->running.insert_or_assign(id, token);  // a stale signal under this id is released unfired
  return token;
}

void unregister_stream(StreamCancels& cancels, const std::string& id) {
  auto g = cancels.record.lock();
  if (!g) return;
  (*g)->cancelled.erase(id);
  (*g)->running.erase(id);
}

void cancel_stream(StreamCancels& cancels, const std::string& id) {
  auto g = cancels.record.lock();
  if (!g) return;
  if (auto it = (*g)->running.find(id); it != (*g)->running.end()) it->second.cancel();
  (*g)->cancelled.insert(id);
}

std::string next_anonymous_stream_id() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the old value, so the first id is "anonymous-0"; relaxed order is enough
  // because the number guards no other data.
  return "anonymous-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace nuvra::gateway::api
