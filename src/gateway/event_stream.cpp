/*
 * Turns a byte stream cut at arbitrary points into server-sent events. feed splits it at CR, LF or
 * CR LF and hands each line to take_line, which gathers fields until a blank line emits an event.
 * The unfinished line, a trailing CR and the gathered fields stay in the parser between calls, so
 * chunks must arrive in order.
 */
#include "gateway/event_stream.h"

#include <cstring>

#include "gateway/text.h"

namespace nuvra::gateway {

namespace {

// First CR or LF in [p, end), or end.
const char* find_line_end(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p == '\n' || *p == '\r') return p;
  }
  return end;
}

}  // namespace

Expected<std::vector<StreamEvent>, EventStreamTooLong> EventStreamParser::feed(std::string_view chunk) {
  std::vector<StreamEvent> events;
  if (chunk.empty()) return events;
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
      // The CR already ends this line, so it is processed now and only a following LF remains to
      // be skipped.
      if (stop + 1 == end) {
        pending_cr_ = true;
      } else if (stop[1] == '\n') {
        ++stop;
      }
    }
    bool ok;
    if (line_.empty()) {
      ok = take_line(std::string_view(p, n), events);  // whole line inside this chunk: no copy
    } else {
      line_.append(p, n);
      ok = take_line(line_, events);
      line_.clear();
    }
    if (!ok) return make_unexpected(EventStreamTooLong{});
    p = stop + 1;
  }
  return events;
}

bool EventStreamParser::take_line(std::string_view line, std::vector<StreamEvent>& out) {
  if (!first_line_done_) {
    first_line_done_ = true;
    if (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  }
  if (line.empty()) {
    // A blank line uses up the type even without data, so it cannot carry over to the next event.
    std::string type = std::move(event_type_);
    event_type_.clear();
    if (!has_data_) return true;
    has_data_ = false;
    out.push_back(StreamEvent{type.empty() ? std::string("message") : std::move(type), std::move(data_),
                              last_event_id_});
    data_.clear();
    return true;
  }
  if (line.front() == ':') return true;
  // Without a colon the whole line is the name and the value is empty.
  std::string_view name = line, raw;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    raw = line.substr(colon + 1);
    if (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
  }
  if (name == "data") {
    std::string value = utf8_lossy(raw);
    // Using >= leaves room for the joining newline: with a limit of 10, 4 bytes held plus 5 new
    // make exactly 10.
    if (data_.size() + value.size() >= kMaxDataBytes) return false;
    if (has_data_) data_.push_back('\n');
    data_ += value;
    has_data_ = true;
  } else if (name == "event") {
    event_type_ = utf8_lossy(raw);
  } else if (name == "id") {
    std::string value = utf8_lossy(raw);
    // An id containing NUL is ignored and the previous one stays.
    if (value.find('\0') != std::string::npos) return true;
    if (value.empty()) {
      last_event_id_.reset();
    } else {
      last_event_id_ = std::move(value);
    }
  }
  return true;
}

}  // namespace nuvra::gateway
