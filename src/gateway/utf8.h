// Incremental UTF-8 decoding for bodies that arrive in chunks: each
// ill-formed sequence becomes one U+FFFD (the maximal-subpart rule, as
// utf8_lossy of text.h decodes a whole text), and a character whose bytes
// are split between two chunks comes out whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvra::gateway {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

class Utf8Decoder {
 public:
  // Appends to `out` the text that `bytes` complete; the start of a sequence
  // that could still become valid waits for the next call.
  void decode(std::string_view bytes, std::string& out);
  // Ends the input: an unfinished sequence becomes one U+FFFD.
  void finish(std::string& out);
  // Bytes of an unfinished sequence held back (0 to 3).
  std::size_t pending() const { return needed_ ? seen_ + 1u : 0u; }

 private:
  std::uint32_t code_point_ = 0;
  std::uint8_t needed_ = 0;  // continuation bytes still expected
  std::uint8_t seen_ = 0;    // continuation bytes taken so far
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
};

}  // namespace nuvra::gateway

namespace nuvra::gateway {

// The body decoder of a text stream: Utf8Decoder under a bound on the whole
// body (16 MiB; a body of exactly the bound passes).
class TextStreamDecoder {
 public:
  static constexpr std::uint64_t kMaxBodyBytes = 16u * 1024 * 1024;

  // Appends the text the chunk completes; false, with nothing decoded, when
  // the chunk takes the body over the bound.
  bool decode(std::string_view chunk, std::string& out);
  void finish(std::string& out) { utf8_.finish(out); }
  std::uint64_t received_bytes() const { return received_; }

 private:
  Utf8Decoder utf8_;
  std::uint64_t received_ = 0;
};

}  // namespace nuvra::gateway
