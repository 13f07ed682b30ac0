// The headless host's output: one JSON value per line on a stream.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/bridge.h"
#include "runtime/secret.h"

namespace nuvra::platform::headless {

// Writes one JSON value per line; safe from any thread. Text that is not
// UTF-8 is written with U+FFFD in its place. Lines written while another
// thread is writing go out together in one write. write() returns once its
// line is out or handed to the thread at work. Channel messages are
// deferred: a writer thread takes every message waiting in one write (as
// the bridge sends a page's messages in one script per main-loop turn), and
// any later line goes out after them.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  ~LineWriter();
  void write(const Json& j);
  // The line head + body + tail. A long body goes out from where it lies,
  // after the lines before it, rather than copied into the waiting lines.
  void write_joined(std::string_view head, std::string_view body, std::string_view tail);
  // The line `head` + message + "}", left for the writer thread to send
  // with whatever else waits.
  void write_deferred(std::string_view head, std::string_view message);
  // The same for every message of the batch, under one lock.
  void write_deferred(std::string_view head, const ChannelBatch& batch);
  // Returns once every line written so far is out.
  void drain();

 private:
  void flush(std::unique_lock<std::mutex>& lk);
  void append_line(std::string_view head, std::string_view message);
  void deferred_added(std::unique_lock<std::mutex>& lk);
  void deferred_loop();

  std::FILE* out_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable work_;
  // Lines may carry a key or a record: their buffers are wiped when freed,
  // however large, and so is every buffer they outgrow.
  rt::WipedString waiting_;
  bool flushing_ = false;
  bool deferred_ = false;  // deferred lines wait for the writer thread
  bool stopping_ = false;
  std::thread thread_;
};

// The sink of a call's channel: each message is the line
// {"call":<id>,"message":<message>}.
ChannelSink message_sink(LineWriter& out, Json call_id);

}  // namespace nuvra::platform::headless
