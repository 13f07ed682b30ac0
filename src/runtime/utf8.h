// Incremental UTF-8 decoding for bodies that arrive in chunks: each
// ill-formed sequence becomes one U+FFFD (the maximal-subpart rule, as
// utf8_lossy of text.h decodes a whole text), and a character whose bytes
// are split between two chunks comes out whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/text.h"

namespace nuvra::rt {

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

}  // namespace nuvra::rt
