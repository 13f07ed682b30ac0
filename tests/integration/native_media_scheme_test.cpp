// The "nuvra-media" scheme through nuvra-headless, against real files in the
// media cache: a proxy made with FFmpeg, a sprite and a display copy.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/child_process.h"
#include "support/headless_host.h"
#include "support/swapped_file.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

// Checks what the "nuvra-media" scheme answers by placing real files in a headless host's cache
// folder and requesting them by URL. The fixture prepares a playable proxy, a sprite and a display
// copy before each of its tests, and get() turns a relative path into a scheme request whose
// status, headers and body are then compared with the files on disk. The three files share one
// 64-digit key, so a URL differs from its neighbours by route, suffix and extension. The last test
// stands apart from the fixture, because it needs a host whose cache folder cannot be created.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MediaScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = host_.cache_dir() / "editor-media";
    fs::create_directories(root_ / "proxy");
    fs::create_directories(root_ / "analysis");
    fs::create_directories(root_ / "image");
    proxy_ = root_ / "proxy" / (kKey + ".mp4");
    rt::SpawnOptions o;
    o.program = "/usr/bin/ffmpeg";
    // Two seconds at 25 frames a second give a clip of 50 frames, made from FFmpeg's own test
    // pattern so that no input file is needed. The faststart flag puts the MP4 index ahead of the
    // frame data.
    o.args = {"-loglevel",
              "error",
              "-y",
              "-f",
              "lavfi",
              "-i",
              "testsrc=size=320x240:rate=25",
              "-t",
              "2",
              "-c:v",
              "libx264",
              "-pix_fmt",
              "yuv420p",
              "-movflags",
              "+faststart",
              proxy_.string()};
    auto r = rt::run_captured(o, std::chrono::seconds(120));
    // The message distinguishes a process that could not be run (r.error()) from one that ran and
    // failed (its captured standard error). A fatal failure here keeps the test body from running
    // without a proxy.
    ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
    write_file(root_ / "analysis" / (kKey + ".jpg"), "sprite bytes");
    write_file(root_ / "image" / (kKey + "-2048.png"), "png bytes");
  }
  // The path is appended after "localhost/", so a path that itself begins with a slash produces a
  // double slash, which the refusal table relies on.
  HeadlessHost::SchemeAnswer get(const std::string& path, const Json& headers = Json::object(),
                                 const std::string& method = "GET") {
    return host_.scheme_request("nuvra-media", method, "nuvra-media://localhost/" + path, headers);
  }
  HeadlessHost host_;
  fs::path root_, proxy_;
};

TEST_F(MediaScheme, ServesCacheFilesWholeAndInRanges) {
  const std::string bytes = slurp(proxy_);
  // slurp returns an empty string when the file cannot be opened, so this also guards against
  // comparing nothing with nothing. It keeps the ranges 0-99 and the last 10 bytes well inside the
  // file too.
  ASSERT_GT(bytes.size(), 1000u);
  auto a = get("proxy/" + kKey + ".mp4");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, bytes);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cross-Origin-Resource-Policy", "cross-origin"},
      {"Cache-Control", "no-cache"},
      {"Content-Type", "video/mp4"},
      {"Accept-Ranges", "bytes"},
      {"Content-Length", std::to_string(bytes.size())},
  };
  // Comparing the whole list pins the order, the spelling and the number of headers, so one extra
  // header fails the test as surely as a missing one.
  EXPECT_EQ(a.headers, want);

  a = get("proxy/" + kKey + ".mp4", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, bytes.substr(0, 100));
  EXPECT_EQ(a.header("Content-Range"), "bytes 0-99/" + std::to_string(bytes.size()));
  // A range without a start counts from the end: for a file of 5000 bytes, "-10" means bytes 4990
  // to 4999. The query string must play no part in finding the file.
  a = get("proxy/" + kKey + ".mp4?t=3", {{"Range", "bytes=-10"}});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, bytes.substr(bytes.size() - 10));
  a = get("proxy/" + kKey + ".mp4", {{"Range", "bytes=" + std::to_string(bytes.size()) + "-"}});
  EXPECT_EQ(a.status, 416);
  EXPECT_EQ(a.header("Content-Range"), "bytes */" + std::to_string(bytes.size()));
  // HEAD must report the same status and length as the ranged GET while sending no body.
  a = get("proxy/" + kKey + ".mp4", {{"Range", "bytes=0-99"}}, "HEAD");
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.header("Content-Length"), "100");
  EXPECT_TRUE(a.body.empty());

  // The route name differs from the folder name: "thumbs" is answered from the "analysis" folder.
  a = get("thumbs/" + kKey + ".jpg");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "sprite bytes");
  EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
  a = get("image/" + kKey + "-2048.png");
  EXPECT_EQ(a.body, "png bytes");
  EXPECT_EQ(a.header("Content-Type"), "image/png");
}

TEST_F(MediaScheme, RefusalsKeepTheCommonHeaders) {
  struct Case {
    std::string method, path;
    int status;
  };
  // The 404 rows each break one thing: a well-formed key with no file, an extra path segment, a
  // doubled slash, a width with a leading zero, and the folder name "analysis" used as a route
  // although the sprite exists there.
  const Case cases[] = {
      {"OPTIONS", "whatever", 204},
      {"PUT", "proxy/" + kKey + ".mp4", 405},
      {"POST", "proxy/" + kKey + ".mp4", 405},
      {"GET", "proxy/" + std::string(64, 'f') + ".mp4", 404},
      {"GET", "proxy/" + kKey + ".mp4/extra", 404},
      {"GET", "/proxy/" + kKey + ".mp4", 404},
      {"GET", "image/" + kKey + "-02048.png", 404},
      {"GET", "analysis/" + kKey + ".jpg", 404},
  };
  for (const auto& c : cases) {
    auto a = get(c.path, Json::object(), c.method);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*") << c.path;
    EXPECT_EQ(a.header("Cache-Control"), "no-cache") << c.path;
    EXPECT_TRUE(a.body.empty());
  }
  auto a = get("x", Json::object(), "OPTIONS");
  EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  // An unregistered scheme reaches no handler.
  auto other = host_.scheme_request("other", "GET", "other://localhost/x");
  EXPECT_EQ(other.status, 404);
  // The empty header list tells this 404 apart from the scheme's own refusals, which carry the
  // common headers.
  EXPECT_TRUE(other.headers.empty());
}

// A cache file swapped for a link out of the cache, a FIFO, a link to
// /dev/zero or a folder is not found, at once, and the next request is
// answered.
TEST_F(MediaScheme, ASwappedCacheFileIsNotFoundAtOnce) {
  const auto outside = host_.home() / "outside.jpg";
  write_file(outside, "outside bytes");
  const auto sprite = root_ / "analysis" / (kKey + ".jpg");
  for (auto how : kSwaps) {
    SCOPED_TRACE(swap_name(how));
    swap_file(sprite, how, outside);
    // The 30 second limit turns an open that blocks on the swapped file into a failed check
    // instead of a hung test.
    auto a = host_.scheme_request("nuvra-media", "GET", "nuvra-media://localhost/thumbs/" + kKey + ".jpg", {}, 30s);
    if (how == Swap::fifo) release_fifo(sprite);  // only a faulty open waits there
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.header("Cache-Control"), "no-cache");
    EXPECT_TRUE(a.body.empty());
    // Asking for an untouched file after each swap shows that the previous request left nothing
    // blocked.
    EXPECT_EQ(get("image/" + kKey + "-2048.png").body, "png bytes");
  }
}

TEST(MediaSchemeUnavailable, AnUnusableCacheFolderAnswersBare404s) {
  TempDir dir;
  write_file(dir / "not-a-folder", "x");
  // The cache home is a regular file, so no folder can be created beneath it.
  HeadlessHost host(HeadlessHost::Options{.env = {{"XDG_CACHE_HOME", (dir / "not-a-folder").string()}}});
  for (const char* method : {"OPTIONS", "GET", "HEAD"}) {
    auto a = host.scheme_request("nuvra-media", method, "nuvra-media://localhost/proxy/" + kKey + ".mp4");
    EXPECT_EQ(a.status, 404) << method;
    // Even OPTIONS, answered with 204 when the cache works, gets a 404 without headers here.
    EXPECT_TRUE(a.headers.empty()) << method;
  }
  auto r = host.call("native_media_overview");
  EXPECT_EQ(r["error"], (Json{{"code", "io"}, {"message", "the media cache folder could not be created"}}));
}

}  // namespace
}  // namespace nuvra::test
