// The headless host's protocol: JSON lines on stdin drive the program (command
// calls, dialog answers, desktop events, quit); answers, channel messages, app
// events and platform actions leave on stdout, one JSON value per line.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/headless/headless_platform.h"

namespace nuvra::platform {

// Writes one JSON value per line; safe from any thread. Text that is not
// UTF-8 is written with U+FFFD in its place. Lines written while another
// thread is writing go out together in one write. write() returns once its
// line is out or handed to the thread at work.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const Json& j);
  // Returns once every line written so far is out.
  void drain();

 private:
  std::FILE* out_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::string waiting_;
  bool flushing_ = false;
};

// Handles one input line; false for {"quit":true}. Malformed lines are
// reported as {"protocol_error": "..."}.
bool handle_input_line(HeadlessPlatform& platform, LineWriter& out, std::string_view line);

// Reads stdin on a thread of its own until EOF or quit, then asks the
// platform to exit.
void start_stdin_reader(HeadlessPlatform& platform, LineWriter& out);

}  // namespace nuvra::platform
