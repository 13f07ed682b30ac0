// native_media_image and media_cache_get through nuvra-headless, against a
// loopback HTTPS server. Test images are made here with ImageMagick, and the
// copies are read back with it too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "integration/gateway_fixture.h"
#include "runtime/child_process.h"
#include "support/swapped_file.h"
#include "support/wait.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// stdout of an ImageMagick tool, or the test fails.
std::string magick(const std::string& tool, std::vector<std::string> args) {
  rt::SpawnOptions opts;
  opts.program = "/usr/bin/" + tool;
  opts.args = std::move(args);
  auto run = rt::run_captured(opts, 120s, 256 << 20);
  EXPECT_TRUE(run && run->status.success()) << tool << ": " << (run ? run->err : run.error());
  return run ? run->out : std::string();
}

// An image made by `convert {args} {format}:-`.
std::string image(std::vector<std::string> args, const std::string& format) {
  args.push_back(format + ":-");
  return magick("convert", std::move(args));
}

// "width height channels" of a file, as ImageMagick reads it.
std::string identify(const fs::path& file) {
  return magick("identify", {"-format", "%w %h %[channels] %m", file.string()});
}

// The 8-bit RGBA pixel at (x, y).
std::vector<int> pixel(const fs::path& file, int x, int y) {
  std::string raw = magick("convert", {file.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                       "-depth", "8", "rgba:-"});
  std::vector<int> px;
  for (unsigned char c : raw) px.push_back(c);
  return px;
}

// An APP1 block with orientation 6 after the JPEG's start marker.
std::string with_orientation_6(std::string jpeg) {
  const std::string app1(
      "\xFF\xE1\x00\x22"
      "Exif\0\0"
      "MM\x00\x2A\x00\x00\x00\x08"
      "\x00\x01"
      "\x01\x12\x00\x03\x00\x00\x00\x01"
      "\x00\x06\x00\x00"
      "\x00\x00\x00\x00",
      36);
  return jpeg.insert(2, app1);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class NativeMediaImage : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    ASSERT_TRUE(resolved_null(declare_server()));
  }
  Json display(const std::string& path, std::optional<std::int64_t> edge = std::nullopt) {
    Json args = {{"url", server.url(path)}};
    if (edge) args["maxEdge"] = *edge;
    return host->call("native_media_image", args, 120s);
  }
  fs::path image_dir() const { return host->cache_dir() / "editor-media" / "image"; }
  fs::path file_of(const Json& answer) const {
    return host->cache_dir() / "editor-media" / answer.at("ok").at("path").get<std::string>();
  }
  void serve(const std::string& path, std::string body, const std::string& type) {
    server.on(path, Reply::text(std::move(body), type));
  }
};

bool matches(const Json& answer, const std::string& pattern) {
  return answer.contains("ok") && answer["ok"]["path"].is_string() &&
         std::regex_match(answer["ok"]["path"].get<std::string>(), std::regex(pattern));
}

TEST_F(NativeMediaImage, ImagesThatFitNeedNoCopyAndAreFetchedEachTime) {
  serve("/fits.jpg", image({"-size", "1000x500", "xc:rgb(10,200,30)"}, "jpg"), "image/jpeg");
  for (int i = 0; i < 2; ++i) {
    Json a = display("/fits.jpg");
    EXPECT_EQ(a.value("ok", Json()), (Json{{"path", nullptr}, {"width", 1000}, {"height", 500}})) << a.dump();
  }
  EXPECT_EQ(server.count("/fits.jpg"), 2u);
  EXPECT_TRUE(names_in(image_dir()).empty());
}

TEST_F(NativeMediaImage, CopiesForEachSizeAndLayout) {
  serve("/big.jpg", image({"-size", "4000x3000", "xc:rgb(200,100,50)"}, "jpg"), "image/jpeg");
  serve("/tall.png", image({"-size", "3x10000", "xc:rgb(5,5,5)"}, "png"), "image/png");
  serve("/wide.png", image({"-size", "5000x100", "xc:rgb(5,5,5)"}, "png"), "image/png");
  serve("/opaque.png", image({"-size", "600x300", "xc:red", "-alpha", "set"}, "PNG32"), "image/png");
  serve("/grey16.png",
        image({"-size", "600x300", "gradient:black-white", "-colorspace", "Gray", "-depth", "16", "-define",
               "png:bit-depth=16", "-define", "png:color-type=0"},
              "png"),
        "image/png");
  // Palette with a transparent entry: opaque red left, transparent right.
  serve("/palette.png", image({"-size", "300x300", "xc:red", "-size", "300x300", "xc:none", "+append"}, "PNG8"),
        "image/png");
  serve("/photo.webp", image({"-size", "600x300", "xc:rgb(0,0,250)"}, "webp"), "image/webp");
  struct Case {
    std::string path;
    std::optional<std::int64_t> edge;
    std::string name;  // the copy's file name after the key
    int width, height;
    std::string read_back;
  };
  const Case cases[] = {
      {"/big.jpg", 1000, "-1000.jpg", 1000, 750, "1000 750 srgb JPEG"},
      {"/tall.png", 256, "-256.jpg", 1, 256, "1 256 srgb JPEG"},
      {"/tall.png", 0, "-256.jpg", 1, 256, "1 256 srgb JPEG"},
      {"/wide.png", 100, "-256.jpg", 256, 5, "256 5 srgb JPEG"},
      {"/wide.png", 5000, "-4096.jpg", 4096, 82, "4096 82 srgb JPEG"},
      {"/wide.png", std::nullopt, "-2048.jpg", 2048, 41, "2048 41 srgb JPEG"},
      {"/opaque.png", 256, "-256.png", 256, 128, "256 128 srgba PNG"},
      {"/grey16.png", 256, "-256.jpg", 256, 128, "256 128 srgb JPEG"},
      {"/palette.png", 256, "-256.png", 256, 128, "256 128 srgba PNG"},
      {"/photo.webp", 300, "-300.jpg", 300, 150, "300 150 srgb JPEG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.edge.value_or(-1)));
    Json a = display(c.path, c.edge);
    ASSERT_TRUE(matches(a, "image/[0-9a-f]{64}" + std::regex_replace(c.name, std::regex("\\."), "\\."))) << a.dump();
    EXPECT_EQ(a["ok"]["width"], c.width);
    EXPECT_EQ(a["ok"]["height"], c.height);
    EXPECT_EQ(identify(file_of(a)), c.read_back);
  }
  // Pixels: the flat colours come through the filter unchanged.
  Json big = display("/big.jpg", 1000);
  auto px = pixel(file_of(big), 500, 375);
  ASSERT_EQ(px.size(), 4u);
  EXPECT_NEAR(px[0], 200, 4);
  EXPECT_NEAR(px[1], 100, 4);
  EXPECT_NEAR(px[2], 50, 4);
  const fs::path pal = file_of(display("/palette.png", 256));
  EXPECT_EQ(pixel(pal, 30, 64), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(pal, 220, 64).at(3), 0);
  for (const auto& name : names_in(image_dir())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(NativeMediaImage, SidewaysPhotoComesOutUpright) {
  // Stored 400 x 200, red left, blue right; orientation 6 shows red on top.
  serve("/phone.jpg",
        with_orientation_6(image({"-size", "200x200", "xc:red", "-size", "200x200", "xc:blue", "+append"}, "jpg")),
        "image/jpeg");
  Json a = display("/phone.jpg", 256);
  ASSERT_TRUE(matches(a, "image/[0-9a-f]{64}-256\\.jpg")) << a.dump();
  EXPECT_EQ(a["ok"]["width"], 128);
  EXPECT_EQ(a["ok"]["height"], 256);
  const fs::path file = file_of(a);
  EXPECT_EQ(identify(file), "128 256 srgb JPEG");
  auto top = pixel(file, 64, 32), bottom = pixel(file, 64, 224);
  ASSERT_EQ(top.size(), 4u);
  ASSERT_EQ(bottom.size(), 4u);
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 60);
  EXPECT_GT(bottom[2], 200);
  EXPECT_LT(bottom[0], 60);
  EXPECT_EQ(magick("identify", {"-format", "%[orientation]", file.string()}), "Undefined");
}

TEST_F(NativeMediaImage, CacheHitsMakeNoRequest) {
  serve("/big.jpg", image({"-size", "3000x1000", "xc:rgb(200,100,50)"}, "jpg"), "image/jpeg");
  Json first = display("/big.jpg", 1000);
  ASSERT_TRUE(matches(first, "image/[0-9a-f]{64}-1000\\.jpg")) << first.dump();
  EXPECT_EQ(first["ok"]["height"], 333);
  const fs::path file = file_of(first);
  fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
  const auto old_time = fs::last_write_time(file);

  // Another query string is the same media key, so the same copy.
  Json again = host->call("native_media_image", {{"url", server.url("/big.jpg?v=2#top")}, {"maxEdge", 1000}}, 60s);
  EXPECT_EQ(again["ok"], first["ok"]);
  EXPECT_EQ(server.count("/big.jpg"), 1u);
  EXPECT_GT(fs::last_write_time(file), old_time);  // a hit makes the copy recent

  // The JPEG wins over a PNG of the same key and edge; sizes come from its header.
  fs::path png = file;
  png.replace_extension(".png");
  std::ofstream(png) << "not looked at";
  EXPECT_EQ(display("/big.jpg", 1000)["ok"], first["ok"]);
  // A damaged copy still answers, with its size unknown.
  std::ofstream(file, std::ios::trunc) << "junk";
  EXPECT_EQ(display("/big.jpg", 1000)["ok"], (Json{{"path", first["ok"]["path"]}, {"width", 0}, {"height", 0}}));
  EXPECT_EQ(server.count("/big.jpg"), 1u);
  // Another edge is another copy.
  Json other = display("/big.jpg", 600);
  ASSERT_TRUE(matches(other, "image/[0-9a-f]{64}-600\\.jpg")) << other.dump();
  EXPECT_EQ(server.count("/big.jpg"), 2u);
}

// Only a regular file below the cache is a stored copy: one swapped for a
// link out of the cache, a FIFO, a link to /dev/zero or a folder is no hit,
// found at once, and the copy is made again (a folder in its place cannot
// be replaced: that is the store's failure).
TEST_F(NativeMediaImage, ASwappedCopyIsNoHit) {
  serve("/big.jpg", image({"-size", "3000x1000", "xc:rgb(200,100,50)"}, "jpg"), "image/jpeg");
  Json first = display("/big.jpg", 1000);
  ASSERT_TRUE(matches(first, "image/[0-9a-f]{64}-1000\\.jpg")) << first.dump();
  const fs::path copy = file_of(first);
  const fs::path outside = host->home() / "outside.jpg";
  test::write_file(outside, image({"-size", "500x100", "xc:blue"}, "jpg"));
  std::size_t fetched = 1;
  for (auto how : kSwaps) {
    SCOPED_TRACE(swap_name(how));
    swap_file(copy, how, outside);
    Json again = host->call("native_media_image", {{"url", server.url("/big.jpg")}, {"maxEdge", 1000}}, 60s);
    release_fifo(copy);  // only a faulty read waits there
    EXPECT_EQ(server.count("/big.jpg"), ++fetched);
    if (how == Swap::folder) {
      EXPECT_EQ(error_of(again), (Json{{"code", "io"}, {"message", "the display copy could not be stored"}}));
    } else {
      EXPECT_EQ(again["ok"], first["ok"]) << again.dump();
      EXPECT_EQ(identify(copy), "1000 333 srgb JPEG");
    }
  }
  EXPECT_EQ(identify(outside), "500 100 srgb JPEG");
}

TEST_F(NativeMediaImage, TwoRequestsAtOnceGiveOneGoodCopy) {
  Reply slow = Reply::text(image({"-size", "3000x2000", "plasma:fractal"}, "jpg"), "image/jpeg");
  slow.delay = 300ms;  // both downloads are in flight together
  server.on("/same.jpg", slow);
  const Json args = {{"url", server.url("/same.jpg")}, {"maxEdge", 1500}};
  int a = host->start_call("native_media_image", args);
  int b = host->start_call("native_media_image", args);
  Json ra = host->wait_answer(a, 120s), rb = host->wait_answer(b, 120s);
  ASSERT_TRUE(matches(ra, "image/[0-9a-f]{64}-1500\\.jpg")) << ra.dump();
  EXPECT_EQ(ra["ok"], rb["ok"]);
  EXPECT_EQ(server.count("/same.jpg"), 2u);  // not coalesced
  EXPECT_EQ(identify(file_of(ra)), "1500 1000 srgb JPEG");
  EXPECT_EQ(names_in(image_dir()).size(), 1u);
}

TEST_F(NativeMediaImage, RefusalsAndFailures) {
  serve("/anim.gif", image({"-size", "3000x3000", "xc:red"}, "gif"), "image/gif");
  serve("/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000\" height=\"3000\"/>", "image/svg+xml");
  serve("/page.html", "<!doctype html><p>no image</p>", "text/html");
  serve("/untyped.png", image({"-size", "3000x3000", "xc:red"}, "png"), "application/octet-stream");
  serve("/broken.jpg", image({"-size", "3000x3000", "plasma:"}, "jpg").substr(0, 20000), "image/jpeg");
  server.on("/huge.png", Reply::bytes(67108865, "image/png"));
  server.on("/gone.png", Reply::status_only(404));
  const std::string port = std::to_string(server.port());
  auto err = [](const std::string& code, const std::string& message) {
    return Json{{"code", code}, {"message", message}};
  };
  struct Case {
    std::string url;
    Json error;
  };
  const Case cases[] = {
      {server.url("/anim.gif"), err("bad_image", "unsupported image")},
      {server.url("/logo.svg"), err("bad_image", "unreadable image")},
      {server.url("/broken.jpg"), err("bad_image", "unsupported image")},
      {server.url("/page.html"), err("bad_content_type", "unexpected content type")},
      {server.url("/untyped.png"), err("bad_content_type", "unexpected content type")},
      {server.url("/huge.png"), err("too_large", "larger than 67108864 bytes")},
      {server.url("/gone.png"), Json{{"code", "http"}, {"message", "HTTP 404"}, {"status", 404}}},
      {"http://127.0.0.1:" + port + "/anim.gif", err("not_https", "only https URLs are allowed")},
      {"https://localhost:" + port + "/anim.gif", err("host_not_allowed", "host not allowed")},
      {"not a url", err("invalid_url", "not a valid URL")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(host->call("native_media_image", {{"url", c.url}, {"maxEdge", 256}}, 120s)), c.error) << c.url;
  }
  EXPECT_TRUE(names_in(image_dir()).empty());
  EXPECT_EQ(server.count("/huge.png"), 1u);
}

// ---- media_cache_get

std::uint64_t fnv1a(const std::string& s, std::uint64_t h) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

std::string cache_name(const std::string& key) {
  char out[40];
  std::snprintf(out, sizeof out, "%016llx%016llx.img", (unsigned long long)fnv1a(key, 0xcbf29ce484222325ULL),
                (unsigned long long)fnv1a(key, 0x84222325cbf29ce4ULL));
  return out;
}

void sparse_file(const fs::path& p, std::uint64_t size, std::chrono::seconds age) {
  std::ofstream(p, std::ios::binary).flush();
  ASSERT_EQ(::truncate(p.c_str(), off_t(size)), 0);
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

std::uint64_t img_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& name : names_in(dir)) {
    // The trim may delete a file between the listing and its size.
    std::error_code ec;
    const auto size = fs::file_size(dir / name, ec);
    if (!ec && name.size() > 4 && name.ends_with(".img")) total += size;
  }
  return total;
}

class MediaCacheGet : public NativeMediaImage {
 protected:
  Json get(const std::string& url) { return host->call("media_cache_get", {{"url", url}}, 60s); }
  fs::path folder() const { return host->cache_dir() / "media-cache"; }
  fs::path file_for(const std::string& path) const { return folder() / cache_name("https://127.0.0.1" + path); }
};

TEST_F(MediaCacheGet, StoresOnceAndAnswersFromDisk) {
  const std::string png = image({"-size", "40x30", "xc:red"}, "png");
  serve("/a.png", png, "image/png");
  EXPECT_EQ(bytes_of(get(server.url("/a.png"))), png);
  EXPECT_EQ(test::read_file(file_for("/a.png")), png);
  const auto stored_at = fs::last_write_time(file_for("/a.png"));
  // The query is not part of the key: same file, no request.
  EXPECT_EQ(bytes_of(get(server.url("/a.png?size=2"))), png);
  EXPECT_EQ(bytes_of(get(server.url("/a.png"))), png);
  EXPECT_EQ(server.count("/a.png"), 1u);
  EXPECT_EQ(fs::last_write_time(file_for("/a.png")), stored_at);  // hits change nothing
  EXPECT_EQ(names_in(folder()), (std::vector<std::string>{file_for("/a.png").filename().string()}));
}

TEST_F(MediaCacheGet, AnEmptyCacheFileIsAMiss) {
  serve("/b.png", "PNGDATA", "image/png");
  fs::create_directories(folder());
  std::ofstream(file_for("/b.png")).flush();
  EXPECT_EQ(bytes_of(get(server.url("/b.png"))), "PNGDATA");
  EXPECT_EQ(server.count("/b.png"), 1u);
  EXPECT_EQ(test::read_file(file_for("/b.png")), "PNGDATA");
}

// What is read back from the cache is held to the rules of what is stored:
// a regular file below the cache folder, of at most 32 MiB. Anything else in
// its place is a miss, found at once, and the image is fetched again.
TEST_F(MediaCacheGet, ACacheFileThatIsNoLongerOneIsAMiss) {
  serve("/c.png", "PNG BYTES", "image/png");
  ASSERT_EQ(bytes_of(get(server.url("/c.png"))), "PNG BYTES");
  const fs::path outside = host->home() / "outside.png";
  test::write_file(outside, "OUTSIDE BYTES");
  const fs::path cached = file_for("/c.png");
  std::size_t fetched = 1;
  auto expect_miss = [&](const std::string& what, bool stored_again) {
    SCOPED_TRACE(what);
    Json r = host->call("media_cache_get", {{"url", server.url("/c.png")}}, 30s);
    release_fifo(cached);  // only a faulty read waits there
    EXPECT_EQ(bytes_of(r), "PNG BYTES") << r.dump().substr(0, 200);
    EXPECT_EQ(server.count("/c.png"), ++fetched);
    if (stored_again) EXPECT_EQ(test::read_file(cached), "PNG BYTES");
  };
  for (auto how : kSwaps) {
    swap_file(cached, how, outside);
    expect_miss(swap_name(how), how != Swap::folder);  // a folder cannot be renamed over
  }
  fs::remove(cached);
  sparse_file(cached, 33554433, std::chrono::seconds(0));
  expect_miss("a file over 32 MiB", true);
  EXPECT_EQ(test::read_file(outside), "OUTSIDE BYTES");
  EXPECT_EQ(bytes_of(get(server.url("/c.png"))), "PNG BYTES");
  EXPECT_EQ(server.count("/c.png"), fetched);  // stored again: a hit
}

TEST_F(MediaCacheGet, ErrorsAreTexts) {
  serve("/page.html", "<p>hi</p>", "text/html");
  server.on("/gone.png", Reply::status_only(404));
  server.on("/huge.png", Reply::bytes(33554433, "image/png"));
  const std::string port = std::to_string(server.port());
  const std::pair<std::string, std::string> cases[] = {
      {server.url("/page.html"), "bad_content_type: unexpected content type"},
      {server.url("/gone.png"), "http: HTTP 404"},
      {server.url("/huge.png"), "too_large: larger than 33554432 bytes"},
      {"https://localhost:" + port + "/a.png", "host_not_allowed: host not allowed"},
      {"https://elsewhere.example/a.png", "host_not_allowed: host not allowed"},
      {"http://127.0.0.1:" + port + "/a.png", "not_https: only https URLs are allowed"},
      {"::", "invalid_url: not a valid URL"},
  };
  for (const auto& [url, text] : cases) EXPECT_EQ(error_of(get(url)), text) << url;
  EXPECT_TRUE(names_in(folder()).empty());
}

TEST_F(MediaCacheGet, TheSixtyFourthStoreTrimsTheOldestImgFiles) {
  const std::uint64_t mib = 1 << 20;
  fs::create_directories(folder());
  // 1.5 GiB in six old files, oldest first, and files the trim never touches.
  for (int i = 0; i < 6; ++i) {
    sparse_file(folder() / ("old" + std::to_string(i) + ".img"), 256 * mib, std::chrono::hours(100 - i));
  }
  sparse_file(folder() / "other.bin", 512 * mib, std::chrono::hours(200));
  sparse_file(folder() / "left.tmp", 512 * mib, std::chrono::hours(200));
  server.on("/img", [](const RecordedRequest& r) { return Reply::text("bytes of " + r.target, "image/png"); });

  // While "media-cache" is a file, stores fail: bytes are answered, nothing counts.
  const fs::path parked = host->cache_dir() / "parked";
  fs::rename(folder(), parked);
  std::ofstream(folder()).flush();
  for (int i = 0; i < 63; ++i) {
    const std::string url = server.url("/img?fail=" + std::to_string(i));
    ASSERT_EQ(bytes_of(get(url)), "bytes of /img?fail=" + std::to_string(i));
  }
  fs::remove(folder());
  fs::rename(parked, folder());

  // 63 stores of distinct paths: no trim yet.
  for (int i = 0; i < 63; ++i) {
    server.on("/s" + std::to_string(i), Reply::text("img" + std::to_string(i), "image/png"));
    ASSERT_EQ(bytes_of(get(server.url("/s" + std::to_string(i)))), "img" + std::to_string(i));
  }
  EXPECT_GT(img_bytes(folder()), 1536 * mib);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(fs::exists(folder() / ("old" + std::to_string(i) + ".img"))) << i;

  // The 64th store starts the trim: the oldest go, leaving at most 1 GiB.
  server.on("/last", Reply::text("last", "image/png"));
  ASSERT_EQ(bytes_of(get(server.url("/last"))), "last");
  EXPECT_TRUE(eventually([&] { return img_bytes(folder()) <= 1024 * mib; }));
  for (const char* gone : {"old0.img", "old1.img", "old2.img"}) EXPECT_FALSE(fs::exists(folder() / gone)) << gone;
  for (const char* kept : {"old3.img", "old4.img", "old5.img", "other.bin", "left.tmp"}) {
    EXPECT_TRUE(fs::exists(folder() / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(file_for("/last")));
}

}  // namespace
}  // namespace nuvra::test
