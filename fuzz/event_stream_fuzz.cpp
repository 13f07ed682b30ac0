// The event-stream parser fed one body in three chunkings (whole, random
// pieces, byte by byte): whether it fails, and the events it gives, must not
// depend on how the body was split.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "gateway/api/event_stream.h"

using nuvra::gateway::EventStreamParser;
using nuvra::gateway::StreamEvent;

namespace {

struct Outcome {
  std::vector<StreamEvent> events;
  bool failed = false;
};

template <class NextLen>
Outcome run(std::string_view body, NextLen next_len) {
  EventStreamParser p;
  Outcome o;
  while (!body.empty()) {
    std::size_t n = std::min(next_len(), body.size());
    auto got = p.feed(body.substr(0, n));
    body.remove_prefix(n);
    if (!got) {
      o.failed = true;
      break;
    }
    o.events.insert(o.events.end(), got->begin(), got->end());
  }
  return o;
}

bool is_prefix(const std::vector<StreamEvent>& a, const std::vector<StreamEvent>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint32_t state = (std::uint32_t(data[0]) << 8 | data[1]) * 2654435761u + 1;
  const std::size_t max_piece = std::size_t(data[0] % 64) + 1;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  const Outcome whole = run(body, [&] { return body.size(); });
  const Outcome pieces = run(body, [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return std::size_t(state % (max_piece + 1));  // empty chunks too
  });
  const Outcome bytes = run(body, [] { return std::size_t(1); });

  if (whole.failed != pieces.failed || whole.failed != bytes.failed) std::abort();
  if (!whole.failed) {
    if (whole.events != pieces.events || whole.events != bytes.events) std::abort();
  } else if (!is_prefix(whole.events, bytes.events) || !is_prefix(pieces.events, bytes.events)) {
    // Events before a fault depend on where the chunk ended; fed byte by byte
    // the parser gives the most, and every other chunking a prefix of them.
    std::abort();
  }
  return 0;
}
