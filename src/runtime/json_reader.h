// The one reader of JSON text that comes from outside the process: calls of
// the page and of the headless host, files, feeds, child processes. Reading
// is linear in the text's size; nesting and size are limited, and each caller
// chooses its rule for member names given twice. Objects keep their members
// in the order given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/expected.h"

namespace nuvra::rt {

using Json = nlohmann::ordered_json;

// Far above any document the program defines; writing, copying and walking
// a value recurse, so a deeper one is refused while it is read.
inline constexpr std::size_t kJsonMaxDepth = 512;
inline constexpr std::size_t kJsonMaxBytes = std::size_t(64) << 20;
// The longest JSON text of one call the bridge or the headless host reads:
// above the largest legal call (save_bytes' 512 MiB as Base64 in a headless
// line; save_export_file's 64 MiB as a JSON array).
inline constexpr std::size_t kMaxCallText = std::size_t(768) << 20;

// Where a call's byte arrays stand: the member `member` of the call's
// arguments object, or an element of an arguments array. The arguments are
// the whole text, or the top-level member `arguments` when it is not empty.
// Such an array of integers 0..255 is read into a binary value (one byte an
// element, never a JSON value each); an array with anything else in it
// stays an array.
struct CallByteArrays {
  std::string_view arguments;
  std::string_view member = "bytes";
};

struct JsonReadOptions {
  std::size_t max_depth = kJsonMaxDepth;  // arrays and objects open at once
  std::size_t max_bytes = kJsonMaxBytes;  // longer text is refused unread
  // A name given twice in any object refuses the text; otherwise the last
  // value counts, in the place of the first.
  bool refuse_duplicates = false;
  // Receives each name given again in the top-level object, once per
  // repetition, for rules that depend on the name.
  std::vector<std::string>* repeated_top_level = nullptr;
  const CallByteArrays* byte_arrays = nullptr;
  // With byte_arrays, which says where the call's arguments stand: receives
  // (argument, name) for a name given again in an object inside an
  // argument's value (the first such name of each), for commands whose rules
  // refuse that.
  std::vector<std::pair<std::string, std::string>>* repeated_in_arguments = nullptr;
};

struct JsonReadError {
  enum class Kind { Syntax, TooDeep, TooLarge, Duplicate };
  Kind kind = Kind::Syntax;
  std::size_t offset = 0;  // Syntax: the byte where reading stopped
  std::size_t limit = 0;   // TooDeep, TooLarge: the limit passed
  std::string name;        // Duplicate: a short prefix of the name
  // "invalid JSON at byte 12", "JSON nested deeper than 512 levels",
  // "JSON text larger than 1024 bytes", "JSON member \"a\" given twice".
  std::string text() const;
};

Expected<Json, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options = {});

// The value of the first top-level member `name` of a JSON object when it is
// a number, a string, a boolean or null, read from the text as far as it
// goes: the text may be cut short, nest too deep or break after the value,
// as long as something follows the value.
std::optional<Json> read_top_level_scalar(std::string_view text, std::string_view name);

}  // namespace nuvra::rt
