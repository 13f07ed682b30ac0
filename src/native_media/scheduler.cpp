#include "native_media/scheduler.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "native_media/entries.h"
#include "native_media/eviction.h"
#include "native_media/job_pass.h"
#include "native_media/probe.h"
#include "native_media/service.h"
#include "runtime/expected.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;
using Kind = MediaWorkState::Kind;

bool analysis_due(const MediaEntry& e) { return e.analysis.is(Kind::Idle) || e.analysis.is(Kind::Queued); }

bool proxy_due(const MediaEntry& e, bool proxies_enabled) {
  return e.proxy_wanted && proxies_enabled && (!e.meta || e.meta->hasVideo) &&
         (e.proxy.is(Kind::Idle) || e.proxy.is(Kind::Queued));
}

namespace {

struct Task {
  std::shared_ptr<MediaService> service;
  std::string key;
  fs::path work;
  std::optional<MediaProbe> probe;  // filled by the task's first probe, reused by its later passes
};
using TaskPtr = std::shared_ptr<Task>;

void next_pass(const TaskPtr& t);

bool is_set(const CancelFlag& f) { return f && f->load(std::memory_order_acquire); }

void back_to_idle(MediaWorkState& s) {
  if (s.is(Kind::Queued) || s.is(Kind::Running)) s = MediaWorkState::idle();
}

// The end of the task. The work files go first (a task that goes on fetches
// the source again), then one look under the lock: a request that landed
// while the task was ending, with a step due and no cancel pending, keeps
// the task going instead of being lost behind a `scheduled` mark that is
// about to clear.
void end_task(const TaskPtr& t) {
  std::error_code ec;
  fs::remove(t->work, ec);
  fs::remove(part_path(t->work), ec);
  const bool proxies = read_native_media_settings(*t->service).proxiesEnabled;
  bool go_on = false;
  update_media_entry(*t->service, t->key, [&](MediaEntry& e) {
    const bool analysis = analysis_due(e);
    const bool proxy = proxy_due(e, proxies);
    if ((analysis || proxy) && !is_set(e.cancel)) {
      go_on = true;
      if (analysis) e.analysis = MediaWorkState::queued();
      if (proxy) e.proxy = MediaWorkState::queued();
      return true;
    }
    e.scheduled = false;
    back_to_idle(e.analysis);
    back_to_idle(e.proxy);
    return true;
  });
  if (go_on) {
    t->probe.reset();  // the source is fetched again
    next_pass(t);
  }
}

// Turns a failed pass into the entry's states and tells the page.
void record_failure(const TaskPtr& t, bool analysis, const std::string& error, bool cancelled) {
  // Looked at before the lock: the lock is for short work only.
  std::error_code ec;
  const bool source_complete = fs::is_regular_file(t->work, ec);
  update_media_entry(*t->service, t->key, [&](MediaEntry& e) {
    if (analysis) {
      if (e.analysis.open()) e.analysis = cancelled ? MediaWorkState::idle() : MediaWorkState::failed(error);
      // A download that never completed fails the proxy with the same text.
      if (!cancelled && !source_complete && e.proxy.open()) e.proxy = MediaWorkState::failed(error);
    } else if (e.proxy.open()) {
      e.proxy = cancelled ? MediaWorkState::idle() : MediaWorkState::failed(error);
    }
    return true;
  });
}

// The text of a pass that ended by an exception (no thread or no memory to be
// had): the step that was cut short.
std::string interrupted(bool analysis) { return analysis ? "analysis interrupted" : "proxy encode interrupted"; }

void run_pass(const TaskPtr& t, bool analysis, const std::string& url, const CancelFlag& cancel,
              rt::Semaphore::Permit permit) {
  if (is_set(cancel)) {
    permit.release();
    return end_task(t);
  }
  // Whatever escapes the pass fails its steps like any failure; left to the
  // pool, the key would stay queued and scheduled for the rest of the run.
  Expected<void, std::string> done;
  try {
    if (t->service->before_pass) t->service->before_pass(t->key, analysis);
    done = run_media_job(t->service, t->work, t->key, url, cancel, analysis ? PassKind::Analysis : PassKind::Proxy,
                         t->probe);
  } catch (...) {
    done = make_unexpected(interrupted(analysis));
  }
  if (done) {
    permit.release();
    // Eviction after a new proxy runs on the blocking pool: never on this
    // thread with the encode permit still held. Without a thread to run it,
    // the next one catches up.
    if (!analysis) {
      try {
        start_cache_maintenance(t->service);
      } catch (...) {
      }
    }
    return next_pass(t);
  }
  const bool cancelled = is_set(cancel);
  record_failure(t, analysis, done.error(), cancelled);
  permit.release();
  if (cancelled) return end_task(t);
  next_pass(t);
}

// Looks at the entry and queues for the permit of the next due pass; the
// pass itself runs on a task-pool thread once the permit is granted.
void next_pass(const TaskPtr& t) {
  const bool proxies = read_native_media_settings(*t->service).proxiesEnabled;
  std::optional<bool> analysis;
  std::string url;
  CancelFlag cancel;
  {
    auto entries = t->service->entries.lock();
    if (!entries) return end_task(t);
    auto it = (*entries)->find(t->key);
    if (it == (*entries)->end()) return end_task(t);
    const MediaEntry& e = it->second;
    if (analysis_due(e)) {
      analysis = true;
    } else if (proxy_due(e, proxies)) {
      analysis = false;
    }
    url = e.url;
    cancel = e.cancel;
  }
  if (!analysis || is_set(cancel)) return end_task(t);
  rt::Semaphore& slots = *analysis ? t->service->analysis_slots : t->service->proxy_slots;
  slots.acquire_async([t, kind = *analysis, url = std::move(url), cancel](rt::Semaphore::Permit p) mutable {
    auto held = std::make_shared<rt::Semaphore::Permit>(std::move(p));
    try {
      // A pass waits on the network, FFmpeg and the disk: the blocking pool's
      // work (at most three at once, by the slots).
      rt::Runtime::instance().spawn_blocking([t, kind, url = std::move(url), cancel = std::move(cancel), held] {
        run_pass(t, kind, url, cancel, std::move(*held));
      });
    } catch (...) {
      // No thread for the pass: it fails as one cut short, and the task goes on.
      held->release();
      record_failure(t, kind, interrupted(kind), false);
      end_task(t);
    }
  });
}

}  // namespace

void schedule_media_job(std::shared_ptr<MediaService> service, std::string key) {
  auto t = std::make_shared<Task>();
  t->work = work_path(service->root, key);
  t->service = std::move(service);
  t->key = std::move(key);
  rt::Runtime::instance().spawn([t] { next_pass(t); });
}

}  // namespace nuvra::native_media
