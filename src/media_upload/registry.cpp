/*
 * Keeps track of running uploads, pending bearer requests and cancels that arrive before their
 * upload. register_upload adds an id and returns a guard whose release takes it out again.
 * cancel_upload and register_upload both hold `running` while they touch the early cancels, so a
 * cancel reaches the upload whichever comes first. Bearers are handed over by moving the sender
 * out of its table, so one waiter takes at most one answer.
 */
#include "media_upload/registry.h"

#include <algorithm>
#include <atomic>

namespace nuvra::media_upload {

namespace {
std::atomic<std::uint64_t> g_default_ids{0};
}  // namespace

UploadRegistration& UploadRegistration::operator=(UploadRegistration&& o) noexcept {
  if (this != &o) {
    // The id this guard already holds must be freed before it is overwritten, or it would stay in
    // use with nobody left to release it.
    release();
    id_ = std::move(o.id_);
    registry_ = std::move(o.registry_);
  }
  return *this;
}

void UploadRegistration::release() {
  // Emptying the pointer first makes a second release, such as the destructor's after an explicit
  // call, do nothing. A moved-from guard is empty in the same way.
  auto registry = std::move(registry_);
  registry_.reset();
  if (!registry) return;
  if (auto running = registry->running.lock()) (*running)->erase(id_);
  remove_bearer_waiter(*registry, id_);
}

std::string next_default_upload_id() {
  return kDefaultIdPrefix + std::to_string(g_default_ids.fetch_add(1, std::memory_order_relaxed));
}

Expected<RegisteredUpload, std::string> register_upload(const std::shared_ptr<UploadRegistry>& registry,
                                                        std::optional<std::string> upload_id) {
  std::string id = upload_id ? std::move(*upload_id) : next_default_upload_id();
  auto running = registry->running.lock();
  if (!running) return make_unexpected(std::string("busy: Nuvra is busy"));
  // The check and the insertion below share one hold of the lock, so two registrations of the same
  // id cannot both pass.
  if ((*running)->count(id)) return make_unexpected(std::string("invalid_argument: that upload id is already in use"));
  auto entry = std::make_shared<UploadEntry>();
  if (auto early = registry->early_cancels.lock()) {
    auto& queue = **early;
    auto before = queue.size();
    // Every copy of the id goes, so an old cancel cannot hit a later upload that reuses it. From
    // e1, other, e1 only other is left, and the change in size from 3 to 1 sets the signal.
    queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
    if (queue.size() != before) entry->cancel.cancel();
  }
  (*running)->emplace(id, entry);
  return RegisteredUpload{id, entry->cancel, UploadRegistration(id, registry)};
}

void remove_bearer_waiter(UploadRegistry& registry, const std::string& id) {
  BearerSender dropped;
  if (auto waiters = registry.bearer_waiters.lock()) {
    auto it = (*waiters)->find(id);
    if (it == (*waiters)->end()) return;
    dropped = std::move(it->second);
    (*waiters)->erase(it);
  }
  // `dropped` closes here, outside the lock, ending a wait still pending on it.
}

bool cancel_upload(UploadRegistry& registry, const std::string& id) {
  std::shared_ptr<UploadEntry> entry;
  {
    auto running = registry.running.lock();
    if (running) {
      auto it = (*running)->find(id);
      if (it != (*running)->end()) entry = it->second;
    }
    if (!entry) {
      // Still holding `running` (when it could be taken), so a registration
      // of this id either sees the queued id or was already running.
      auto early = registry.early_cancels.lock();
      if (!early) return false;
      // A full queue forgets its oldest id, which bounds the memory taken by cancels whose upload
      // never comes.
      if ((*early)->size() >= kMaxEarlyCancels) (*early)->pop_front();
      (*early)->push_back(id);
      return false;
    }
  }
  entry->cancel.cancel();  // outside the lock: it wakes the upload's waits
  return true;
}

bool provide_bearer(UploadRegistry& registry, const std::string& id, std::string bearer) {
  BearerSender sender;
  {
    auto waiters = registry.bearer_waiters.lock();
    if (!waiters) return false;
    auto it = (*waiters)->find(id);
    if (it == (*waiters)->end()) return false;
    sender = std::move(it->second);
    (*waiters)->erase(it);
  }
  // Sent after the lock is released. The result is false when the receiver is already gone, even
  // though a waiter was found.
  return sender.send(std::move(bearer));
}

}  // namespace nuvra::media_upload
