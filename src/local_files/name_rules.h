// The small pure rules for names that come from the page: percent-decoding of
// header values and the lower-cased file extension that file types are judged
// by, with the type lists of auto-saving and opening.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvra::local_files {

// "%XX" becomes the byte; "+" stays. A malformed escape or a result that is
// not UTF-8 gives "nuvra".
std::string percent_decode(std::string_view value);

// The text after the last "." of the last component, A to Z lowered; none
// when there is no ".", the only "." is the first character, the component
// is ".." or the root, or the text is not UTF-8. "a." has the empty extension.
std::optional<std::string> lowercase_file_extension(const std::filesystem::path& path);

// The 19 types `save_url_to_dir` writes: images, video, audio, 3D models.
bool is_auto_save_type(std::string_view lower_ext);
// The 43 types `open_path` opens: media and documents.
bool is_openable_type(std::string_view lower_ext);

}  // namespace nuvra::local_files
