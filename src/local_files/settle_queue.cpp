/*
 * Holds reported names until their settling time ends, then delivers those that still satisfy the
 * settling rule. arrived() and lost() record what happened under mu_ and wake run(), which does
 * the waiting, scanning and delivering on its own thread. A name turned away by a full queue
 * survives only as a loss time, which run() later turns into a folder scan. File checks and the
 * callback run without the lock, so reports can come in meanwhile.
 */
#include "local_files/settle_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/files/part_file.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

bool is_part_name(std::string_view name) { return name.ends_with(files::kPartSuffix); }

bool regular_file(const fs::path& p, struct stat* st) { return ::stat(p.c_str(), st) == 0 && S_ISREG(st->st_mode); }

// Uses the status-change time, since a copying tool can set the modification time back to an old
// date.
WallClock::time_point changed_at(const struct stat& st) {
  return WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

}  // namespace

bool is_settled_file(const fs::path& path) {
  struct stat st {};
  return !is_part_name(path.filename().native()) && regular_file(path, &st) && st.st_size > 0;
}

SettleQueue::SettleQueue(fs::path folder, DeliverFn deliver, std::chrono::milliseconds settle, std::size_t bound)
    : folder_(std::move(folder)),
      deliver_(std::move(deliver)),
      settle_(settle),
      bound_(bound),
      caught_up_(WallClock::now()) {}

void SettleQueue::arrived(const std::string& name, WallClock::time_point caught_up) {
  struct stat st {};
  if (is_part_name(name) || !regular_file(folder_ / name, &st)) return;
  {
    std::lock_guard lk(mu_);
    caught_up_ = caught_up;
    if (!queue_locked(name, st.st_ino, WallClock::now())) lost_locked(caught_up);
  }
  cv_.notify_one();
}

void SettleQueue::lost(WallClock::time_point since) {
  {
    std::lock_guard lk(mu_);
    lost_locked(since);
  }
  cv_.notify_one();
}

void SettleQueue::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

bool SettleQueue::queue_locked(const std::string& name, ino_t ino, WallClock::time_point now) {
  // Reported again while it settles: still one delivery.
  if (settling_names_.contains(name)) return true;
  // Tested after the duplicate check, so a name already settling is no loss even when the queue is
  // full.
  if (settling_.size() >= bound_) return false;
  settling_.push_back({name, Steady::now() + settle_});
  settling_names_.insert(name);
  seen_.insert_or_assign(name, Seen{ino, now});
  seen_order_.emplace_back(now, name);
  forget_old_locked(now);
  return true;
}

void SettleQueue::forget_old_locked(WallClock::time_point now) {
  // A scan reaches back to the earliest loss it may still be asked about.
  auto from = std::min(now, caught_up_);
  if (lost_since_) from = std::min(from, *lost_since_);
  if (scanning_since_) from = std::min(from, *scanning_since_);
  // A scan takes files changed up to one margin before the loss, and entries are kept one margin
  // longer: for a loss at 100 s it reaches back to 99 s, the cutoff is 98 s.
  const auto cutoff = from - 2 * kScanMargin;
  while (!seen_order_.empty() && seen_order_.front().first < cutoff) {
    auto& [at, name] = seen_order_.front();
    // A name queued again has a newer time in seen_, which its older order entry must not erase.
    if (auto it = seen_.find(name); it != seen_.end() && it->second.at == at) seen_.erase(it);
    seen_order_.pop_front();
  }
}

void SettleQueue::lost_locked(WallClock::time_point since) {
  lost_since_ = lost_since_ ? std::min(*lost_since_, since) : since;
}

void SettleQueue::scan(WallClock::time_point since) {
  const auto from = since - kScanMargin;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (is_part_name(name) || !regular_file(it->path(), &st) || changed_at(st) < from) continue;
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // A different inode means another file has taken the name, so it is queued again.
    if (auto s = seen_.find(name); s != seen_.end() && s->second.ino == st.st_ino) continue;
    if (!queue_locked(name, st.st_ino, WallClock::now())) {
      // Full again: the rest waits for the next scan.
      lost_locked(since);
      return;
    }
  }
}

void SettleQueue::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    // A scan waits until half the queue is free, so that it is not run
    // again for each file that leaves a full one.
    if (lost_since_ && !stopping_ && settling_.size() <= bound_ / 2) {
      const auto since = *lost_since_;
      // Set before the lock is released, so that entries this scan compares against are not
      // forgotten while it runs.
      scanning_since_ = since;
      lost_since_.reset();
      lk.unlock();
      scan(since);
      lk.lock();
      scanning_since_.reset();
      continue;
    }
    if (settling_.empty()) {
      // Reached only with an empty queue: after stop() the remaining names still wait out their
      // time.
      if (stopping_) return;
      cv_.wait(lk);
      continue;
    }
    const auto due = settling_.front().due;
    if (Steady::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    const std::string name = std::move(settling_.front().name);
    settling_.pop_front();
    // Removed before the file is checked, so a report during delivery queues the name anew.
    settling_names_.erase(name);
    lk.unlock();
    const fs::path path = folder_ / name;
    if (is_settled_file(path)) deliver_(path);
    lk.lock();
  }
}

}  // namespace nuvra::local_files
