// The bridge in the real webview (WebKitGTK under Xvfb, the e2e build of the
// program): the round trip of a small command, 16 MiB of raw bytes each way
// next to a plain fetch of the same bytes from a loopback HTTP server in the
// same page, the start-up time to a visible window and the resident memory
// when idle, and start-up and memory beside a bare WebKitGTK page (bare_page).
// Skips when the desktop build or Xvfb is missing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#ifdef NUVRA_BARE_PAGE
#include <X11/Xlib.h>
#endif

#include "runtime/child_process.h"
#include "support/desktop_session.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using nuvra::test::DesktopApp;
using nuvra::test::DesktopSession;
using nuvra::test::Json;
using nuvra::test::TempDir;
using namespace std::chrono_literals;

constexpr std::size_t kBig = 16u * 1024 * 1024;

// The plain HTTP peer of the comparison: GET /bytes answers kBig bytes,
// POST /sink reads the body; both allow the page's origin (CORS).
class LoopbackHttp {
 public:
  LoopbackHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    body_.assign(kBig, 'x');
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::thread([this, c] { connection(c); }).detach();
    }
  }
  void send_all(int c, const char* p, std::size_t n) {
    while (n) {
      auto w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      p += w;
      n -= std::size_t(w);
    }
  }
  void connection(int c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      auto head_end = buf.find("\r\n\r\n");
      while (head_end == std::string::npos) {
        auto n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, std::size_t(n));
        head_end = buf.find("\r\n\r\n");
      }
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      std::size_t length = 0;
      std::istringstream lines(head);
      std::string line, method, path;
      std::getline(lines, line);
      std::istringstream(line) >> method >> path;
      while (std::getline(lines, line)) {
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) length = std::stoull(line.substr(15));
      }
      while (buf.size() < length) {
        auto n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return (void)::close(c);
        buf.append(chunk, std::size_t(n));
      }
      buf.erase(0, length);
      std::string cors =
          "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\nAccess-Control-Allow-Methods: GET, "
          "POST\r\n";
      if (method == "GET") {
        std::string h = "HTTP/1.1 200 OK\r\n" + cors +
                        "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\n\r\n";
        send_all(c, h.data(), h.size());
        send_all(c, body_.data(), body_.size());
      } else {
        std::string b = method == "POST" ? "{\"size\":" + std::to_string(length) + "}" : "";
        std::string h = std::string(method == "OPTIONS" ? "HTTP/1.1 204 No Content\r\n" : "HTTP/1.1 200 OK\r\n") +
                        cors + "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
        send_all(c, h.data(), h.size());
      }
    }
  }
  int fd_ = -1, port_ = 0;
  std::string body_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::string kProgram = std::string(NUVRA_BINARY_DIR) + "/nuvra-desktop-e2e";
const std::string kUiProgram = std::string(NUVRA_BINARY_DIR) + "/nuvra-desktop-e2e-ui";

bool desktop_available() { return ::access(kProgram.c_str(), X_OK) == 0 && ::access("/usr/bin/Xvfb", X_OK) == 0; }

// One desktop, one program and one HTTP peer for the bridge benchmarks.
struct Rig {
  Rig() {
    http = std::make_unique<LoopbackHttp>();
    session = std::make_unique<DesktopSession>(DesktopSession::Options{.window_manager = false});
    home = std::make_unique<TempDir>("nuvra-bench-home");
    app = std::make_unique<DesktopApp>(
        *session, DesktopApp::Options{
                      .program = kProgram, .env = {{"NUVRA_E2E_CONNECT_SRC", http->origin()}}, .home = home->path()});
    // The page made ready: 16 MiB of bytes to send, a loader that waits.
    app->js(R"(
      const until = Date.now() + 20000;
      while (!(window.__e2e && window.__e2e.loaded) && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      const big = new Uint8Array(16 * 1024 * 1024);
      for (let i = 0; i < big.length; i++) big[i] = i & 255;
      window.__big = big;
      return true;)");
  }
  // Runs a timed loop in the page: the seconds per repetition.
  double page_seconds(const std::string& body, int reps) {
    Json r = app->js("const reps = " + std::to_string(reps) + "; const t0 = performance.now();" +
                         "for (let i = 0; i < reps; i++) {" + body + "} return (performance.now() - t0) / 1000 / reps;",
                     "main", 300s);
    if (!r.contains("ok") || !r["ok"].is_number()) {
      std::fprintf(stderr, "webview_bench: %s\n", r.dump().c_str());
      return -1;
    }
    return r["ok"].get<double>();
  }
  std::unique_ptr<LoopbackHttp> http;
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<TempDir> home;
  std::unique_ptr<DesktopApp> app;
};

Rig& rig() {
  static Rig r;
  return r;
}

void run_page_loop(benchmark::State& state, const std::string& body, int reps, std::size_t bytes) {
  if (!desktop_available()) return state.SkipWithError("no desktop build or no Xvfb");
  for (auto _ : state) {
    double s = rig().page_seconds(body, reps);
    if (s < 0) return state.SkipWithError("the page's loop failed");
    state.SetIterationTime(s);
  }
  if (bytes) state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void BM_SmallCommandRoundTrip(benchmark::State& state) {
  run_page_loop(state, "await __NUVRA__.invoke('plugin:app|version');", 200, 0);
}
void BM_BridgeRawUpload16MiB(benchmark::State& state) {
  run_page_loop(state, "await __NUVRA__.invoke('e2e_sink', window.__big);", 4, kBig);
}
void BM_FetchUpload16MiB(benchmark::State& state) {
  run_page_loop(state,
                "await (await fetch('" + rig().http->origin() +
                    "/sink', { method: 'POST', body: window.__big, headers: { 'Content-Type': "
                    "'application/octet-stream' } })).text();",
                4, kBig);
}
void BM_BridgeRawDownload16MiB(benchmark::State& state) {
  run_page_loop(state,
                "if ((await __NUVRA__.invoke('e2e_bytes', { size: 16777216 })).byteLength !== 16777216) throw 'short';",
                4, kBig);
}
void BM_FetchDownload16MiB(benchmark::State& state) {
  run_page_loop(state,
                "if ((await (await fetch('" + rig().http->origin() +
                    "/bytes')).arrayBuffer()).byteLength !== 16777216) throw 'short';",
                4, kBig);
}

// "Rss" or "Pss" (shared pages divided among their users) of one process.
long memory_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// The program and the webview processes it started.
long tree_kib(int root, const std::string& field) {
  std::map<int, int> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char st;
    int ppid;
    rest >> st >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  long total = 0;
  for (const auto& [pid, pp] : parent) {
    for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += memory_kib(pid, field);
        break;
      }
    }
  }
  return total;
}

// Start-up to a visible window (the default interface shows itself through
// app_ready), then the resident memory after five idle seconds.
void BM_StartupToVisibleWindow(benchmark::State& state) {
  if (!desktop_available()) return state.SkipWithError("no desktop build or no Xvfb");
  DesktopSession session(DesktopSession::Options{.window_manager = false});
  long rss_ui = 0, pss_ui = 0, pss_all = 0;
  for (auto _ : state) {
    TempDir home("nuvra-bench-start");
    auto t0 = std::chrono::steady_clock::now();
    DesktopApp app(session, {.program = kUiProgram, .home = home.path()});
    for (;;) {
      auto st = app.request({{"state", "main"}});
      if (st["ok"]["visible"] == true) break;
      if (std::chrono::steady_clock::now() - t0 > 20s) return state.SkipWithError("never visible");
      std::this_thread::sleep_for(5ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    std::this_thread::sleep_for(5s);
    rss_ui = memory_kib(app.pid(), "Rss");
    pss_ui = memory_kib(app.pid(), "Pss");
    pss_all = tree_kib(app.pid(), "Pss");
    app.quit();
    state.ResumeTiming();
  }
  state.counters["idle_rss_program_MiB"] = double(rss_ui) / 1024;
  state.counters["idle_pss_program_MiB"] = double(pss_ui) / 1024;
  state.counters["idle_pss_with_webview_MiB"] = double(pss_all) / 1024;
}

#ifdef NUVRA_BARE_PAGE
// Sees top-level windows map on the X server, so the program and the bare
// page are timed by the same outside observer.
class MapWatch {
 public:
  explicit MapWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    // A window gone before it is looked at is no error here.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
    XSync(d_, False);
  }
  ~MapWatch() {
    if (d_) XCloseDisplay(d_);
  }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;
  bool ok() const { return d_ != nullptr; }
  // Forgets maps seen so far (windows of an earlier launch).
  void drain() {
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
    }
  }
  // When the next managed (not override-redirect) window mapped.
  std::optional<std::chrono::steady_clock::time_point> next_map(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != MapNotify || e.xmap.override_redirect) continue;
        auto at = std::chrono::steady_clock::now();
        // Only the main window counts, not a small helper window.
        XWindowAttributes a{};
        if (XGetWindowAttributes(d_, e.xmap.window, &a) && a.width >= 400) return at;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, int(std::min<long>(left.count(), 100)));
    }
  }

 private:
  Display* d_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Launch to mapped window for the program (default interface) and for a bare
// WebKitGTK page that shows itself when its load finishes, launched in turn
// (the order swapped every round) so a loaded machine weighs on both alike.
// Each launch gets a fresh home. PSS of the whole process tree is taken
// after a few idle seconds on the last launches.
void BM_StartupAgainstBarePage(benchmark::State& state) {
  if (!desktop_available() || ::access(kUiProgram.c_str(), X_OK) != 0 || ::access(NUVRA_BARE_PAGE, X_OK) != 0)
    return state.SkipWithError("no desktop build, bare page or Xvfb");
  constexpr int kLaunches = 19, kMemoryLaunches = 3;
  DesktopSession session(DesktopSession::Options{.window_manager = false});
  MapWatch watch(session.display());
  if (!watch.ok()) return state.SkipWithError("cannot open the X display");
  TempDir pages("nuvra-bench-bare");
  auto page = pages.path() / "index.html";
  std::ofstream(page) << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
                         "<body style=\"background:#09090d;color:#eee\"><h1>Bare page</h1></body></html>\n";

  std::vector<double> ours, bare, ratios;
  std::vector<double> pss_ours, pss_bare;
  bool failed = false;
  // One launch of each; measure memory when asked. false: no window.
  auto launch_ours = [&](bool memory) {
    TempDir home("nuvra-bench-start");
    watch.drain();
    auto t0 = std::chrono::steady_clock::now();
    DesktopApp app(session, {.program = kUiProgram, .home = home.path(), .wait_ready = false});
    auto mapped = watch.next_map(30s);
    if (!mapped) return false;
    ours.push_back(std::chrono::duration<double, std::milli>(*mapped - t0).count());
    if (memory) {
      std::this_thread::sleep_for(5s);
      pss_ours.push_back(double(tree_kib(app.pid(), "Pss")) / 1024);
    }
    app.quit();
    return true;
  };
  auto launch_bare = [&](bool memory) {
    TempDir home("nuvra-bench-start");
    nuvra::test::Env env = session.env();
    for (auto& [k, v] : nuvra::test::home_env(home.path())) env[k] = v;
    std::vector<std::string> envv;
    for (auto& [k, v] : env) envv.push_back(k + "=" + v);
    watch.drain();
    auto t0 = std::chrono::steady_clock::now();
    auto child = nuvra::rt::Child::spawn({.program = NUVRA_BARE_PAGE,
                                          .args = {page.string()},
                                          .env = envv,
                                          .cwd = home.path().string(),
                                          .out = nuvra::rt::Stdio::Null,
                                          .err = nuvra::rt::Stdio::Null});
    if (!child) return false;
    auto mapped = watch.next_map(30s);
    if (!mapped) return false;
    bare.push_back(std::chrono::duration<double, std::milli>(*mapped - t0).count());
    if (memory) {
      std::this_thread::sleep_for(5s);
      pss_bare.push_back(double(tree_kib(child->pid(), "Pss")) / 1024);
    }
    child->signal_group(SIGTERM);
    if (!child->wait_for(10s)) child->kill_and_reap();
    return true;
  };

  for (auto _ : state) {
    // A launch of each first, uncounted, so both start from a warm disk cache.
    if (!launch_ours(false) || !launch_bare(false)) {
      failed = true;
      break;
    }
    ours.clear();
    bare.clear();
    for (int i = 0; i < kLaunches && !failed; ++i) {
      bool memory = i >= kLaunches - kMemoryLaunches;
      bool ok = i % 2 ? (launch_bare(memory) && launch_ours(memory)) : (launch_ours(memory) && launch_bare(memory));
      if (!ok)
        failed = true;
      else
        ratios.push_back(ours.back() / bare.back());
    }
    if (failed) break;
    state.SetIterationTime((median(ours) + median(bare)) / 1000);
  }
  if (failed) return state.SkipWithError("a window never mapped");
  state.counters["program_median_ms"] = median(ours);
  state.counters["bare_median_ms"] = median(bare);
  state.counters["ratio_of_medians"] = median(ours) / median(bare);
  state.counters["median_paired_ratio"] = median(ratios);
  // The quickest launch of each: the least disturbed by the machine's load.
  state.counters["program_min_ms"] = *std::min_element(ours.begin(), ours.end());
  state.counters["bare_min_ms"] = *std::min_element(bare.begin(), bare.end());
  state.counters["ratio_of_minimums"] = state.counters["program_min_ms"] / state.counters["bare_min_ms"];
  if (std::getenv("NUVRA_BENCH_VERBOSE")) {
    for (std::size_t i = 0; i < ours.size(); ++i)
      std::fprintf(stderr, "launch %zu: program %.0f ms, bare %.0f ms\n", i, ours[i], bare[i]);
  }
  state.counters["program_pss_MiB"] = median(pss_ours);
  state.counters["bare_pss_MiB"] = median(pss_bare);
  state.counters["pss_ratio"] = median(pss_ours) / median(pss_bare);
}
#endif

// api_request from the page through the real bridge: 2,000 small GET
// requests in turn to a loopback HTTPS server. The page's clock ticks in
// whole milliseconds, so the mean comes from the whole run and the p99 is
// only as fine as a tick.
void BM_ApiRequestFromPage(benchmark::State& state) {
  if (!desktop_available()) return state.SkipWithError("no desktop build or no Xvfb");
  nuvra::test::HttpsServer server;
  server.on("/small", nuvra::test::Reply::text("{\"ok\":true}", "application/json"));
  DesktopSession session(DesktopSession::Options{.window_manager = false});
  TempDir home("nuvra-bench-api");
  nuvra::test::Env env;
  for (auto& [k, v] : nuvra::test::trust_test_ca_env()) env[k] = v;
  DesktopApp app(session, {.program = kProgram, .env = env, .home = home.path()});
  const std::string url = server.url("/small");
  Json setup =
      app.js("await __NUVRA__.invoke('configure_api_origins', { origins: ['" + server.origin() +
             "'] }); for (let i = 0; i < 50; i++) await __NUVRA__.invoke('api_request', { method: 'GET', url: '" + url +
             "' }); return true;");
  if (!setup.contains("ok")) {
    std::fprintf(stderr, "webview_bench: %s\n", setup.dump().c_str());
    return state.SkipWithError("api_request failed in the page");
  }
  for (auto _ : state) {
    Json r = app.js(
        "const t = []; const start = performance.now(); for (let i = 0; i < 2000; i++) { const t0 = performance.now();"
        " const a = await __NUVRA__.invoke('api_request', { method: 'GET', url: '" +
            url +
            "' }); t.push(performance.now() - t0); if (a.status !== 200) throw 'status ' + a.status; }"
            " const total = performance.now() - start; t.sort((a, b) => a - b); return [t[1000], t[1980], total];",
        "main", 300s);
    if (!r.contains("ok")) {
      std::fprintf(stderr, "webview_bench: %s\n", r.dump().c_str());
      return state.SkipWithError("api_request failed in the page");
    }
    state.counters["mean_us"] = r["ok"][2].get<double>() * 1000 / 2000;
    state.counters["p99_ms_whole_ticks"] = r["ok"][1].get<double>();
    state.SetIterationTime(r["ok"][2].get<double>() / 1000);
  }
}

BENCHMARK(BM_SmallCommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);
BENCHMARK(BM_BridgeRawUpload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchUpload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BridgeRawDownload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchDownload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_StartupToVisibleWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApiRequestFromPage)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1);
#ifdef NUVRA_BARE_PAGE
BENCHMARK(BM_StartupAgainstBarePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
