/*
 * Checks the answers of the media scheme, from the parsing of one header value up to whole
 * responses read from real files. The parsing and path rules are tables of input and wanted
 * result. The tests on the Serve fixture first write files below a cache root and then ask for
 * them, on the pooled route, on the route that must not wait, or through the function that picks
 * between the two. Where one request can be answered in several ways, the answers are compared
 * with each other. What depends on cache-only opens is expected only after cached_opens has shown
 * that the kernel offers them.
 */
#include "native_media/scheme.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "native_media/service.h"
#include "support/swapped_file.h"
#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using K = ByteRange::Kind;

// Slice holds both ends inclusive and clamped to the file, NotSatisfiable means there is no byte
// to send, and Ignored treats the header as absent. A suffix counts back from the end:
// "bytes=-500" of 1000 starts at 1000 - 500 = 500 and ends at 999, and one longer than the file
// starts at 0. Of several ranges the first counts. One plus sign before a number is accepted, two
// are not. 18446744073709551615 still fits 64 bits; one more overflows, and the header is ignored.
TEST(ByteRangeParser, OneRangeByTheRules) {
  struct Case {
    const char* value;
    std::uint64_t size;
    ByteRange want;
  };
  const ByteRange ignored{};
  // Equality compares start and end too, so the parser has to leave both at 0 whenever the kind is
  // not Slice.
  const ByteRange unsat{K::NotSatisfiable, 0, 0};
  auto slice = [](std::uint64_t a, std::uint64_t b) { return ByteRange{K::Slice, a, b}; };
  // The 4 MiB cut is not part of parsing: "bytes=0-" of 10485760 bytes keeps its end at 10485759,
  // and the cut shows only in the served answer.
  const Case cases[] = {
      {"bytes=0-99", 1000, slice(0, 99)},
      {"bytes=0-", 10485760, slice(0, 10485759)},
      {"bytes=-500", 1000, slice(500, 999)},
      {"bytes=-5000", 1000, slice(0, 999)},
      {"bytes=-0", 1000, unsat},
      {"bytes=1000-", 1000, unsat},
      {"bytes=900-5000", 1000, slice(900, 999)},
      {"bytes=5-3", 1000, ignored},
      {"bytes=abc-", 1000, ignored},
      {"Bytes=0-10", 1000, ignored},
      {"bytes=0-10x", 1000, ignored},
      {"bytes=0-99,200-299", 1000, slice(0, 99)},
      {"  bytes= 10 - 20 , 30-40 ", 1000, slice(10, 20)},
      {"bytes=+5-+9", 1000, slice(5, 9)},
      {"bytes=-+5", 1000, slice(995, 999)},
      {"bytes=++5-9", 1000, ignored},
      {"bytes=+-9", 1000, ignored},
      {"bytes=--5", 1000, ignored},
      {"bytes=-", 1000, ignored},
      {"bytes=-+", 1000, ignored},
      {"bytes=+-", 1000, ignored},
      {"bytes=5", 1000, ignored},
      {"bytes=", 1000, ignored},
      {"bytes 0-5", 1000, ignored},
      {"bytes=18446744073709551615-", 1000, unsat},
      {"bytes=18446744073709551616-", 1000, ignored},
      {"bytes=0-18446744073709551616", 1000, ignored},
      {"bytes=-18446744073709551615", 1000, slice(0, 999)},
      {"bytes=0-0", 1, slice(0, 0)},
      {"bytes=0-", 0, unsat},
      {"bytes=-5", 0, unsat},
      {"bytes=abc-", 0, unsat},  // well-formed enough to reach the size test
      {"bytes=5", 0, ignored},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_byte_range(c.value, c.size), c.want) << c.value << " size " << c.size;
  }
}

// A path is accepted only in the exact form the cache writes: a known folder, a key of 64
// lowercase hex digits, and an extension that belongs to the folder. "thumbs" is the public name
// of the "analysis" folder, which cannot be asked for by its own name. Image names also carry an
// edge from 64 to 8192 in plain decimal, so 63, 8193, a leading zero and a sign all fail. Nothing
// is percent-decoded, so "..%2F" is just text that does not fit a key.
TEST(MediaPathRules, Resolve) {
  const fs::path root = "/r";
  const std::string k(64, 'a');
  // Still 64 characters, so the row that uses it fails on the capital letter alone and not on the
  // length.
  const std::string upper = std::string(63, 'a') + "A";
  struct Case {
    std::string path;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"/thumbs/" + k + ".jpg", root / "analysis" / (k + ".jpg")},
      {"thumbs/" + k + ".jpg", root / "analysis" / (k + ".jpg")},
      {"/proxy/" + k + ".mp4", root / "proxy" / (k + ".mp4")},
      {"/image/" + k + "-2048.jpg", root / "image" / (k + "-2048.jpg")},
      {"/image/" + k + "-8192.png", root / "image" / (k + "-8192.png")},
      {"/image/" + k + "-64.png", root / "image" / (k + "-64.png")},
      {"/thumbs/" + upper + ".jpg", std::nullopt},
      {"/thumbs/" + k + ".JPG", std::nullopt},
      {"/thumbs/" + k + ".png", std::nullopt},
      {"/proxy/" + k + ".mp4/extra", std::nullopt},
      {"//proxy/" + k + ".mp4", std::nullopt},
      {"/proxy/" + k.substr(1) + ".mp4", std::nullopt},
      {"/proxy/" + k + "0.mp4", std::nullopt},
      {"/proxy/" + k + ".mp4.part", std::nullopt},
      {"/analysis/" + k + ".jpg", std::nullopt},
      {"/work/" + k + ".src", std::nullopt},
      {"/image/" + k + "-02048.jpg", std::nullopt},
      {"/image/" + k + "-+2048.jpg", std::nullopt},
      {"/image/" + k + "-63.jpg", std::nullopt},
      {"/image/" + k + "-8193.jpg", std::nullopt},
      {"/image/" + k + "-.jpg", std::nullopt},
      {"/image/" + k + ".jpg", std::nullopt},
      {"/image/" + k + "-2048.gif", std::nullopt},
      {"/image/" + k + "-2048-1.jpg", std::nullopt},
      {"/proxy/..%2F" + k + ".mp4", std::nullopt},
      {"/proxy", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_media_path(root, c.path), c.want) << c.path;
  // The path ends at the first "?" or "#" and keeps its leading slash. "%41" stays as it is
  // instead of turning into "A", and a URI with nothing after the host gives an empty path, which
  // resolve_media_path refuses.
  EXPECT_EQ(uri_path("nuvra-media://localhost/proxy/x.mp4?t=1#f"), "/proxy/x.mp4");
  EXPECT_EQ(uri_path("http://nuvra-media.localhost/thumbs/%41.jpg"), "/thumbs/%41.jpg");
  EXPECT_EQ(uri_path("nuvra-media://localhost"), "");
}

// Serving against real files in a cache folder.
struct Serve : ::testing::Test {
  test::TempDir dir;
  // One level below the temporary folder, so a test can also place a file beside the cache root,
  // outside what may be served.
  fs::path root = dir / "editor-media";
  std::string key = std::string(64, 'b');
  std::string uri(const std::string& p) { return "nuvra-media://localhost/" + p; }
  // Leaves accepts_file at its default, so the bytes are expected in the body. The header name is
  // lowercase here and "Range" in other tests, so both spellings have to be recognised.
  platform::UriResponse get(const std::string& method, const std::string& p, std::optional<std::string> range = {}) {
    platform::UriRequest req{method, uri(p), {}, {}};
    if (range) req.headers.push_back({"range", *range});
    return serve_media_request(root, req);
  }
  // Matches the name exactly, case included, and returns the first hit; an absent header gives
  // nothing, which compares unequal to any expected text.
  static std::optional<std::string> header(const platform::UriResponse& r, const std::string& n) {
    for (const auto& h : r.headers) {
      if (h.name == n) return h.value;
    }
    return std::nullopt;
  }
  // The byte at offset i is the letter i % 26, so the content of a slice tells where it was read
  // from.
  void file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    std::string data(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) data[i] = char('a' + i % 26);
    test::write_file(p, data);
  }
};

// Each answer with a service starts with the five common headers. A whole file adds Content-Type,
// Accept-Ranges and Content-Length, which makes eight; the 404 and 405 answers add nothing.
TEST_F(Serve, HeadersStatusesAndBodies) {
  file(proxy_path(root, key), 1000);
  auto r = get("GET", "proxy/" + key + ".mp4");
  ASSERT_EQ(r.status, 200);
  const platform::Headers common = media_common_headers();
  ASSERT_EQ(r.headers.size(), 8u);
  for (std::size_t i = 0; i < common.size(); ++i) {
    EXPECT_EQ(r.headers[i].name, common[i].name);
    EXPECT_EQ(r.headers[i].value, common[i].value);
  }
  EXPECT_EQ(r.headers[5].name, "Content-Type");
  EXPECT_EQ(r.headers[5].value, "video/mp4");
  EXPECT_EQ(r.headers[6].name, "Accept-Ranges");
  EXPECT_EQ(r.headers[7].name, "Content-Length");
  EXPECT_EQ(r.headers[7].value, "1000");
  EXPECT_EQ(r.body.size(), 1000u);

  // The end is clamped from 5000 to 999, so 999 - 900 + 1 = 100 bytes are sent.
  r = get("GET", "proxy/" + key + ".mp4", "bytes=900-5000");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Range"), "bytes 900-999/1000");
  EXPECT_EQ(header(r, "Content-Length"), "100");
  EXPECT_EQ(std::string(r.body.begin(), r.body.begin() + 2), "qr");  // offset 900: 900 % 26 = 16

  // HEAD honours the range and reports the status and length a GET would get, but carries no
  // bytes.
  r = get("HEAD", "proxy/" + key + ".mp4", "bytes=0-99");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Length"), "100");
  EXPECT_TRUE(r.body.empty());

  r = get("GET", "proxy/" + key + ".mp4", "bytes=-0");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.headers.size(), 6u);
  EXPECT_EQ(header(r, "Content-Range"), "bytes */1000");

  // An ignored range does not fail the request: the whole file comes back with 200.
  r = get("GET", "proxy/" + key + ".mp4", "bytes=5-3");
  EXPECT_EQ(r.status, 200);
  // The literal is split because a \x escape takes in all hex digits that follow it; written in
  // one piece, the 0 would become part of the escape.
  r = get("GET", "proxy/" + key + ".mp4",
          "bytes=\x01"
          "0-5");  // not visible ASCII: absent
  EXPECT_EQ(r.status, 200);

  // The path would not resolve, yet the answer is 204: OPTIONS is answered without looking for a
  // file.
  r = get("OPTIONS", "anything/at/all");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "Range");
  for (const char* m : {"PUT", "POST", "DELETE"}) {
    r = get(m, "proxy/" + key + ".mp4");
    EXPECT_EQ(r.status, 405) << m;
    EXPECT_EQ(r.headers.size(), 5u);
  }
  r = get("GET", "proxy/" + std::string(64, 'c') + ".mp4");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.size(), 5u);

  // The service unavailable: 404 without any header, whatever the method.
  r = serve_media_request(std::nullopt, platform::UriRequest{"OPTIONS", uri("x"), {}, {}});
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.headers.empty());
}

TEST_F(Serve, LimitsOfWholeAndRangeAnswers) {
  // Sparse files: the sizes matter, not the bytes.
  auto sparse = [](const fs::path& p, off_t size) {
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Growing an empty file this way writes no data; the new part reads as zeros.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sparse(proxy_path(root, key), 10 << 20);
  // An open-ended range on 10 MiB is cut to 4194304 bytes, so its last offset is 4194303.
  // Content-Range still names the full size, from which a client can tell that more follows and
  // ask for it.
  auto r = get("GET", "proxy/" + key + ".mp4", "bytes=0-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Length"), "4194304");
  EXPECT_EQ(header(r, "Content-Range"), "bytes 0-4194303/10485760");
  EXPECT_EQ(r.body.size(), 4194304u);

  // 100 MiB is above the 64 MiB limit for whole answers, so a plain GET is refused with 416.
  // Accept-Ranges and the size in Content-Range let the client go on with ranges.
  sparse(proxy_path(root, key), 100 << 20);
  r = get("GET", "proxy/" + key + ".mp4");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(r, "Content-Range"), "bytes */104857600");
  EXPECT_TRUE(r.body.empty());
  // The limit concerns bytes sent; HEAD sends none and reports the full length.
  r = get("HEAD", "proxy/" + key + ".mp4");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Length"), "104857600");
  EXPECT_TRUE(r.body.empty());

  sparse(sprite_path(root, key), 64 << 20);  // exactly 64 MiB is still answered whole
  r = get("HEAD", "thumbs/" + key + ".jpg");
  EXPECT_EQ(header(r, "Content-Type"), "image/jpeg");
  r = get("GET", "thumbs/" + key + ".jpg?v=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), std::size_t(64) << 20);

  // An empty file has no first byte, so even "bytes=0-" cannot be satisfied, while a request
  // without a range succeeds with length 0.
  sparse(display_copy_path(root, key, 64, "png"), 0);
  r = get("GET", "image/" + key + "-64.png", "bytes=0-");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(header(r, "Content-Range"), "bytes */0");
  r = get("GET", "image/" + key + "-64.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Length"), "0");
  EXPECT_EQ(header(r, "Content-Type"), "image/png");
}

// Whether this kernel opens only from its caches when asked (5.12 on).
bool cached_opens() {
  // The structure must start zeroed: openat2 rejects a mode without file creation and unknown bits
  // in its fields.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd >= 0) ::close(int(fd));
  // EAGAIN counts as support: the kernel understood the flag but could not finish the lookup from
  // its caches. A kernel that does not know the flag or the call fails with another error.
  return fd >= 0 || errno == EAGAIN;
}

// A consumer that sends files itself gets the same answers, with the open
// file in place of the bytes; answering without waiting gives them too,
// except where it would have to read.
TEST_F(Serve, FileAnswersAreTheSameAnswers) {
  // 6 MiB is more than one range answer may hold: "bytes=1000-" is cut to 4 MiB, while
  // "bytes=4194304-" runs to the end with 6291456 - 4194304 = 2097152 bytes.
  file(proxy_path(root, key), 6 << 20);
  file(display_copy_path(root, key, 64, "png"), 0);
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> range;
  };
  const std::string proxy = "proxy/" + key + ".mp4";
  const Case cases[] = {{"GET", proxy, "bytes=0-99"},
                        {"GET", proxy, "bytes=1000-"},
                        {"GET", proxy, "bytes=-5000"},
                        {"GET", proxy, "bytes=4194304-"},
                        {"GET", proxy, "bytes=7-7"},
                        {"HEAD", proxy, "bytes=0-99"},
                        {"GET", proxy, "bytes=99999999-"},
                        {"GET", proxy, std::nullopt},
                        {"HEAD", proxy, std::nullopt},
                        {"OPTIONS", proxy, std::nullopt},
                        {"POST", proxy, std::nullopt},
                        {"GET", "proxy/" + std::string(64, 'c') + ".mp4", {}},
                        {"GET", "image/" + key + "-64.png", {}}};
  // Brings both kinds of answer to plain bytes. pread takes the offset from the answer and neither
  // uses nor moves the position of the descriptor.
  auto bytes_of = [](const platform::UriResponse& r) {
    if (!r.file.fd) return std::string(r.body.begin(), r.body.end());
    std::string out(r.file.length, '\0');
    EXPECT_EQ(::pread(*r.file.fd, out.data(), out.size(), off_t(r.file.offset)), ssize_t(out.size()));
    return out;
  };
  auto same = [&](const platform::UriResponse& got, const platform::UriResponse& want, const std::string& what) {
    EXPECT_EQ(got.status, want.status) << what;
    ASSERT_EQ(got.headers.size(), want.headers.size()) << what;
    for (std::size_t i = 0; i < want.headers.size(); ++i) {
      EXPECT_EQ(got.headers[i].name, want.headers[i].name) << what;
      EXPECT_EQ(got.headers[i].value, want.headers[i].value) << what;
    }
    EXPECT_EQ(bytes_of(got), bytes_of(want)) << what;
  };
  const bool at_once = cached_opens();
  for (const auto& c : cases) {
    platform::UriRequest req{c.method, uri(c.path), {}, {}};
    if (c.range) req.headers.push_back({"Range", *c.range});
    const std::string what = std::string(c.method) + " " + c.path + " " + c.range.value_or("whole");
    // Runs first because it is the reference for the others, and because it looks the path up,
    // which helps the cache-only opens below to succeed.
    const auto copied = serve_media_request(root, req);
    EXPECT_FALSE(copied.file.fd) << what;
    // True only for a GET that sends at least one byte. HEAD, OPTIONS, errors and the empty image
    // need no read, so they can be answered at once and carry no descriptor.
    const bool reads = !copied.body.empty();
    // Without the consumer's word, answering at once stops where bytes are to be read.
    const auto now_copied = serve_media_request_now(root, req);
    if (at_once) {
      EXPECT_EQ(now_copied.has_value(), !reads) << what;
    }
    // Compared whenever there is an answer, also on kernels without cache-only opens, where none
    // is demanded.
    if (now_copied) same(*now_copied, copied, what);
    req.accepts_file = true;
    const auto as_file = serve_media_request(root, req);
    EXPECT_EQ(bool(as_file.file.fd), reads) << what;
    EXPECT_TRUE(as_file.body.empty()) << what;
    same(as_file, copied, what);
    const auto now = serve_media_request_now(root, req);
    if (!at_once) continue;
    ASSERT_TRUE(now) << what;
    same(*now, copied, what);
  }
}

// The open file answers with what it held when the answer was made, even
// after the cache replaces the file by renaming a new one over it.
TEST_F(Serve, AFileAnswerKeepsTheFileItOpened) {
  file(proxy_path(root, key), 1000);
  platform::UriRequest req{"GET", uri("proxy/" + key + ".mp4"), {{"Range", "bytes=0-9"}}, {}};
  req.accepts_file = true;
  const auto r = serve_media_request(root, req);
  ASSERT_TRUE(r.file.fd);
  // Written under another name in the same folder and then renamed, so the proxy path leads to a
  // new file while the open descriptor keeps the old one.
  test::write_file(root / "proxy" / "new.tmp", std::string(1000, 'z'));
  fs::rename(root / "proxy" / "new.tmp", proxy_path(root, key));
  char got[10];
  ASSERT_EQ(::pread(*r.file.fd, got, sizeof got, 0), 10);
  // The first ten letters of the pattern from file(); a "z" would mean that the path had been
  // opened again.
  EXPECT_EQ(std::string(got, 10), "abcdefghij");
}

// Answered on the calling thread when nothing waits, else on the pool; a
// service that is not there answers 404 without headers either way.
TEST_F(Serve, AnsweredAtOnceOnlyWhenNothingWaits) {
  if (!cached_opens()) GTEST_SKIP() << "no cache-only opens on this kernel";
  file(proxy_path(root, key), 1000);
  struct Case {
    bool accepts_file;
    bool root_at_hand;
    bool service;
    bool at_once;
  };
  // Only the first row answers on the caller's thread. The second must read bytes, the third has
  // no root at hand although the service exists, and the fourth has no service, which is learnt
  // only on the pool.
  const Case cases[] = {
      {true, true, true, true}, {false, true, true, false}, {true, false, true, false}, {true, false, false, false}};
  for (const auto& c : cases) {
    platform::UriRequest req{"GET", uri("proxy/" + key + ".mp4"), {{"Range", "bytes=0-9"}}, {}};
    req.accepts_file = c.accepts_file;
    std::promise<platform::UriResponse> answer;
    const auto caller = std::this_thread::get_id();
    std::thread::id on;
    auto at_hand = [&]() -> std::optional<fs::path> {
      if (c.root_at_hand) return root;
      return std::nullopt;
    };
    auto resolve = [&]() -> std::optional<fs::path> {
      if (c.service) return root;
      return std::nullopt;
    };
    answer_media_request(at_hand, resolve, req, [&](platform::UriResponse r) {
      // Stored before set_value, so the wait on the future makes the write visible to the
      // comparison below.
      on = std::this_thread::get_id();
      answer.set_value(std::move(r));
    });
    const auto r = answer.get_future().get();
    EXPECT_EQ(on == caller, c.at_once);
    EXPECT_EQ(r.status, c.service ? 206 : 404);
    EXPECT_EQ(r.headers.empty(), !c.service);
  }
}

// What a cache file may have turned into is not found, at once, on the pool
// and on the caller's loop alike, and the next request is answered; only
// files below the cache root are ever served.
TEST_F(Serve, ASwappedCacheFileIsNotFoundAtOnce) {
  test::write_file(dir / "outside.mp4", "outside bytes");
  // A sprite that is never swapped, asked for after each round to show that requests are still
  // answered.
  file(sprite_path(root, key), 10);
  const fs::path proxy = proxy_path(root, key);
  const bool at_once = cached_opens();
  for (auto how : test::kSwaps) {
    for (bool as_file : {false, true}) {
      SCOPED_TRACE(test::swap_name(how) + (as_file ? ", file answers" : ""));
      // Repeated in each round, so both forms of answer meet a freshly swapped file.
      test::swap_file(proxy, how, dir / "outside.mp4");
      platform::UriRequest req{"GET", uri("proxy/" + key + ".mp4"), {}, {}};
      req.accepts_file = as_file;
      auto pooled = test::without_waiting([&] { return serve_media_request(root, req); }, proxy);
      EXPECT_EQ(pooled.status, 404);
      EXPECT_FALSE(pooled.file.fd);
      auto now = test::without_waiting([&] { return serve_media_request_now(root, req); }, proxy);
      if (at_once) {
        // Finding out that the file cannot be served must itself not need the pool: the answer has
        // to be a 404, not nothing.
        EXPECT_TRUE(now) << "sent to the pool";
        if (now) EXPECT_EQ(now->status, 404);
      }
      EXPECT_EQ(get("GET", "thumbs/" + key + ".jpg").status, 200);
    }
  }
}

}  // namespace
}  // namespace nuvra::native_media
