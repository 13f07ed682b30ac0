// The media scheme in the real webview: fetches and byte ranges go over the
// scheme itself, a <video> element plays and seeks through the loopback
// media server, and the policy admits exactly that server for media.
#include "media_fixture.h"

namespace nuvra::test {
namespace {

TEST_F(MediaTest, AVideoPlaysAndSeeksFromTheScheme) {
  // The helper once() rejects on a media error, so a failed load or decode ends the script with
  // its error code instead of waiting out the 60 s limit. Listeners are added in the same task
  // that sets src or currentTime, before the browser can deliver the event.
  Json r = app().eval(R"(
    const v = document.getElementById("clip");
    const once = (name) => new Promise((res, rej) => {
      v.addEventListener(name, res, { once: true });
      v.addEventListener("error", () => rej("media error " + (v.error && v.error.code)), { once: true });
    });
    v.src = "nuvra-media://localhost/clip.mp4";
    await once("loadedmetadata");
    const meta = { duration: v.duration, width: v.videoWidth, height: v.videoHeight };
    v.currentTime = 2.5;
    await once("seeked");
    const seekedTo = v.currentTime;
    await v.play();
    while (v.currentTime < 3.0) await new Promise((res) => setTimeout(res, 50));
    v.pause();
    return { meta, seekedTo, played: v.currentTime, src: v.src, currentSrc: v.currentSrc, attr: v.getAttribute("src") };)",
                      "main", 60s);
  EXPECT_NEAR(r["meta"]["duration"].get<double>(), 4.0, 0.1);
  EXPECT_EQ(r["meta"]["width"], 320);
  EXPECT_EQ(r["meta"]["height"], 240);
  // A frame at 25 fps lasts 0.04 s, so the tolerance is just over one frame.
  EXPECT_NEAR(r["seekedTo"].get<double>(), 2.5, 0.05);
  EXPECT_GE(r["played"].get<double>(), 3.0);
  EXPECT_EQ(r["src"], "nuvra-media://localhost/clip.mp4") << "the page keeps reading its own URL";
  EXPECT_EQ(r["currentSrc"], "nuvra-media://localhost/clip.mp4");
  // Unlike the two properties above, getAttribute shows the rewritten loopback address, which
  // proves that the element was sent to the HTTP server.
  EXPECT_EQ(r["attr"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u) << r["attr"];
}

// Covers a whole file, a slice and a missing name with fetch, where the page can read status and
// headers directly.
TEST_F(MediaTest, FetchesAndRangesUseTheSchemeItself) {
  Json r = app().eval(R"(
    const whole = await fetch("nuvra-media://localhost/clip.mp4");
    const part = await fetch("nuvra-media://localhost/clip.mp4", { headers: { Range: "bytes=4-11" } });
    const missing = await fetch("nuvra-media://localhost/none.mp4");
    const bytes = new Uint8Array(await part.arrayBuffer());
    return { whole: whole.status, size: (await whole.arrayBuffer()).byteLength, part: part.status,
             range: part.headers.get("Content-Range"), box: String.fromCharCode(...bytes), missing: missing.status };)");
  EXPECT_EQ(r["whole"], 200);
  EXPECT_EQ(r["size"], std::filesystem::file_size(media_->path() / "clip.mp4"));
  EXPECT_EQ(r["part"], 206);
  // Both ends are inclusive, so 4-11 is eight bytes; the total after the slash is the full file
  // size, not the slice length.
  EXPECT_EQ(r["range"], "bytes 4-11/" + std::to_string(std::filesystem::file_size(media_->path() / "clip.mp4")));
  // An MP4 file starts with a four-byte box size, so bytes 4-11 hold the box type "ftyp" and the
  // major brand "isom". An offset wrong by one byte would change this text.
  EXPECT_EQ(r["box"], "ftypisom");
  EXPECT_EQ(r["missing"], 404);
}

TEST_F(MediaTest, ThePolicyAdmitsTheMediaServerForMediaOnly) {
  Json r = app().eval(R"(
    const res = await fetch("/index.html");
    const v = document.getElementById("clip");
    v.src = "nuvra-media://localhost/clip.mp4";
    return { policy: res.headers.get("Content-Security-Policy"), mapped: v.getAttribute("src") };)");
  std::string mapped = r["mapped"];
  std::string origin = mapped.substr(0, mapped.find('/', std::string("http://").size()));
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << mapped;
  std::string policy = r["policy"];
  // Returns the directive from its name up to the next semicolon, or to the end of the policy when
  // it is the last one. An absent directive gives an empty string, which fails the media-src check
  // but passes the loop below.
  auto directive = [&](const std::string& name) {
    auto at = policy.find(name + " ");
    return at == std::string::npos ? std::string() : policy.substr(at, policy.find(';', at) - at);
  };
  EXPECT_NE(directive("media-src").find(" " + origin), std::string::npos) << policy;
  // Looks for the bare host, so a loopback source on a different port fails too. default-src is in
  // the list because the browser falls back to it when one of the others is absent.
  for (const char* other : {"connect-src", "img-src", "script-src", "default-src", "font-src"}) {
    EXPECT_EQ(directive(other).find("127.0.0.1"), std::string::npos) << other;
  }
}

// Without the stand-in the native media service answers: a file missing from
// its cache is a 404 with the scheme's common headers, also through the
// loopback server, and a path without the server's secret reaches nothing.
TEST_F(DesktopTest, TheMediaSchemeAnswersNotFoundForAFileMissingFromTheCache) {
  start();
  ASSERT_TRUE(eventually("window.__e2e && window.__e2e.loaded"));
  // The catch turns a rejected fetch into the value "failed", so the status comparison reports it
  // instead of the script aborting.
  Json r = app().eval(R"(
    let fetched;
    try { fetched = (await fetch("nuvra-media://localhost/proxy/" + "a".repeat(64) + ".mp4")).status; }
    catch (e) { fetched = "failed"; }
    const v = document.getElementById("clip");
    v.src = "nuvra-media://localhost/proxy/" + "a".repeat(64) + ".mp4";
    return { fetched, mapped: v.getAttribute("src") };)");
  EXPECT_EQ(r["fetched"], 404);
  std::string mapped = r["mapped"];
  auto host_end = mapped.find('/', std::string("http://").size());
  std::string hostport = mapped.substr(std::string("http://").size(), host_end - std::string("http://").size());
  // With -i curl prints the headers before the body, so the output must begin with the status
  // line. --noproxy keeps a proxy set in the environment from answering instead.
  auto res = run_to_end({"curl", "-s", "-i", "--noproxy", "*", mapped}, session_->env(), home(), 10s);
  EXPECT_EQ(res.out.rfind("HTTP/1.1 404", 0), 0u) << res.out;
  EXPECT_NE(res.out.find("Access-Control-Allow-Origin: *"), std::string::npos) << res.out;
  // The same path without the secret reaches nothing.
  auto no_secret = run_to_end({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                               "http://" + hostport + "/nuvra-media/proxy/x.mp4"},
                              session_->env(), home(), 10s);
  // The body goes to /dev/null, so the output is only the code printed by -w.
  EXPECT_EQ(no_secret.out, "404");
}

}  // namespace
}  // namespace nuvra::test
