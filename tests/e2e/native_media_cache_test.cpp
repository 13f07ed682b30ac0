// The media scheme in the real webview, served by the native media service
// from its cache: a proxy made here plays and seeks in a <video>, a sprite
// loads in an <img>, and a missing file is a 404 the page can read.
#include "e2e_fixture.h"
#include "support/swapped_file.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "5c0f4f7e1d2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4";

class NativeMediaCacheTest : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    const fs::path root = home() / ".cache" / "com.nuvra.shell" / "editor-media";
    fs::create_directories(root / "proxy");
    fs::create_directories(root / "analysis");
    // Two seconds of H.264 at 320x240, and a small JPEG as the sprite.
    auto r = run_to_end({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
                         "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "25", "-movflags", "+faststart",
                         (root / "proxy" / (kKey + ".mp4")).string()},
                        session_->env(), home(), 60s);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_to_end({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:size=128x96", "-frames:v",
                    "1", (root / "analysis" / (kKey + ".jpg")).string()},
                   session_->env(), home(), 60s);
    ASSERT_EQ(r.status, 0) << r.err;
    start();
    ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  }
};

TEST_F(NativeMediaCacheTest, AProxyPlaysAndSeeksAndASpriteLoads) {
  Json r = app().eval(R"(
    const v = document.getElementById("clip");
    const once = (name) => new Promise((res, rej) => {
      v.addEventListener(name, res, { once: true });
      v.addEventListener("error", () => rej("media error " + (v.error && v.error.code)), { once: true });
    });
    v.src = "nuvra-media://localhost/proxy/)" +
                          kKey + R"(.mp4";
    await once("loadedmetadata");
    const meta = { duration: v.duration, width: v.videoWidth, height: v.videoHeight };
    v.currentTime = 1.5;
    await once("seeked");
    const seekedTo = v.currentTime;
    v.currentTime = 0.2;
    await once("seeked");
    await v.play();
    while (v.currentTime < 0.6) await new Promise((res) => setTimeout(res, 50));
    v.pause();
    const img = new Image();
    const loaded = await new Promise((res) => {
      img.onload = () => res({ ok: true, w: img.naturalWidth, h: img.naturalHeight });
      img.onerror = () => res({ ok: false });
      img.src = "nuvra-media://localhost/thumbs/)" +
                          kKey + R"(.jpg";
    });
    return { meta, seekedTo, played: v.currentTime, img: loaded };)",
                      "main", 60s);
  EXPECT_NEAR(r["meta"]["duration"].get<double>(), 2.0, 0.1) << r;
  EXPECT_EQ(r["meta"]["width"], 320);
  EXPECT_EQ(r["meta"]["height"], 240);
  EXPECT_NEAR(r["seekedTo"].get<double>(), 1.5, 0.05);
  EXPECT_GE(r["played"].get<double>(), 0.6);
  EXPECT_EQ(r["img"]["ok"], true) << r;
  EXPECT_EQ(r["img"]["w"], 128);
  EXPECT_EQ(r["img"]["h"], 96);
}

TEST_F(NativeMediaCacheTest, FetchesSeeRangesAndTheCommonHeaders) {
  Json r = app().eval(R"(
    const base = "nuvra-media://localhost/proxy/)" +
                      kKey + R"(.mp4";
    const part = await fetch(base, { headers: { Range: "bytes=4-11" } });
    const bytes = new Uint8Array(await part.arrayBuffer());
    const missing = await fetch("nuvra-media://localhost/proxy/" + "a".repeat(64) + ".mp4");
    return { part: part.status, range: part.headers.get("Content-Range"), box: String.fromCharCode(...bytes),
             cache: part.headers.get("Cache-Control"), missing: missing.status };)");
  const auto size = fs::file_size(home() / ".cache" / "com.nuvra.shell" / "editor-media" / "proxy" / (kKey + ".mp4"));
  EXPECT_EQ(r["part"], 206);
  EXPECT_EQ(r["range"], "bytes 4-11/" + std::to_string(size));
  EXPECT_EQ(r["box"], "ftypisom");
  EXPECT_EQ(r["cache"], "no-cache");
  EXPECT_EQ(r["missing"], 404);
}

// What a cache file may have turned into is not found, at once, over the
// loopback server too, whose loop is the window's: the page goes on
// answering, and nothing outside the cache is served.
TEST_F(NativeMediaCacheTest, ASwappedCacheFileIsNotFoundAndTheWindowGoesOn) {
  const fs::path proxy = home() / ".cache" / "com.nuvra.shell" / "editor-media" / "proxy" / (kKey + ".mp4");
  write_file(home() / "outside.mp4", "outside bytes");
  for (auto how : kSwaps) {
    SCOPED_TRACE(swap_name(how));
    swap_file(proxy, how, home() / "outside.mp4");
    // The loopback URL a <video> is given; the element's own requests meet
    // the swapped file first.
    Json r = app().js(R"(
      const v = document.getElementById("clip");
      v.src = "nuvra-media://localhost/proxy/)" +
                          kKey + R"(.mp4";
      const fetched = (await fetch("nuvra-media://localhost/proxy/)" +
                          kKey + R"(.mp4")).status;
      return { fetched, mapped: v.getAttribute("src") };)",
                      "main", 30s);
    std::string out;
    if (r.contains("ok")) {
      EXPECT_EQ(r["ok"]["fetched"], 404);
      out = run_to_end({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "20", "--noproxy", "*",
                        r["ok"]["mapped"].get<std::string>()},
                       session_->env(), home(), 30s)
                .out;
    }
    if (how == Swap::fifo) release_fifo(proxy);  // only a faulty open waits there
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(out, "404");
    EXPECT_EQ(app().eval("return 1 + 1;", "main", 10s), 2);
  }
}

}  // namespace
}  // namespace nuvra::test
