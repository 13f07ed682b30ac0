// native_media_request through nuvra-headless: a clip made with lavfi, served
// by the loopback HTTPS server, analysed and transcoded by the real FFmpeg of
// a stand-in renderer runtime. Steps that must be caught in the middle are
// held by a gate in front of the real tool (a small script that waits for a
// file to disappear before it runs FFmpeg or ffprobe).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/headless_host.h"
#include "support/https_server.h"
#include "support/lavfi_media.h"
#include "support/render_runtime.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace nuvra::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUpdate = "native-media:update";

// A 2 s 320x240 clip with a tone, made once per test binary.
const std::string& clip_bytes() {
  static const std::string bytes = [] {
    TempDir dir("nuvra-clip");
    return read_file(make_test_video(dir / "clip.mp4", 2, true));
  }();
  return bytes;
}

void write_script(const fs::path& p, const std::string& text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The stand-in renderer runtime. With `gated`, its ffmpeg and ffprobe are
// scripts that log each start and wait while a hold file of their kind
// exists ("hold-probe", "hold-analysis", "hold-proxy") before they run the
// real tool.
class Runtime {
 public:
  explicit Runtime(bool gated) {
    if (!gated) {
      make_render_runtime(dir_.path());
      return;
    }
    const std::string g = gates().string();
    fs::create_directories(gates());
    // The kind is read from the arguments: the proxy encodes H.264.
    write_script(dir_ / "ffmpeg-gate",
                 "#!/bin/sh\n"
                 // The encoder probe's listings and test encodes pass ungated and uncounted.
                 "case \"$*\" in *-version*|*-encoders*|*lavfi*) exec " +
                     std::string(kSystemFfmpeg) +
                     " \"$@\" ;; esac\n"
                     "kind=analysis\n"
                     "case \"$*\" in *libx264*|*h264_*) kind=proxy ;; esac\n"
                     "echo $kind >> " +
                     g +
                     "/started\n"
                     "while [ -e " +
                     g +
                     "/hold-$kind ]; do sleep 0.01; done\n"
                     "exec " +
                     std::string(kSystemFfmpeg) + " \"$@\"\n");
    write_script(dir_ / "ffprobe-gate",
                 "#!/bin/sh\n"
                 "echo probe >> " +
                     g +
                     "/started\n"
                     "while [ -e " +
                     g +
                     "/hold-probe ]; do sleep 0.01; done\n"
                     "exec " +
                     std::string(kSystemFfprobe) + " \"$@\"\n");
    make_render_runtime(dir_.path(), dir_ / "ffmpeg-gate", dir_ / "ffprobe-gate");
  }
  fs::path resources() const { return dir_.path(); }
  fs::path gates() const { return dir_ / "gates"; }
  void hold(const std::string& kind) { write_file(gates() / ("hold-" + kind), ""); }
  void release(const std::string& kind) { fs::remove(gates() / ("hold-" + kind)); }
  // How many times a gated tool of that kind started.
  int started(const std::string& kind) const {
    std::ifstream in(gates() / "started");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line == kind;
    return n;
  }

 private:
  TempDir dir_{"nuvra-resources"};
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::string state_of(const Json& step) { return step.value("state", ""); }

class NativeMediaRequest : public ::testing::Test {
 protected:
  void start(bool gated) {
    runtime = std::make_unique<Runtime>(gated);
    HeadlessHost::Options o;
    o.env = trust_test_ca_env();
    o.env["NUVRA_RESOURCES_DIR"] = runtime->resources().string();
    host = std::make_unique<HeadlessHost>(o);
    ASSERT_EQ(host->call("configure_api_origins", {{"origins", {server.origin()}}})["ok"], nullptr);
    ASSERT_FALSE(clip_bytes().empty()) << "ffmpeg could not make the clip";
  }

  void serve_clip(const std::string& path) {
    Reply r = Reply::text(clip_bytes(), "video/mp4");
    server.on(path, r);
  }

  Json request(const std::string& url, bool proxy) {
    Json r = host->call("native_media_request", {{"url", url}, {"proxy", proxy}}, 30s);
    EXPECT_TRUE(r.contains("ok")) << r.dump();
    return r.value("ok", Json());
  }

  // Every update of the key, in the order the host wrote them.
  std::vector<Json> updates(const std::string& key) const {
    std::vector<Json> out;
    for (const auto& l : host->lines()) {
      if (l.value("event", "") == kUpdate && l["payload"].value("key", "") == key) out.push_back(l["payload"]);
    }
    return out;
  }

  // The last update of the key once its task has ended: the overview agrees
  // with it and nothing is queued or running.
  Json settled(const std::string& key) {
    Json last;
    bool ok = eventually([&] {
      auto u = updates(key);
      if (u.empty()) return false;
      last = u.back();
      for (const char* step : {"analysis", "proxy"}) {
        const std::string s = state_of(last[step]);
        if (s == "queued" || s == "running") return false;
      }
      return asset(key) == last;
    });
    EXPECT_TRUE(ok) << "the task of " << key << " did not end; last update " << last.dump();
    return last;
  }

  Json asset(const std::string& key) {
    Json o = host->call("native_media_overview");
    for (const auto& a : o["ok"]["assets"]) {
      if (a["key"] == key) return a;
    }
    return Json();
  }

  fs::path work_dir() const { return host->cache_dir() / "editor-media" / "work"; }
  bool work_empty() const { return !fs::exists(work_dir()) || fs::is_empty(work_dir()); }

  HttpsServer server;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<HeadlessHost> host;
};

// The (analysis, proxy) state pairs of a run from request to ready, repeats
// dropped, must follow this order.
const std::vector<std::pair<std::string, std::string>> kReadyOrder = {
    {"queued", "queued"}, {"running", "queued"}, {"ready", "queued"}, {"ready", "running"}, {"ready", "ready"}};

TEST_F(NativeMediaRequest, RemoteClipGoesToReadyAndIsServed) {
  start(false);
  serve_clip("/media/clip.mp4");
  const std::string url = server.url("/media/clip.mp4?sig=1");
  Json first = request(url, true);
  const std::string key = first["key"];
  EXPECT_EQ(state_of(first["analysis"]), "queued");
  EXPECT_EQ(state_of(first["proxy"]), "queued");
  EXPECT_EQ(first["source"], server.url("/media/clip.mp4"));

  Json last = settled(key);
  EXPECT_EQ(state_of(last["analysis"]), "ready") << last.dump();
  EXPECT_EQ(state_of(last["proxy"]), "ready") << last.dump();
  EXPECT_EQ(last["proxyPath"], "proxy/" + key + ".mp4");
  EXPECT_EQ(last["encoder"], "libx264");
  EXPECT_EQ(last["meta"]["hasVideo"], true);
  EXPECT_EQ(last["meta"]["width"], 320);
  EXPECT_EQ(last["meta"]["sprite"]["path"], "thumbs/" + key + ".jpg");

  // Updates in order; progress never goes back within a step.
  std::size_t at = 0;
  double progress[2] = {0, 0};
  auto all = updates(key);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(state_of(all.front()["analysis"]), "queued") << "the request's update comes first";
  for (const auto& u : all) {
    std::pair<std::string, std::string> p{state_of(u["analysis"]), state_of(u["proxy"])};
    while (at < kReadyOrder.size() && kReadyOrder[at] != p) ++at;
    ASSERT_LT(at, kReadyOrder.size()) << "out of order: " << u.dump();
    for (int i = 0; i < 2; ++i) {
      const Json& step = u[i == 0 ? "analysis" : "proxy"];
      if (state_of(step) != "running") continue;
      EXPECT_GE(step["progress"].get<double>(), progress[i]) << u.dump();
      progress[i] = step["progress"].get<double>();
    }
  }
  EXPECT_EQ(server.count("/media/clip.mp4"), 1u) << "one download serves both passes";
  EXPECT_TRUE(eventually([&] { return work_empty(); })) << "the task removes its work files";

  // The scheme serves the sprite and the proxy, the command the peaks.
  auto sprite = host->scheme_request("nuvra-media", "GET", "nuvra-media://localhost/thumbs/" + key + ".jpg");
  EXPECT_EQ(sprite.status, 200);
  EXPECT_EQ(sprite.body.substr(0, 2), std::string("\xFF\xD8"));
  auto proxy = host->scheme_request("nuvra-media", "GET", "nuvra-media://localhost/proxy/" + key + ".mp4",
                                    {{"Range", "bytes=0-99"}});
  EXPECT_EQ(proxy.status, 206);
  EXPECT_EQ(proxy.body.size(), 100u);
  Json peaks = host->call("native_media_peaks", {{"key", key}});
  ASSERT_TRUE(peaks.contains("bytes")) << peaks.dump();

  // Asked again: ready from the table, no task, no event.
  const std::size_t events = updates(key).size();
  Json again = request(url, true);
  EXPECT_EQ(state_of(again["analysis"]), "ready");
  EXPECT_EQ(state_of(again["proxy"]), "ready");
  EXPECT_EQ(updates(key).size(), events);
}

TEST_F(NativeMediaRequest, DownloadFailuresFailBothSteps) {
  start(false);
  server.on("/gone.mp4", Reply::status_only(404));
  server.on("/page.mp4", Reply::text("<html></html>", "text/html; charset=utf-8"));
  Reply cut = Reply::text(clip_bytes().substr(0, 1000), "video/mp4");
  cut.declared_length = clip_bytes().size();
  server.on("/cut.mp4", cut);
  struct Case {
    std::string path;
    bool proxy;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/gone.mp4", true, "download failed: HTTP 404"},
      {"/page.mp4", false, "download failed: unexpected content type"},
      {"/cut.mp4", true, "download interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string key = request(server.url(c.path), c.proxy)["key"];
    Json last = settled(key);
    EXPECT_EQ(last["analysis"], Json({{"state", "failed"}, {"error", c.error}}));
    // Without a complete download the proxy fails too, wanted or not.
    EXPECT_EQ(last["proxy"], Json({{"state", "failed"}, {"error", c.error}}));
  }
  EXPECT_TRUE(eventually([&] { return work_empty(); })) << "no part file is left";
}

TEST_F(NativeMediaRequest, FailureAfterACompleteDownloadLeavesTheProxyToItsOwnPass) {
  start(false);
  server.on("/noise.mp4", Reply::text(std::string(20000, '\x5a'), "video/mp4"));
  const std::string key = request(server.url("/noise.mp4"), true)["key"];
  Json last = settled(key);
  ASSERT_EQ(state_of(last["analysis"]), "failed") << last.dump();
  // The proxy pass still ran on the downloaded file and failed on its own.
  ASSERT_EQ(state_of(last["proxy"]), "failed") << last.dump();
  EXPECT_EQ(last["proxy"]["error"], last["analysis"]["error"]);
  EXPECT_EQ(server.count("/noise.mp4"), 1u);

  // Without the proxy wanted, only the analysis fails.
  server.on("/noise2.mp4", Reply::text(std::string(20000, '\x5a'), "video/mp4"));
  const std::string other = request(server.url("/noise2.mp4"), false)["key"];
  Json solo = settled(other);
  EXPECT_EQ(state_of(solo["analysis"]), "failed");
  EXPECT_NE(solo["analysis"].value("error", ""), "");
  EXPECT_EQ(state_of(solo["proxy"]), "idle");
}

TEST_F(NativeMediaRequest, CancelDuringTheDownloadLeavesBothIdleAndNoPartFile) {
  start(false);
  Reply slow;
  slow.framing = Reply::Framing::Chunked;
  slow.headers = {{"content-type", "video/mp4"}};
  for (int i = 0; i < 400; ++i) slow.pieces.push_back(std::string(4096, 'x'));
  slow.pause = 50ms;
  server.on("/slow.mp4", slow);
  const std::string url = server.url("/slow.mp4");
  const std::string key = request(url, true)["key"];
  ASSERT_TRUE(server.wait_for_requests("/slow.mp4", 1));
  ASSERT_TRUE(eventually([&] { return fs::exists(work_dir() / (key + ".src.part")); }));
  EXPECT_EQ(host->call("native_media_cancel", {{"url", url}})["ok"], nullptr);
  Json last = settled(key);
  EXPECT_EQ(state_of(last["analysis"]), "idle");
  EXPECT_EQ(state_of(last["proxy"]), "idle");
  EXPECT_TRUE(eventually([&] { return work_empty(); }));
}

// Common containers beyond MP4 and WebM, made here by FFmpeg: each is probed,
// analysed and, holding video, proxied. A playlist naming a local file is
// still refused.
TEST_F(NativeMediaRequest, CommonContainersArePrepared) {
  start(false);
  TempDir made("nuvra-containers");
  const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1",
                                          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"};
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"};
  struct Case {
    std::string file;
    bool has_video;
    std::vector<std::string> codecs;
  };
  const std::vector<Case> cases = {
      {"tone.aiff", false, {"-c:a", "pcm_s16be"}},
      {"clip.mpg", true, {"-c:v", "mpeg2video", "-c:a", "mp2"}},
      {"clip.vob", true, {"-c:v", "mpeg2video", "-c:a", "ac3", "-f", "vob"}},
      {"clip.wmv", true, {"-c:v", "wmv2", "-c:a", "wmav2"}},
      {"clip.flv", true, {"-c:v", "flv", "-c:a", "libmp3lame", "-ar", "44100"}},
      {"clip.mxf", true, {"-c:v", "mpeg2video", "-c:a", "pcm_s16le"}},
      {"tone.caf", false, {"-c:a", "alac"}},
      {"tone.ac3", false, {"-c:a", "ac3"}},
      {"tone.wma", false, {"-c:a", "wmav2"}},
  };
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.has_video ? video : tone;
    args.insert(args.end(), c.codecs.begin(), c.codecs.end());
    args.push_back((made / c.file).string());
    run_system_ffmpeg(args);
    server.on("/media/" + c.file, Reply::text(read_file(made / c.file), "application/octet-stream"));
    keys.push_back(request(server.url("/media/" + c.file), true)["key"]);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].file);
    Json last = settled(keys[i]);
    ASSERT_EQ(state_of(last["analysis"]), "ready") << last.dump();
    EXPECT_EQ(state_of(last["proxy"]), cases[i].has_video ? "ready" : "skipped") << last.dump();
    EXPECT_EQ(last["meta"]["hasVideo"], cases[i].has_video);
    EXPECT_EQ(last["meta"]["hasAudio"], true);
    EXPECT_NEAR(last["meta"]["duration"].get<double>(), 1.0, 0.2);
    EXPECT_EQ(last["meta"]["sprite"].is_null(), !cases[i].has_video);
    EXPECT_GE(last["meta"]["peaks"]["count"].get<int>(), 90);
    if (cases[i].has_video) {
      EXPECT_EQ(last["meta"]["width"], 320);
    }
  }

  // An HLS playlist, served as one, naming a clip on this machine.
  const fs::path local = made / "clip.mpg";
  server.on("/media/list.m3u8",
            Reply::text("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + local.string() + "\n#EXT-X-ENDLIST\n",
                        "application/vnd.apple.mpegurl"));
  Json list = settled(request(server.url("/media/list.m3u8"), true)["key"]);
  EXPECT_EQ(state_of(list["analysis"]), "failed");
  EXPECT_NE(list["analysis"].value("error", "").find("not on whitelist"), std::string::npos) << list.dump();
  EXPECT_EQ(state_of(list["proxy"]), "failed") << list.dump();
  EXPECT_TRUE(list["meta"].is_null());
}

// Cancel while ffprobe, the analysis FFmpeg or the encode is held at its
// gate: the step goes back to idle and nothing later runs.
TEST_F(NativeMediaRequest, CancelDuringProbeAnalysisAndProxy) {
  start(true);
  struct Case {
    std::string kind;
    int probes, analyses, proxies;  // tool starts expected when the task has ended
    std::string analysis_after;
  };
  const std::vector<Case> cases = {
      {"probe", 1, 0, 0, "idle"},
      {"analysis", 1, 1, 0, "idle"},
      {"proxy", 1, 1, 1, "ready"},
  };
  int probes = 0, analyses = 0, proxies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string path = "/" + c.kind + ".mp4";
    serve_clip(path);
    runtime->hold(c.kind);
    const int before = runtime->started(c.kind);
    const std::string key = request(server.url(path), true)["key"];
    ASSERT_TRUE(eventually([&] { return runtime->started(c.kind) > before; }));
    EXPECT_EQ(host->call("native_media_cancel", {{"url", server.url(path)}})["ok"], nullptr);
    // ffprobe does not watch the flag: the pass sees the cancel when it ends.
    runtime->release(c.kind);
    Json last = settled(key);
    EXPECT_EQ(state_of(last["analysis"]), c.analysis_after) << last.dump();
    EXPECT_EQ(state_of(last["proxy"]), "idle") << last.dump();
    probes += c.probes;
    analyses += c.analyses;
    proxies += c.proxies;
    EXPECT_EQ(runtime->started("probe"), probes);
    EXPECT_EQ(runtime->started("analysis"), analyses);
    EXPECT_EQ(runtime->started("proxy"), proxies);
    EXPECT_TRUE(eventually([&] { return work_empty(); }));
  }
}

TEST_F(NativeMediaRequest, TurningProxiesOffStopsTheRunningEncode) {
  start(true);
  serve_clip("/clip.mp4");
  runtime->hold("proxy");
  const std::string key = request(server.url("/clip.mp4"), true)["key"];
  ASSERT_TRUE(eventually([&] { return runtime->started("proxy") == 1; }));
  Json set = host->call("native_media_settings_set", {{"settings", {{"proxiesEnabled", false}}}});
  ASSERT_TRUE(set.contains("ok")) << set.dump();
  Json last = settled(key);
  runtime->release("proxy");
  EXPECT_EQ(state_of(last["analysis"]), "ready");
  EXPECT_EQ(state_of(last["proxy"]), "idle");
  // With proxies off a request plans no proxy.
  Json again = request(server.url("/clip.mp4"), true);
  EXPECT_EQ(state_of(again["proxy"]), "idle");
}

TEST_F(NativeMediaRequest, RequestAfterACancelIsServed) {
  start(true);
  serve_clip("/clip.mp4");
  const std::string url = server.url("/clip.mp4");
  runtime->hold("analysis");
  const std::string key = request(url, true)["key"];
  ASSERT_TRUE(eventually([&] { return runtime->started("analysis") == 1; }));
  // The cancel and the new request land while the held pass is still
  // running: the ending task must take the request up.
  EXPECT_EQ(host->call("native_media_cancel", {{"url", url}})["ok"], nullptr);
  request(url, true);
  runtime->release("analysis");
  Json last;
  ASSERT_TRUE(eventually([&] {
    last = asset(key);
    return state_of(last["analysis"]) == "ready" && state_of(last["proxy"]) == "ready";
  })) << last.dump();
  // And once the task is over, a cancel and a request start a new one.
  EXPECT_EQ(host->call("native_media_cancel", {{"url", url}})["ok"], nullptr);
  Json after = request(url, true);
  EXPECT_EQ(state_of(after["analysis"]), "ready");
}

// A proxy asked for while an analysis-only task runs is made by that task;
// media without video skips the proxy after one pass.
TEST_F(NativeMediaRequest, RunningTaskPicksUpALaterProxyWish) {
  start(true);
  serve_clip("/clip.mp4");
  TempDir media("nuvra-wav");
  server.on("/tone.wav", Reply::text(read_file(make_test_wav(media / "tone.wav", 16000)), "audio/wav"));
  runtime->hold("analysis");
  const std::string url = server.url("/clip.mp4");
  const std::string key = request(url, false)["key"];
  ASSERT_TRUE(eventually([&] { return runtime->started("analysis") == 1; }));
  Json during = request(url, true);
  EXPECT_EQ(state_of(during["proxy"]), "idle");
  runtime->release("analysis");
  // Between the stored analysis and the task taking up the proxy the entry
  // reads analysis ready, proxy idle, which looks settled: wait for the proxy.
  // The first proxy waits for the encoder probe, which is slow under a sanitizer.
  EXPECT_TRUE(eventually([&] { return state_of(asset(key)["proxy"]) == "ready"; }, 180s)) << asset(key).dump();
  Json last = settled(key);
  EXPECT_EQ(state_of(last["analysis"]), "ready");
  EXPECT_EQ(state_of(last["proxy"]), "ready");
  EXPECT_EQ(runtime->started("probe"), 1) << "one probe per task";

  const std::string tone = request(server.url("/tone.wav"), true)["key"];
  Json audio = settled(tone);
  EXPECT_EQ(state_of(audio["analysis"]), "ready");
  EXPECT_EQ(state_of(audio["proxy"]), "skipped");
  EXPECT_EQ(runtime->started("proxy"), 1) << "no encode for media without video";
}

// FFmpeg children of the host, read from the process table: analyses write
// PCM or the sprite; encodes use an H.264 encoder.
struct Alive {
  int analyses = 0, encodes = 0;
  std::string seen;  // the command lines, for the failure message
};

// A file of /proc read with plain reads: a process that ends meanwhile makes
// the read fail, which a stream would throw for.
std::string proc_text(const fs::path& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

Alive ffmpeg_children(int host_pid) {
  Alive a;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(proc_text(e.path() / "stat"));
    std::string pid, comm, state;
    int ppid = 0;
    stat >> pid >> comm >> state >> ppid;
    if (comm != "(ffmpeg)" || state == "Z") continue;
    // The runner's child, or a child of a child.
    std::istringstream parent_stat(proc_text("/proc/" + std::to_string(ppid) + "/stat"));
    std::string ppid_s, pcomm, pstate;
    int gppid = 0;
    parent_stat >> ppid_s >> pcomm >> pstate >> gppid;
    if (ppid != host_pid && gppid != host_pid) continue;
    std::string args = proc_text(e.path() / "cmdline");
    if (args.empty()) continue;  // exiting: its memory, command line included, is already gone
    std::replace(args.begin(), args.end(), '\0', ' ');
    // The encoder probe's listings and one-frame test encodes are not media work.
    if (args.find(" -f lavfi ") != std::string::npos || args.find(" -encoders") != std::string::npos ||
        args.find(" -version") != std::string::npos) {
      continue;
    }
    a.seen += pid + " " + state + " ppid " + std::to_string(ppid) + ": " + args + "\n";
    if (args.find("libx264") != std::string::npos) {
      ++a.encodes;
    } else {
      ++a.analyses;
    }
  }
  return a;
}

TEST_F(NativeMediaRequest, AdmissionLimitsHoldForTwentyRequests) {
  start(false);
  const int pid = host->pid();
  ASSERT_GT(pid, 0);
  std::vector<std::string> keys;
  std::vector<int> calls;
  for (int i = 0; i < 20; ++i) {
    serve_clip("/clip" + std::to_string(i) + ".mp4");
    calls.push_back(host->start_call("native_media_request",
                                     {{"url", server.url("/clip" + std::to_string(i) + ".mp4")}, {"proxy", true}}));
  }
  std::atomic<bool> done{false};
  Alive most;
  std::thread sampler([&] {
    while (!done) {
      Alive a = ffmpeg_children(pid);
      if (a.analyses > most.analyses || a.encodes > most.encodes) most.seen = a.seen;
      most.analyses = std::max(most.analyses, a.analyses);
      most.encodes = std::max(most.encodes, a.encodes);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int id : calls) {
    Json r = host->wait_answer(id, 30s);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    keys.push_back(r["ok"]["key"]);
  }
  for (const auto& key : keys) {
    Json last = settled(key);
    EXPECT_EQ(state_of(last["analysis"]), "ready") << last.dump();
    EXPECT_EQ(state_of(last["proxy"]), "ready") << last.dump();
  }
  done = true;
  sampler.join();
  EXPECT_LE(most.analyses, 2) << most.seen;
  EXPECT_LE(most.encodes, 1) << most.seen;
  EXPECT_GE(most.analyses + most.encodes, 1) << "the sampler saw no FFmpeg at all";
}

}  // namespace
}  // namespace nuvra::test
