// Lines of a child's or a stream's output, split as its bytes arrive: each
// line handed on without its line feed, none held past a cap. The caller
// reads (and waits) as it must and feeds what it read.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "runtime/secret.h"

namespace nuvra::rt {

// What becomes of a line longer than the cap.
enum class LongLine {
  // It keeps its first max_bytes, less a UTF-8 sequence the cut splits; the
  // rest is dropped and what is kept is handed on as the line.
  Cut,
  // It goes to on_long as soon as it passes the cap, as far as it has come
  // (at most one read past it); the rest up to its line feed is dropped.
  Refuse,
};

struct LineRules {
  std::size_t max_bytes = 0;
  LongLine long_line = LongLine::Cut;
  // A line's line feed is one of its max_bytes (a last line without one may
  // hold them all).
  bool line_feed_counts = false;
};

class LineReader {
 public:
  // Returns false to stop the reading: nothing more is handed on.
  using Handler = std::function<bool(std::string_view line)>;

  // on_long is needed only by LongLine::Refuse.
  LineReader(LineRules rules, Handler on_line, Handler on_long = {});
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Hands on every line that `bytes` completes (one that lies whole in them
  // as a view into them) and keeps the start of the next. False once a
  // handler has stopped the reading.
  bool feed(std::string_view bytes);
  // At the end of the stream: a last line without its line feed is handed on
  // unless it is empty or was refused. False when the reading had stopped or
  // the handler stops it.
  bool finish();

 private:
  bool take(std::string_view piece, bool ends);
  bool hand_on_held();
  void release_held();

  LineRules rules_;
  Handler on_line_;
  Handler on_long_;
  // Lines may carry credentials: its bytes are overwritten once handed on,
  // and so is every buffer it outgrows.
  WipedString held_;
  bool cut_ = false;      // the held line was cut at the cap
  bool refused_ = false;  // the rest of a refused line is being dropped
  bool stopped_ = false;
};

}  // namespace nuvra::rt
