// Path helpers of the local files: canonical form, component-wise equality,
// hashing and containment, the text form answered to the page, file URIs and
// the operating system's error text.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace nuvra::files {

// Symbolic links resolved, absolute, no "." or ".."; nullopt when the path
// cannot be resolved (an empty path included). Relative paths resolve against
// the working folder.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// Equal when their components are equal: repeated and trailing separators do
// not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// `p` is `root` or lies inside it, compared component by component.
bool is_within(const std::filesystem::path& p, const std::filesystem::path& root);

struct PathHash {
  std::size_t operator()(const std::filesystem::path& p) const noexcept;
};
struct PathEqual {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const noexcept {
    return same_path(a, b);
  }
};

// The path as text for the page: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& p);

// "file://" and the absolute path with every byte outside the unreserved set
// and "/" percent-encoded, so any path (not UTF-8 included) survives.
std::string file_uri(const std::filesystem::path& absolute);

// The system's description of an error number: "No such file or directory".
std::string system_error_text(int errnum);
// The same with the number: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

}  // namespace nuvra::files
