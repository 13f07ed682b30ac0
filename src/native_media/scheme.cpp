/*
 * Answers the editor's media URIs from the cache folder in the manner of an HTTP server. A
 * request's path is matched against three known folders and turned into a cache file, which is
 * opened and then sent whole or as one byte range, with a status and headers to match. The body is
 * either a slice of the open file or bytes read into memory, depending on what the consumer
 * accepts. Consumers that accept files first get an attempt on the calling thread that gives up
 * rather than wait; what it leaves open is answered on the blocking pool.
 */
#include "native_media/scheme.h"

#include <charconv>
#include <utility>

#include "framework/app.h"
#include "native_media/commands.h"
#include "native_media/service.h"
#include "runtime/fd.h"
#include "runtime/headers.h"
#include "runtime/runtime.h"
#include "runtime/text.h"

namespace nuvra::native_media {

namespace fs = std::filesystem;

namespace {

// Decimal digits after at most one leading "+", fitting in 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // Only one sign is removed: "+5" gives 5, while "++5" fails in the loop on the second "+".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    // Tests v * 10 + d before computing it, since unsigned overflow would wrap silently. At v =
    // 1844674407370955161 a next digit of 5 still gives UINT64_MAX, and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

const char* content_type_for(const fs::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

std::optional<std::uint32_t> canonical_edge(std::string_view s) {
  // Each edge has one accepted spelling: "540" passes and "0540" does not. Four digits at most
  // also keep the sum below 10000, so it cannot overflow.
  if (s.empty() || s.size() > 4 || s.front() == '0') return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint32_t(c - '0');
  }
  if (v < 64 || v > 8192) return std::nullopt;
  return v;
}

platform::UriResponse with_headers(int status, std::initializer_list<platform::Header> extra) {
  platform::UriResponse r{status, media_common_headers(), {}};
  for (const auto& h : extra) r.headers.push_back(h);
  return r;
}

// The response's body from `n` bytes at `offset`: the open file itself when
// the consumer sends files, else the bytes read (false on a failed or short
// read).
bool attach_body(rt::Fd& f, std::uint64_t offset, std::uint64_t n, bool as_file, platform::UriResponse& r) {
  // The descriptor is given up to the slice here, so the caller must not use `f` afterwards.
  if (as_file) {
    r.file = platform::FileSlice{std::move(f).share(), offset, n};
    return true;
  }
  // Memory use is bounded by the caller, which limits n to kMaxRangeBytes for a slice and
  // kMaxWholeBytes for a whole file.
  r.body.resize(std::size_t(n));
  auto got = rt::pread_full(f.get(), r.body, offset);
  // A short read counts as failure because Content-Length already promises n bytes; the file may
  // have shrunk since its size was taken.
  return got && *got == n;
}

}  // namespace

// Reads only the first range of a list, so "bytes=0-9,20-29" yields 0 to 9. A header it cannot
// understand comes back as the default kind, which serve() answers as if no range had been sent.
// Both ends of a slice are inclusive and lie inside the file.
ByteRange parse_byte_range(std::string_view value, std::uint64_t size) {
  const ByteRange ignored{};
  value = rt::trim_ascii_whitespace(value);
  if (value.substr(0, 6) != "bytes=") return ignored;
  std::string_view first = value.substr(6);
  if (auto comma = first.find(','); comma != std::string_view::npos) first = first.substr(0, comma);
  first = rt::trim_ascii_whitespace(first);
  const auto dash = first.find('-');
  if (dash == std::string_view::npos) return ignored;
  const std::string_view start_text = rt::trim_ascii_whitespace(first.substr(0, dash));
  const std::string_view end_text = rt::trim_ascii_whitespace(first.substr(dash + 1));
  const ByteRange unsatisfiable{ByteRange::Kind::NotSatisfiable, 0, 0};
  // An empty file has no last byte; returning here keeps size - 1 below from wrapping.
  if (size == 0) return unsatisfiable;
  if (start_text.empty()) {
    if (end_text.empty() || end_text == "+" || end_text == "-") return ignored;
    auto n = parse_u64(end_text);
    if (!n) return ignored;
    if (*n == 0) return unsatisfiable;
    // A suffix counts from the end: "-500" of 2000 bytes is 1500 to 1999, and of 300 bytes the
    // whole file, 0 to 299.
    return ByteRange{ByteRange::Kind::Slice, *n > size ? 0 : size - *n, size - 1};
  }
  if (start_text == "+" || start_text == "-") return ignored;
  auto start = parse_u64(start_text);
  if (!start) return ignored;
  // Comes before the end is looked at, so with 1000 bytes "2000-5" is unsatisfiable, not ignored.
  if (*start >= size) return unsatisfiable;
  if (end_text.empty()) return ByteRange{ByteRange::Kind::Slice, *start, size - 1};
  auto end = parse_u64(end_text);
  if (!end || *end < *start) return ignored;
  // An end past the file is cut back: "900-5000" of 1000 bytes becomes 900 to 999.
  return ByteRange{ByteRange::Kind::Slice, *start, std::min(*end, size - 1)};
}

// Builds the path from a checked key and a fixed set of folders and extensions, never by joining
// the request's text to the root. Anything else gives nullopt, which serve() turns into 404.
std::optional<fs::path> resolve_media_path(const fs::path& root, std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view folder = path.substr(0, slash);
  const std::string_view file = path.substr(slash + 1);
  // Splits at the first dot, so "name.x.jpg" has the extension "x.jpg" and matches no folder.
  const auto dot = file.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = file.substr(0, dot);
  const std::string_view ext = file.substr(dot + 1);
  if (folder == "thumbs") {
    if (ext != "jpg" || !is_media_key(stem)) return std::nullopt;
    return sprite_path(root, stem);
  }
  if (folder == "proxy") {
    if (ext != "mp4" || !is_media_key(stem)) return std::nullopt;
    return proxy_path(root, stem);
  }
  if (folder == "image") {
    if (ext != "jpg" && ext != "png") return std::nullopt;
    // Image names read {key}-{edge}; a second hyphen would land in the edge text and fail its
    // digit check.
    const auto hyphen = stem.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const std::string_view key = stem.substr(0, hyphen);
    auto edge = canonical_edge(stem.substr(hyphen + 1));
    if (!is_media_key(key) || !edge) return std::nullopt;
    return display_copy_path(root, key, *edge, ext);
  }
  return std::nullopt;
}

std::string uri_path(std::string_view uri) {
  // Drop "scheme://authority" when present, then the query and fragment.
  if (auto colon = uri.find(':'); colon != std::string_view::npos && uri.substr(colon, 3) == "://") {
    const auto rest = uri.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    uri = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  const auto end = uri.find_first_of("?#");
  return std::string(uri.substr(0, end));
}

// Sent on errors too, so a page of another origin can still read the status. Content-Range and
// Accept-Ranges have to be exposed by name, or its scripts would not see them.
platform::Headers media_common_headers() {
  return {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cross-Origin-Resource-Policy", "cross-origin"},
      {"Cache-Control", "no-cache"},
  };
}

platform::UriResponse media_error_response(int status) { return with_headers(status, {}); }

namespace {

// One answer; nothing only when `wait` is false and answering would wait on
// the disk (a path not in the kernel's caches, or bytes to read).
std::optional<platform::UriResponse> serve(const fs::path& root, const platform::UriRequest& req, bool wait) {
  // A preflight is answered without looking at the path; it must allow Range before a cross-origin
  // page may send that header.
  if (req.method == "OPTIONS") {
    return with_headers(
        204, {{"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"}, {"Access-Control-Allow-Headers", "Range"}});
  }
  const bool head = req.method == "HEAD";
  if (!head && req.method != "GET") return media_error_response(405);
  auto file = resolve_media_path(root, uri_path(req.uri));
  if (!file) return media_error_response(404);
  // Never waits for a writer (a FIFO), never leaves the cache through a
  // link; without `wait`, only what the kernel has in its caches.
  auto opened = open_cache_file(root, *file, UINT64_MAX, !wait);
  if (!opened) {
    if (opened.error().kind == rt::OpenError::Kind::would_wait) return std::nullopt;
    return media_error_response(404);
  }
  rt::Fd& f = opened->fd;
  const std::uint64_t size = opened->size;
  const char* type = content_type_for(*file);

  ByteRange range{};
  // A value that fails the field check is treated like an absent header.
  if (const std::string* asked = rt::find_header(req.headers, "range"); asked && rt::is_ascii_field_value(*asked)) {
    range = parse_byte_range(*asked, size);
  }
  if (range.kind == ByteRange::Kind::NotSatisfiable) {
    return with_headers(416, {{"Content-Range", "bytes */" + std::to_string(size)}});
  }
  // Reading the bytes here is the one step that waits on the disk.
  const bool as_file = req.accepts_file;
  if (range.kind == ByteRange::Kind::Slice) {
    // A slice is capped at kMaxRangeBytes, so "bytes=0-" on a larger file returns only the first
    // part, and Content-Range tells the player the total to continue from. The comparison keeps
    // the sum from wrapping for a start near UINT64_MAX.
    const std::uint64_t cut =
        range.start > UINT64_MAX - (kMaxRangeBytes - 1) ? UINT64_MAX : range.start + (kMaxRangeBytes - 1);
    const std::uint64_t last = std::min(cut, range.end);
    const std::uint64_t length = last - range.start + 1;
    if (!head && !as_file && !wait) return std::nullopt;
    auto r = with_headers(206, {{"Content-Type", type},
                                {"Accept-Ranges", "bytes"},
                                {"Content-Length", std::to_string(length)},
                                {"Content-Range", "bytes " + std::to_string(range.start) + "-" + std::to_string(last) +
                                                      "/" + std::to_string(size)}});
    if (!head && !attach_body(f, range.start, length, as_file, r)) return media_error_response(500);
    return r;
  }
  // A GET without a usable range is refused above this size, even when a file could be handed
  // over; the headers tell the client to ask for ranges. HEAD still gets 200 and the length.
  if (size > kMaxWholeBytes && !head) {
    return with_headers(416, {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes */" + std::to_string(size)}});
  }
  const bool body = !head && size > 0;
  if (body && !as_file && !wait) return std::nullopt;
  auto r =
      with_headers(200, {{"Content-Type", type}, {"Accept-Ranges", "bytes"}, {"Content-Length", std::to_string(size)}});
  if (body && !attach_body(f, 0, size, as_file, r)) return media_error_response(500);
  return r;
}

}  // namespace

platform::UriResponse serve_media_request(const std::optional<fs::path>& root, const platform::UriRequest& req) {
  if (!root) return platform::UriResponse{404, {}, {}};
  // Dereferencing is sound because serve() gives nothing only when told not to wait.
  return *serve(*root, req, true);
}

std::optional<platform::UriResponse> serve_media_request_now(const fs::path& root, const platform::UriRequest& req) {
  return serve(root, req, false);
}

void answer_media_request(const std::function<std::optional<fs::path>()>& root_now,
                          std::function<std::optional<fs::path>()> root, platform::UriRequest req,
                          platform::UriResponder respond) {
  // Without file support a GET with a body would need a disk read, so the quick attempt is
  // skipped. `req` is only read there and stays whole for the move below; `respond` is called
  // once, on whichever route answers.
  if (req.accepts_file) {
    if (auto at_hand = root_now()) {
      if (auto r = serve_media_request_now(*at_hand, req)) return respond(std::move(*r));
    }
  }
  rt::Runtime::instance().spawn_blocking([root = std::move(root), req = std::move(req), respond = std::move(respond)] {
    respond(serve_media_request(root(), req));
  });
}

void spawn_media_scheme_handler(const std::shared_ptr<fw::App>& app, platform::UriRequest req,
                                platform::UriResponder respond) {
  // The root without waiting: only a service already made, its slot free.
  auto now = [&app]() -> std::optional<fs::path> {
    auto state = app->state().get<NativeMediaState>();
    if (!state) return std::nullopt;
    // A busy slot counts as no root at hand, which sends the request to the pool instead of
    // blocking this thread.
    auto slot = state->slot.try_lock();
    if (!slot || !**slot) return std::nullopt;
    return (**slot)->root;
  };
  // Runs later on the pool, so it keeps its own shared_ptr to the app; `now` is called before this
  // function returns and can borrow the reference.
  auto resolve = [app]() -> std::optional<fs::path> {
    if (auto svc = native_media_state(*app)) return (*svc)->root;
    return std::nullopt;
  };
  answer_media_request(now, std::move(resolve), std::move(req), std::move(respond));
}

}  // namespace nuvra::native_media
