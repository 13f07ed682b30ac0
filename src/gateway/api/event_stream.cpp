#include "gateway/api/event_stream.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/text.h"

namespace nuvra::gateway::api {

namespace {

// First CR or LF in [p, end), or end: eight bytes at a time, the last few
// as a word padded with NULs (neither), and the place within a word from its
// lowest mark, so no byte is looked at alone.
const char* find_line_end(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the word's lowest");
  constexpr std::uint64_t ones = 0x0101010101010101u, high = 0x8080808080808080u;
  // The high bit of each byte that is CR or LF. A borrow can mark bytes after
  // the first such byte too, never one before it.
  auto marks = [](std::uint64_t w) {
    const std::uint64_t lf = w ^ (ones * '\n'), cr = w ^ (ones * '\r');
    return ((lf - ones) & ~lf & high) | ((cr - ones) & ~cr & high);
  };
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (const std::uint64_t m = marks(w)) return p + std::countr_zero(m) / 8;
  }
  if (p == end) return end;
  std::uint64_t w = 0;
  std::memcpy(&w, p, std::size_t(end - p));
  const std::uint64_t m = marks(w);
  return m ? p + std::countr_zero(m) / 8 : end;
}

}  // namespace

Expected<std::vector<StreamEvent>, EventStreamTooLong> EventStreamParser::feed(std::string_view chunk) {
  std::vector<StreamEvent> events;
  auto fed = feed_each(chunk, [&](const StreamEventView& e) {
    events.push_back(
        StreamEvent{std::string(e.type), std::string(e.data), e.id ? std::optional<std::string>(*e.id) : std::nullopt});
    return true;
  });
  if (!fed) return make_unexpected(fed.error());
  return events;
}

Expected<bool, EventStreamTooLong> EventStreamParser::feed_each(std::string_view chunk, const EventSink& on_event) {
  if (chunk.empty()) return true;
  const char* p = chunk.data();
  const char* end = p + chunk.size();
  if (pending_cr_) {
    pending_cr_ = false;
    if (*p == '\n') ++p;  // the LF of a CR LF split between two chunks
  }
  while (p < end) {
    const char* stop = find_line_end(p, end);
    const std::size_t n = std::size_t(stop - p);
    if (line_.size() + n > kMaxLineBytes) return make_unexpected(EventStreamTooLong{});
    if (stop == end) {
      line_.append(p, n);
      break;
    }
    if (*stop == '\r') {
      if (stop + 1 == end) {
        pending_cr_ = true;
      } else if (stop[1] == '\n') {
        ++stop;
      }
    }
    Line got;
    if (line_.empty()) {
      got = take_line(std::string_view(p, n), on_event);  // whole line inside this chunk: no copy
    } else {
      line_.append(p, n);
      got = take_line(line_, on_event);
      line_.clear();
    }
    if (got == Line::TooLong) return make_unexpected(EventStreamTooLong{});
    p = stop + 1;
    if (got == Line::Stop) return false;
  }
  return true;
}

EventStreamParser::Line EventStreamParser::take_line(std::string_view line, const EventSink& on_event) {
  if (!first_line_done_) {
    first_line_done_ = true;
    if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  }
  if (line.empty()) {
    if (!has_data_) {
      event_type_.clear();
      return Line::Ok;
    }
    has_data_ = false;
    // The buffers are cleared, not given away: their room serves the next event.
    StreamEventView e{event_type_.empty() ? std::string_view("message") : std::string_view(event_type_), data_,
                      last_event_id_ ? &*last_event_id_ : nullptr};
    const bool more = on_event(e);
    event_type_.clear();
    data_.clear();
    return more ? Line::Ok : Line::Stop;
  }
  if (line.front() == ':') return Line::Ok;
  std::string_view name = line, raw;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    raw = line.substr(colon + 1);
    if (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
  }
  if (name == "data") {
    // Most values are ASCII and go in as they are; others are decoded first.
    std::string decoded;
    if (rt::ascii_prefix_length(raw) != raw.size()) {
      decoded = rt::utf8_lossy(raw);
      raw = decoded;
    }
    if (data_.size() + raw.size() >= kMaxDataBytes) return Line::TooLong;
    if (has_data_) data_.push_back('\n');
    data_ += raw;
    has_data_ = true;
  } else if (name == "event") {
    event_type_ = rt::utf8_lossy(raw);
  } else if (name == "id") {
    std::string value = rt::utf8_lossy(raw);
    if (value.find('\0') != std::string::npos) return Line::Ok;
    if (value.empty()) {
      last_event_id_.reset();
    } else {
      last_event_id_ = std::move(value);
    }
  }
  return Line::Ok;
}

}  // namespace nuvra::gateway::api
