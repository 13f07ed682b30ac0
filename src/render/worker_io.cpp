/*
 * Carries the traffic on the worker's three pipes. A StdinWriter thread sends the start line, then
 * sleeps until a cancel or a stop. The two reader functions each own their descriptor and loop
 * over PipeStop::wait_readable and read, one feeding lines to the job, the other collecting text.
 * Both watch a PipeStop, whose stop_after wakes them and sets the time at which they give up.
 */
#include "render/worker_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "render/worker.h"
#include "render/worker_events.h"
#include "runtime/line_reader.h"
#include "runtime/text.h"

namespace nuvra::render {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLineTooLong = "The renderer response exceeded its limit.";

}  // namespace

PipeStop::PipeStop() : event_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!event_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void PipeStop::stop_after(std::chrono::milliseconds grace) {
  // Stored before the event is written, so a reader woken by the event finds the deadline set; the
  // other way round it could spin on a readable event while still seeing 0.
  deadline_.store((Clock::now() + grace).time_since_epoch().count());
  std::uint64_t one = 1;
  (void)!::write(event_.get(), &one, sizeof one);
}

bool PipeStop::wait_readable(int fd) const {
  for (;;) {
    int timeout = -1;
    const auto deadline = deadline_.load();
    if (deadline != 0) {
      const auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and a busy loop
      // until the deadline.
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // Once stopping, the event stays readable: only the pipe is watched then.
    pollfd fds[2] = {{fd, POLLIN, 0}, {event_.get(), POLLIN, 0}};
    // A wake-up by the event or a timeout goes round the loop again, where the deadline is read
    // anew and decides.
    const int r = rt::retry_on_eintr([&] { return ::poll(fds, deadline != 0 ? 1 : 2, timeout); });
    if (r < 0) return false;
    // Any flag counts, so a hang-up also returns true and the caller's read meets the end of file.
    if (fds[0].revents != 0) return true;
  }
}

StdinWriter::StdinWriter(int fd, std::string start) : fd_(fd), start_(std::move(start)) {
  ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
}

void StdinWriter::start_thread() {
  thread_ = std::thread([this] { run(); });
}

void StdinWriter::request_cancel() {
  std::lock_guard lk(mu_);
  cancel_ = true;
  cv_.notify_all();
}

void StdinWriter::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Joined after the lock is released, since the thread needs mu_ to see stop_.
  if (thread_.joinable()) thread_.join();
}

bool StdinWriter::stopping() {
  std::lock_guard lk(mu_);
  return stop_;
}

bool StdinWriter::write_all(std::string_view data) {
  while (!data.empty()) {
    // Asked before every wait, so a stop is noticed within about one kWorkerPoll even if the
    // worker reads nothing.
    if (stopping()) return false;
    pollfd p{fd_.get(), POLLOUT, 0};
    const int r = rt::retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(kWorkerPoll.count())); });
    if (r < 0) return false;
    if (r == 0) continue;
    const ssize_t w = rt::retry_on_eintr([&] { return ::write(fd_.get(), data.data(), data.size()); });
    if (w < 0) {
      if (errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

void StdinWriter::run() {
  if (!write_all(start_)) {
    start_failed_.store(true);
    return;
  }
  std::string().swap(start_);
  std::unique_lock lk(mu_);
  // A cancel asked for during the start line is remembered in cancel_, so this returns at once. If
  // both flags are set, stop wins and no cancel line is sent.
  cv_.wait(lk, [&] { return cancel_ || stop_; });
  if (stop_) return;
  // write_all takes mu_ through stopping(), so holding it here would deadlock.
  lk.unlock();
  (void)write_all(kCancelLine);  // a failed cancel line changes nothing
}

void read_worker_events(SharedJob job, std::string output_path, rt::Fd fd, const PipeStop& stop) {
  rt::LineReader lines(
      {kMaxWorkerLine, rt::LongLine::Refuse, true},
      [&](std::string_view line) {
        if (auto ev = parse_worker_event(line)) apply_worker_event(*job, *ev, output_path);
        return true;
      },
      // The worker meets a closed pipe on its next write.
      [&](std::string_view) {
        fail_render_job(*job, kLineTooLong);
        return false;
      });
  std::string buf(kWorkerReadBuffer, '\0');
  while (stop.wait_readable(fd.get())) {
    const ssize_t n = rt::retry_on_eintr([&] { return ::read(fd.get(), buf.data(), buf.size()); });
    if (n < 0) break;
    if (n == 0) {
      // Called only at a real end of file, not after a read error or when the grace has run out.
      lines.finish();
      break;
    }
    if (!lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
}

std::string collect_worker_stderr(rt::Fd fd, const PipeStop& stop) {
  std::string kept;
  char buf[kWorkerStderrKeep];
  while (stop.wait_readable(fd.get())) {
    const ssize_t n = rt::retry_on_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n <= 0) break;
    // Reading goes on once the buffer is full, or the worker could block on a full pipe.
    if (kept.size() < kWorkerStderrKeep) kept.append(buf, std::min<std::size_t>(n, kWorkerStderrKeep - kept.size()));
  }
  return rt::utf8_lossy(kept);
}

}  // namespace nuvra::render
