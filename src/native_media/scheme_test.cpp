#include "native_media/scheme.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "native_media/service.h"
#include "support/temp_dir.h"

namespace nuvra::native_media {
namespace {

namespace fs = std::filesystem;
using K = ByteRange::Kind;

TEST(ByteRangeParser, OneRangeByTheRules) {
  struct Case {
    const char* value;
    std::uint64_t size;
    ByteRange want;
  };
  const ByteRange ignored{};
  const ByteRange unsat{K::NotSatisfiable, 0, 0};
  auto slice = [](std::uint64_t a, std::uint64_t b) { return ByteRange{K::Slice, a, b}; };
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

TEST(MediaPathRules, Resolve) {
  const fs::path root = "/r";
  const std::string k(64, 'a');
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
  EXPECT_EQ(uri_path("nuvra-media://localhost/proxy/x.mp4?t=1#f"), "/proxy/x.mp4");
  EXPECT_EQ(uri_path("http://nuvra-media.localhost/thumbs/%41.jpg"), "/thumbs/%41.jpg");
  EXPECT_EQ(uri_path("nuvra-media://localhost"), "");
}

// Serving against real files in a cache folder.
struct Serve : ::testing::Test {
  test::TempDir dir;
  fs::path root = dir / "editor-media";
  std::string key = std::string(64, 'b');
  std::string uri(const std::string& p) { return "nuvra-media://localhost/" + p; }
  platform::UriResponse get(const std::string& method, const std::string& p, std::optional<std::string> range = {}) {
    platform::UriRequest req{method, uri(p), {}, {}};
    if (range) req.headers.push_back({"range", *range});
    return serve_media_request(root, req);
  }
  static std::optional<std::string> header(const platform::UriResponse& r, const std::string& n) {
    for (const auto& h : r.headers) {
      if (h.name == n) return h.value;
    }
    return std::nullopt;
  }
  void file(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    std::string data(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) data[i] = char('a' + i % 26);
    test::write_file(p, data);
  }
};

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

  r = get("GET", "proxy/" + key + ".mp4", "bytes=900-5000");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Range"), "bytes 900-999/1000");
  EXPECT_EQ(header(r, "Content-Length"), "100");
  EXPECT_EQ(std::string(r.body.begin(), r.body.begin() + 2), "qr");  // offset 900: 900 % 26 = 16

  r = get("HEAD", "proxy/" + key + ".mp4", "bytes=0-99");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Length"), "100");
  EXPECT_TRUE(r.body.empty());

  r = get("GET", "proxy/" + key + ".mp4", "bytes=-0");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.headers.size(), 6u);
  EXPECT_EQ(header(r, "Content-Range"), "bytes */1000");

  r = get("GET", "proxy/" + key + ".mp4", "bytes=5-3");
  EXPECT_EQ(r.status, 200);
  r = get("GET", "proxy/" + key + ".mp4",
          "bytes=\x01"
          "0-5");  // not visible ASCII: absent
  EXPECT_EQ(r.status, 200);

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
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sparse(proxy_path(root, key), 10 << 20);
  auto r = get("GET", "proxy/" + key + ".mp4", "bytes=0-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(header(r, "Content-Length"), "4194304");
  EXPECT_EQ(header(r, "Content-Range"), "bytes 0-4194303/10485760");
  EXPECT_EQ(r.body.size(), 4194304u);

  sparse(proxy_path(root, key), 100 << 20);
  r = get("GET", "proxy/" + key + ".mp4");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header(r, "Content-Range"), "bytes */104857600");
  EXPECT_TRUE(r.body.empty());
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

  sparse(display_copy_path(root, key, 64, "png"), 0);
  r = get("GET", "image/" + key + "-64.png", "bytes=0-");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(header(r, "Content-Range"), "bytes */0");
  r = get("GET", "image/" + key + "-64.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Length"), "0");
  EXPECT_EQ(header(r, "Content-Type"), "image/png");
}

// A consumer that takes shared bytes gets the same answers, byte for byte,
// and a pooled buffer that comes back is never seen holding an older answer.
TEST_F(Serve, SharedBytesAnswerLikeCopies) {
  file(proxy_path(root, key), 6 << 20);
  struct Case {
    const char* method;
    std::optional<std::string> range;
  };
  const Case cases[] = {{"GET", "bytes=0-99"},      {"GET", "bytes=1000-"}, {"GET", "bytes=-5000"},
                        {"GET", "bytes=4194304-"},  {"GET", "bytes=7-7"},   {"HEAD", "bytes=0-99"},
                        {"GET", "bytes=99999999-"}, {"GET", std::nullopt}};
  auto bytes_of = [](const platform::UriResponse& r) {
    if (r.shared.keep) return std::string(reinterpret_cast<const char*>(r.shared.data), r.shared.size);
    return std::string(r.body.begin(), r.body.end());
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      platform::UriRequest req{c.method, uri("proxy/" + key + ".mp4"), {}, {}};
      if (c.range) req.headers.push_back({"Range", *c.range});
      const auto copied = serve_media_request(root, req);
      req.accepts_shared = true;
      const auto shared = serve_media_request(root, req);
      const std::string what = std::string(c.method) + " " + c.range.value_or("whole");
      EXPECT_FALSE(copied.shared.keep) << what;
      EXPECT_EQ(shared.status, copied.status) << what;
      ASSERT_EQ(shared.headers.size(), copied.headers.size()) << what;
      for (std::size_t i = 0; i < copied.headers.size(); ++i) {
        EXPECT_EQ(shared.headers[i].name, copied.headers[i].name) << what;
        EXPECT_EQ(shared.headers[i].value, copied.headers[i].value) << what;
      }
      EXPECT_EQ(bytes_of(shared), bytes_of(copied)) << what;
    }
  }
  // An answer still held keeps its bytes while later answers are served.
  platform::UriRequest req{"GET", uri("proxy/" + key + ".mp4"), {{"Range", "bytes=0-99"}}, {}};
  req.accepts_shared = true;
  const auto held = serve_media_request(root, req);
  ASSERT_TRUE(held.shared.keep);
  for (int i = 0; i < 20; ++i) {
    req.headers = {{"Range", "bytes=" + std::to_string(1 + i) + "-99"}};
    EXPECT_TRUE(serve_media_request(root, req).shared.keep);
  }
  EXPECT_EQ(bytes_of(held).substr(0, 3), "abc");
}

TEST_F(Serve, AFolderInPlaceOfTheFileIsNotFound) {
  fs::create_directories(proxy_path(root, key));
  EXPECT_EQ(get("GET", "proxy/" + key + ".mp4").status, 404);
}

}  // namespace
}  // namespace nuvra::native_media
