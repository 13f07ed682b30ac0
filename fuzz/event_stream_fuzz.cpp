// The event-stream parser fed one body in several chunkings (whole through
// feed(); pieces of random sizes through feed_each(), as the program reads a
// stream; byte by byte for one input in 32): whether it fails, and the
// events it gives, must not depend on how the body was split.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "default_flags.h"
#include "gateway/api/event_stream.h"

using nuvra::gateway::api::EventStreamParser;
using nuvra::gateway::api::StreamEvent;

namespace {

struct Outcome {
  std::vector<StreamEvent> events;
  bool failed = false;
};

Outcome run_whole(std::string_view body) {
  EventStreamParser p;
  Outcome o;
  if (body.empty()) return o;
  auto got = p.feed(body);
  if (!got) {
    o.failed = true;
  } else {
    o.events = std::move(*got);
  }
  return o;
}

template <class NextLen>
Outcome run(std::string_view body, NextLen next_len) {
  EventStreamParser p;
  Outcome o;
  const EventStreamParser::EventSink sink = [&](const nuvra::gateway::api::StreamEventView& e) {
    o.events.push_back(
        StreamEvent{std::string(e.type), std::string(e.data), e.id ? std::optional<std::string>(*e.id) : std::nullopt});
    return true;
  };
  while (!body.empty()) {
    std::size_t n = std::min(next_len(), body.size());
    auto got = p.feed_each(body.substr(0, n), sink);
    body.remove_prefix(n);
    if (!got) {
      o.failed = true;
      break;
    }
  }
  return o;
}

bool is_prefix(const std::vector<StreamEvent>& a, const std::vector<StreamEvent>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// A kilobyte holds dozens of lines, which is all the structure there is; the
// parser's bounds (4 MiB a line, 8 MiB of data) lie beyond any input, and a
// longer body only costs time, fed byte by byte.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  nuvra::fuzz::default_flags(argc, argv, {"-max_len=1024"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t state = (std::uint32_t(data[0]) << 8 | data[1]) * 2654435761u + 1;
  // Pieces up to 64 bytes, or up to a kilobyte as a socket read gives them.
  const std::size_t max_piece = (std::size_t(data[0] % 64) + 1) * (data[0] & 64 ? 16 : 1);
  // Byte by byte costs a call a byte, as much as all the rest for one input
  // in eight; pieces of at most a byte come up in one input in 128 as well.
  const bool byte_by_byte = (data[1] & 31) == 0;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = run_whole(body);
  const Outcome pieces = run(body, [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return std::size_t(state % (max_piece + 1));  // empty chunks too
  });
  if (whole.failed != pieces.failed) std::abort();
  if (!whole.failed && whole.events != pieces.events) std::abort();
  if (!byte_by_byte) return 0;

  const Outcome bytes = run(body, [] { return std::size_t(1); });
  if (whole.failed != bytes.failed) std::abort();
  if (!whole.failed) {
    if (whole.events != bytes.events) std::abort();
  } else if (!is_prefix(whole.events, bytes.events) || !is_prefix(pieces.events, bytes.events)) {
    // Events before a fault depend on where the chunk ended; fed byte by byte
    // the parser gives the most, and every other chunking a prefix of them.
    std::abort();
  }
  return 0;
}
