/*
 * Compares, hashes and renders paths and words system errors; canonical_path() alone resolves a
 * path on disk. Equality, containment and hashing share components(), so equal paths hash equally,
 * as hash containers require. "." and ".." stay ordinary names there, so containment speaks for
 * the disk only when both paths are canonical.
 */
#include "base/files/paths.h"

#include <cstring>
#include <functional>
#include <system_error>
#include <vector>

#include "runtime/text.h"

namespace nuvra::files {

namespace fs = std::filesystem;

namespace {

// The components that count: the root and every non-empty name.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    // Iterating "/a/b/" ends with an empty component, which would make it differ from "/a/b".
    if (!c.empty()) out.push_back(c.native());
  }
  return out;
}

}  // namespace

std::optional<fs::path> canonical_path(const fs::path& p) {
  // A NUL would cut the path short at the system call.
  if (p.empty() || p.native().find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool is_within(const fs::path& p, const fs::path& root) {
  auto pc = components(p);
  auto rc = components(root);
  // An empty root would match every path, and the size check keeps std::equal within pc. "/a/bc"
  // is not within "/a/b", since whole names are compared.
  if (rc.empty() || rc.size() > pc.size()) return false;
  return std::equal(rc.begin(), rc.end(), pc.begin());
}

std::size_t PathHash::operator()(const fs::path& p) const noexcept {
  std::size_t h = 0;
  for (const auto& c : components(p)) h = h * 1000003u ^ std::hash<std::string>{}(c);
  return h;
}

std::string display_path(const fs::path& p) { return rt::utf8_lossy(p.native()); }

std::string file_uri(const fs::path& absolute) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so high bytes index hex correctly: 0xE9 becomes "%E9".
  for (unsigned char c : absolute.native()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string system_error_text(int errnum) { return std::strerror(errnum); }

std::string os_error_text(int errnum) {
  return system_error_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace nuvra::files
