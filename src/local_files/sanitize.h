// The file-name sanitiser: every name that comes from the page or from a URL
// passes through it before it becomes part of a path. The result is one plain
// path component, never empty, short enough (in bytes) that the name with a
// free-name counter and a temporary part-file suffix still fits in 255 bytes.
// A sanitised name sanitises to itself. A name cut to fit keeps the text after
// its last "." whole when that takes at most half of each cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nuvra::local_files {

inline constexpr const char* kFallbackName = "nuvra";
// Characters (Unicode scalar values) a sanitised name keeps at most.
inline constexpr std::size_t kMaxNameChars = 180;
// Bytes a sanitised name keeps at most: 255 minus the part-file wrapping
// ("." + name + "." + 32 hex + ".nuvra-part" = 45 bytes) minus room for a
// free-name counter " (9999999)" (10 bytes).
inline constexpr std::size_t kMaxNameBytes = 200;

// Never fails; "nuvra" when nothing usable is left. Bytes that are not valid
// UTF-8 count as U+FFFD.
std::string sanitize_file_name(std::string_view requested);

}  // namespace nuvra::local_files
