// The event-stream (server-sent events) parser of api_event_stream: fed the
// body chunk by chunk, it gives the events each chunk completed. Lines end at
// LF, CR or CR LF (a CR at a chunk's end may be half of a CR LF), a
// byte-order mark on the first line is dropped, and memory stays bounded: a
// line holds at most 4 MiB and an event's data less than 8 MiB.
#pragma once

#ifndef NUVRA_BUILDING_GATEWAY_API
#error "gateway/api/event_stream.h is private to nuvra_gateway_api"
#endif

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/expected.h"

namespace nuvra::gateway::api {

struct StreamEvent {
  std::string type;  // "message" when the stream named none
  std::string data;
  std::optional<std::string> id;

  bool operator==(const StreamEvent&) const = default;
};

// An event as the parser completes it; the views last until the callback returns.
struct StreamEventView {
  std::string_view type;  // "message" when the stream named none
  std::string_view data;
  const std::string* id = nullptr;  // null: no id
};

// The only way a feed fails: a line or an event's data is over its bound.
struct EventStreamTooLong {};

class EventStreamParser {
 public:
  static constexpr std::size_t kMaxLineBytes = 4u * 1024 * 1024;
  static constexpr std::size_t kMaxDataBytes = 8u * 1024 * 1024;  // data + a new value stay below

  // The events completed by this chunk, in order. After a failure the parser
  // is spent and the events of the failing chunk are not given.
  Expected<std::vector<StreamEvent>, EventStreamTooLong> feed(std::string_view chunk);

  // Hands each completed event to `on_event` as it is found, with nothing
  // allocated per event; stops early (true) when `on_event` returns false.
  // After a failure the events already handed out stay handed out.
  using EventSink = std::function<bool(const StreamEventView&)>;
  Expected<bool, EventStreamTooLong> feed_each(std::string_view chunk, const EventSink& on_event);

 private:
  enum class Line { Ok, Stop, TooLong };
  Line take_line(std::string_view line, const EventSink& on_event);

  std::string line_;  // the unterminated line so far
  bool pending_cr_ = false;
  bool first_line_done_ = false;
  std::string data_;
  bool has_data_ = false;
  std::string event_type_;
  std::optional<std::string> last_event_id_;
};

}  // namespace nuvra::gateway::api
