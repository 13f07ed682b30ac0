#include "runtime/line_reader.h"

#include <algorithm>
#include <utility>

namespace nuvra::rt {

namespace {

// A buffer a very long line grew is given back once that line is done, not
// kept for the rest of the stream.
constexpr std::size_t kKeptCapacity = std::size_t(64) << 20;

// Drops an incomplete UTF-8 sequence cut off at the end of `s`.
void drop_cut_sequence(WipedString& s) {
  std::size_t back = 0;
  while (back < 3 && back < s.size() && (static_cast<unsigned char>(s[s.size() - 1 - back]) & 0xC0) == 0x80) ++back;
  if (back < s.size()) {
    unsigned char lead = static_cast<unsigned char>(s[s.size() - 1 - back]);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len > back + 1) s.resize(s.size() - 1 - back);
  }
}

}  // namespace

LineReader::LineReader(LineRules rules, Handler on_line, Handler on_long)
    : rules_(rules), on_line_(std::move(on_line)), on_long_(std::move(on_long)) {}

LineReader::~LineReader() { release_held(); }

bool LineReader::feed(std::string_view bytes) {
  while (!stopped_ && !bytes.empty()) {
    const auto nl = bytes.find('\n');
    const bool ends = nl != std::string_view::npos;
    const auto piece = bytes.substr(0, nl);
    bytes.remove_prefix(ends ? nl + 1 : bytes.size());
    stopped_ = !take(piece, ends);
  }
  return !stopped_;
}

bool LineReader::finish() {
  if (!stopped_ && !held_.empty()) stopped_ = !hand_on_held();
  refused_ = cut_ = false;
  return !stopped_;
}

bool LineReader::take(std::string_view piece, bool ends) {
  if (refused_) {
    refused_ = !ends;
    return true;
  }
  if (!cut_) {
    const std::size_t line_feed = ends && rules_.line_feed_counts ? 1 : 0;
    if (held_.size() + piece.size() + line_feed <= rules_.max_bytes) {
      // A line whole in what was read is handed on from there, uncopied.
      if (ends && held_.empty()) return on_line_(piece);
      held_.append(piece);
    } else if (rules_.long_line == LongLine::Cut) {
      held_.append(piece.substr(0, rules_.max_bytes - std::min(held_.size(), rules_.max_bytes)));
      drop_cut_sequence(held_);
      cut_ = true;
    } else {
      bool go = true;
      if (held_.empty()) {
        go = on_long_(piece);
      } else {
        held_.append(piece);
        go = on_long_(held_);
      }
      release_held();
      refused_ = !ends;
      return go;
    }
  }
  return ends ? hand_on_held() : true;
}

bool LineReader::hand_on_held() {
  const bool go = on_line_(held_);
  release_held();
  cut_ = false;
  return go;
}

void LineReader::release_held() {
  wipe_buffer(held_.data(), held_.size());
  held_.clear();
  if (held_.capacity() > kKeptCapacity) WipedString().swap(held_);
}

}  // namespace nuvra::rt
