// The worker's three pipes: the start line and the cancel line going in, the
// event lines and the start of standard error coming out. Once the worker
// has ended, the readers take what is left and stop after a short grace, even
// while something that left the worker's process group holds the other ends.
#pragma once

#ifndef NUVRA_BUILDING_RENDER
#error "render/worker_io.h is private to nuvra_render"
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "render/job.h"
#include "runtime/fd.h"

namespace nuvra::render {

// Tells both readers when to give up on an end of file that may never come.
class PipeStop {
 public:
  // Throws std::system_error when the system has no descriptor for it.
  PipeStop();

  // From now on a reader stops at end of file or once `grace` has passed.
  void stop_after(std::chrono::milliseconds grace);
  // Waits until `fd` has something to read (data, end of file or an error);
  // false once the grace has passed or the wait itself failed.
  bool wait_readable(int fd) const;

 private:
  rt::Fd event_;
  // steady_clock ticks; 0 until stop_after.
  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
};

// Writes the start line, then the cancel line if one is asked for. Our end of
// the pipe is non-blocking and every wait is bounded, so a worker that never
// reads cannot hold up a cancel or the end of the export.
class StdinWriter {
 public:
  StdinWriter(int fd, std::string start);
  ~StdinWriter() { stop(); }
  StdinWriter(const StdinWriter&) = delete;
  StdinWriter& operator=(const StdinWriter&) = delete;

  void start_thread();
  void request_cancel();
  void stop();
  bool start_failed() const { return start_failed_.load(); }

 private:
  bool stopping();
  bool write_all(std::string_view data);
  void run();

  rt::Fd fd_;
  std::string start_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancel_ = false;
  bool stop_ = false;
  std::atomic<bool> start_failed_{false};
  std::thread thread_;
};

// The standard-output reader: every event line goes to the job; a line over
// the limit fails the job and ends the reading.
void read_worker_events(SharedJob job, std::string output_path, rt::Fd fd, const PipeStop& stop);

// The first bytes of standard error, as lossy UTF-8; the rest is read and
// dropped.
std::string collect_worker_stderr(rt::Fd fd, const PipeStop& stop);

}  // namespace nuvra::render
