#include "local_files/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "local_files/io/part_file.h"
#include "local_files/io/paths.h"
#include "runtime/fd.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool is_regular(const fs::path& p, struct stat* st) { return ::stat(p.c_str(), st) == 0 && S_ISREG(st->st_mode); }

bool is_part_file(const fs::path& p) { return p.filename().native().ends_with(kPartSuffix); }

// What both threads share; it outlives the watcher object when a delivery
// is the one that drops it.
struct Shared {
  fs::path folder;
  DeliverFn deliver;
  std::chrono::milliseconds settle;
  rt::Fd inotify_fd;
  rt::Fd stop_fd;

  std::mutex mu;
  std::condition_variable cv;
  struct Pending {
    fs::path path;
    Clock::time_point due;
  };
  std::deque<Pending> settling;  // in arrival order, so also in due order
  bool stopping = false;

  void arrived(const fs::path& p) {
    struct stat st {};
    if (is_part_file(p) || !is_regular(p, &st)) return;
    {
      std::lock_guard lk(mu);
      if (settling.size() >= kMaxSettling) return;
      for (const auto& e : settling) {
        if (e.path == p) return;
      }
      settling.push_back({p, Clock::now() + settle});
    }
    cv.notify_one();
  }

  void read_events() {
    alignas(struct inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      if (rt::retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
      if (fds[1].revents) return;
      const ssize_t n = rt::retry_on_eintr([&] { return ::read(inotify_fd.get(), buf, sizeof buf); });
      if (n < 0) {
        if (errno == EAGAIN) continue;
        return;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->len == 0 || (ev->mask & IN_ISDIR) || !(ev->mask & (IN_CREATE | IN_MOVED_TO))) continue;
        arrived(folder / fs::path(std::string(ev->name)));
      }
    }
  }

  void settle_loop() {
    std::unique_lock lk(mu);
    for (;;) {
      if (settling.empty()) {
        if (stopping) return;
        cv.wait(lk);
        continue;
      }
      auto due = settling.front().due;
      if (Clock::now() < due) {
        cv.wait_until(lk, due);
        continue;
      }
      fs::path p = std::move(settling.front().path);
      settling.pop_front();
      lk.unlock();
      if (is_settled_file(p)) deliver(p);
      lk.lock();
    }
  }
};

class InotifyWatcher final : public FolderWatcher {
 public:
  // Throws std::system_error when a thread cannot start; the one that did
  // is stopped first.
  explicit InotifyWatcher(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    try {
      reader_ = std::thread([s = s_] { s->read_events(); });
      worker_ = std::thread([s = s_] { s->settle_loop(); });
    } catch (const std::system_error&) {
      stop();
      throw;
    }
  }

  ~InotifyWatcher() override { stop(); }

 private:
  void stop() {
    std::uint64_t one = 1;
    (void)!::write(s_->stop_fd.get(), &one, sizeof one);
    finish(reader_);
    {
      std::lock_guard lk(s_->mu);
      s_->stopping = true;
    }
    s_->cv.notify_all();
    finish(worker_);
  }

  // A delivery may be what drops the watcher: never join from within.
  static void finish(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

  std::shared_ptr<Shared> s_;
  std::thread reader_;
  std::thread worker_;
};

}  // namespace

bool is_settled_file(const fs::path& path) {
  struct stat st {};
  return !is_part_file(path) && is_regular(path, &st) && st.st_size > 0;
}

Expected<std::unique_ptr<FolderWatcher>, std::string> watch_folder(const fs::path& folder, DeliverFn deliver,
                                                                   std::chrono::milliseconds settle) {
  auto s = std::make_shared<Shared>();
  s->folder = folder;
  s->deliver = std::move(deliver);
  s->settle = settle;
  s->inotify_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!s->inotify_fd) return make_unexpected(system_error_text(errno));
  s->stop_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s->stop_fd) return make_unexpected(system_error_text(errno));
  if (::inotify_add_watch(s->inotify_fd.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    return make_unexpected(system_error_text(errno));
  }
  try {
    return std::unique_ptr<FolderWatcher>(std::make_unique<InotifyWatcher>(std::move(s)));
  } catch (const std::system_error& e) {
    return make_unexpected(std::string(e.code().message()));
  }
}

}  // namespace nuvra::local_files
