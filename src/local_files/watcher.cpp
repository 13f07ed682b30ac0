#include "local_files/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/files/paths.h"
#include "runtime/fd.h"

namespace nuvra::local_files {

namespace fs = std::filesystem;

namespace {

// On the folder: its new entries, and its going. On the nearest parent while
// the folder is missing, the same: what is made or moved there may be the
// folder (or a parent on the way to it), and the parent itself may go.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// The folder without a trailing separator, absolute: where its parents are.
fs::path absolute_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec).lexically_normal();
  if (!abs.has_filename() && abs.has_parent_path()) abs = abs.parent_path();
  return abs;
}

// The reader's side: the inotify descriptor and the watches on the path.
struct PathWatch {
  fs::path folder;  // as given: delivered paths begin with it
  fs::path absolute;
  rt::Fd inotify_fd;
  rt::Fd stop_fd;
  int folder_wd = -1;
  int parent_wd = -1;
  // When every event before it had been read: a loss reaches back to it.
  WallClock::time_point caught_up = WallClock::now();
  std::shared_ptr<SettleQueue> queue;

  void drop_parent_watch() {
    if (parent_wd >= 0) ::inotify_rm_watch(inotify_fd.get(), parent_wd);
    parent_wd = -1;
  }

  void watch_nearest_parent() {
    for (fs::path p = absolute.parent_path();; p = p.parent_path()) {
      const int wd = ::inotify_add_watch(inotify_fd.get(), p.c_str(), kWatchMask);
      if (wd >= 0) {
        if (wd != parent_wd) drop_parent_watch();
        parent_wd = wd;
        return;
      }
      if (p == p.root_path() || !p.has_parent_path()) return;
    }
  }

  // Watches the path again once a folder is there; until then its nearest
  // parent. What the new folder held before it was watched goes to a scan.
  void follow_path() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int wd = ::inotify_add_watch(inotify_fd.get(), folder.c_str(), kWatchMask);
      if (wd >= 0) {
        if (wd != parent_wd) drop_parent_watch();
        parent_wd = -1;
        folder_wd = wd;
        queue->lost(caught_up);
        return;
      }
      watch_nearest_parent();
      // The folder may have come back before its parent was watched.
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    }
  }

  void folder_gone(std::uint32_t mask) {
    // A folder moved away keeps its watch: the path no longer names it.
    if (mask & IN_MOVE_SELF) ::inotify_rm_watch(inotify_fd.get(), folder_wd);
    folder_wd = -1;
    follow_path();
  }

  void handle(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) return queue->lost(caught_up);
    if (ev.wd == folder_wd && folder_wd >= 0) {
      if (ev.mask & kGone) return folder_gone(ev.mask);
      if (ev.len == 0 || (ev.mask & IN_ISDIR) || !(ev.mask & (IN_CREATE | IN_MOVED_TO))) return;
      return queue->arrived(std::string(ev.name), caught_up);
    }
    if (ev.wd == parent_wd && parent_wd >= 0) {
      if (ev.mask & IN_MOVE_SELF) drop_parent_watch();
      if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) parent_wd = -1;
      follow_path();
    }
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
        handle(*ev);
      }
      // Nothing left to read: every event until now has been seen.
      const auto now = WallClock::now();
      int left = 0;
      if (::ioctl(inotify_fd.get(), FIONREAD, &left) == 0 && left == 0) caught_up = now;
    }
  }
};

class InotifyWatcher final : public FolderWatcher {
 public:
  // Throws std::system_error when a thread cannot start; the one that did
  // is stopped first.
  explicit InotifyWatcher(std::shared_ptr<PathWatch> w) : w_(std::move(w)) {
    try {
      reader_ = std::thread([w = w_] { w->read_events(); });
      worker_ = std::thread([q = w_->queue] { q->run(); });
    } catch (const std::system_error&) {
      stop();
      throw;
    }
  }

  ~InotifyWatcher() override { stop(); }

 private:
  void stop() {
    std::uint64_t one = 1;
    (void)!::write(w_->stop_fd.get(), &one, sizeof one);
    finish(reader_);
    w_->queue->stop();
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

  std::shared_ptr<PathWatch> w_;
  std::thread reader_;
  std::thread worker_;
};

}  // namespace

Expected<std::unique_ptr<FolderWatcher>, std::string> watch_folder(const fs::path& folder, DeliverFn deliver,
                                                                   std::chrono::milliseconds settle) {
  auto w = std::make_shared<PathWatch>();
  w->folder = folder;
  w->absolute = absolute_folder(folder);
  w->queue = std::make_shared<SettleQueue>(folder, std::move(deliver), settle, kMaxSettling);
  w->inotify_fd.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!w->inotify_fd) return make_unexpected(files::system_error_text(errno));
  w->stop_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!w->stop_fd) return make_unexpected(files::system_error_text(errno));
  w->folder_wd = ::inotify_add_watch(w->inotify_fd.get(), folder.c_str(), kWatchMask);
  if (w->folder_wd < 0) return make_unexpected(files::system_error_text(errno));
  w->caught_up = WallClock::now();
  try {
    return std::unique_ptr<FolderWatcher>(std::make_unique<InotifyWatcher>(std::move(w)));
  } catch (const std::system_error& e) {
    return make_unexpected(std::string(e.code().message()));
  }
}

}  // namespace nuvra::local_files
