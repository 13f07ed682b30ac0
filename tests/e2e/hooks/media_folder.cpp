/*
 * Answers one custom-scheme request from a folder on disk, keeping no state between calls. The
 * method is checked first, then the name, then the file, and only then the Range header, since its
 * bounds need the file size. Each exit builds its response through with_common, so failures carry
 * the same shared headers as successes. A file is sent whole with 200, or as a capped slice with
 * 206.
 */
#include "media_folder.h"

#include <strings.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <string>

#include "platform/uri_scheme.h"

namespace nuvra::e2e {

namespace {

using platform::UriResponse;

// Caps a range answer, not a plain GET. For a 10 MiB file, "bytes=0-" yields bytes 0-4194303, and
// Content-Range tells the client where to resume.
constexpr std::uint64_t kMaxSlice = 4u * 1024 * 1024;

UriResponse with_common(int status) {
  UriResponse r;
  r.status = status;
  r.headers = {{"Access-Control-Allow-Origin", "*"},
               {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
               {"X-Content-Type-Options", "nosniff"},
               {"Cross-Origin-Resource-Policy", "cross-origin"},
               {"Cache-Control", "no-cache"}};
  return r;
}

// At most 19 digits are accepted: the largest such number is below 2^64, so stoull cannot throw
// out_of_range. One leading plus sign is tolerated.
std::optional<std::uint64_t> digits(std::string s) {
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(s);
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(s.begin());
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// nullopt: ignored; {size, 0}: not satisfiable; else [start, end].
struct Range {
  std::uint64_t start = 0, end = 0;
  bool satisfiable = true;
};

std::optional<Range> parse_range(std::string v, std::uint64_t size) {
  v = trim(v);
  if (v.rfind("bytes=", 0) != 0) return std::nullopt;
  // Keeps only the first range of a list: "bytes=0-3,8-9" becomes "0-3".
  v = trim(v.substr(6, v.find(',') == std::string::npos ? std::string::npos : v.find(',') - 6));
  auto dash = v.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto a = trim(v.substr(0, dash)), b = trim(v.substr(dash + 1));
  // Must precede the branches below, where size - 1 would wrap around for an empty file.
  if (size == 0) return Range{0, 0, false};
  if (a.empty()) {
    auto n = digits(b);
    if (!n) return std::nullopt;
    if (*n == 0) return Range{0, 0, false};
    // Suffix form, counted from the end: with size 1000, "-200" gives 800-999 and "-5000" gives
    // the whole file.
    return Range{*n > size ? 0 : size - *n, size - 1, true};
  }
  auto s = digits(a);
  if (!s) return std::nullopt;
  if (*s >= size) return Range{0, 0, false};
  if (b.empty()) return Range{*s, size - 1, true};
  auto e = digits(b);
  // A reversed range such as "9-4" is ignored, so the caller answers 200 with the whole file, not
  // 416.
  if (!e || *e < *s) return std::nullopt;
  return Range{*s, std::min(*e, size - 1), true};
}

}  // namespace

platform::UriResponse serve_from_folder(const std::filesystem::path& root, const platform::UriRequest& req) {
  if (req.method == "OPTIONS") {
    auto r = with_common(204);
    r.headers.push_back({"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"});
    r.headers.push_back({"Access-Control-Allow-Headers", "Range"});
    return r;
  }
  if (req.method != "GET" && req.method != "HEAD") return with_common(405);
  // "<scheme>://localhost/<name>": one plain file name, nothing else.
  auto slash = req.uri.find('/', req.uri.find("://") + 3);
  std::string name = slash == std::string::npos ? "" : req.uri.substr(slash + 1);
  // The query goes before the name is checked, so a slash inside it does not cause a 404.
  name = name.substr(0, name.find('?'));
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return with_common(404);
  std::ifstream in(root / name, std::ios::binary);
  std::error_code ec;
  auto size = std::filesystem::file_size(root / name, ec);
  if (!in || ec) return with_common(404);
  std::string type =
      name.size() > 4 && name.substr(name.size() - 4) == ".mp4" ? "video/mp4" : "application/octet-stream";
  std::optional<std::string> range;
  for (const auto& h : req.headers) {
    if (strcasecmp(h.name.c_str(), "Range") == 0) range = h.value;
  }
  auto r = range ? parse_range(*range, size) : std::nullopt;
  if (r && !r->satisfiable) {
    auto out = with_common(416);
    out.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
    return out;
  }
  std::uint64_t start = 0, last = size ? size - 1 : 0;
  int status = 200;
  if (r) {
    start = r->start;
    last = std::min(r->end, r->start + kMaxSlice - 1);
    status = 206;
  }
  // An empty file has last = 0 too, and the inclusive formula would count one byte for it.
  std::uint64_t length = size == 0 ? 0 : last - start + 1;
  auto out = with_common(status);
  out.headers.push_back({"Content-Type", type});
  out.headers.push_back({"Accept-Ranges", "bytes"});
  out.headers.push_back({"Content-Length", std::to_string(length)});
  if (status == 206) {
    out.headers.push_back(
        {"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" + std::to_string(size)});
  }
  // HEAD keeps the Content-Length of the matching GET but gets no body.
  if (req.method == "GET" && length) {
    out.body.resize(length);
    in.seekg(std::streamoff(start));
    in.read(reinterpret_cast<char*>(out.body.data()), std::streamsize(length));
    // A short read, as when the file shrinks after file_size, discards the prepared headers along
    // with the partly filled body.
    if (!in) return with_common(500);
  }
  return out;
}

}  // namespace nuvra::e2e
