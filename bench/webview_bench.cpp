// The bridge in the real webview (WebKitGTK under Xvfb, the e2e build of the
// program): the round trip of a small command, 16 MiB of raw bytes each way
// next to a plain fetch of the same bytes from a loopback HTTP server in the
// same page, the start-up time to a visible window and the resident memory
// when idle, start-up and memory beside a bare WebKitGTK page (bare_page),
// and the proxy commands beside the webview's own fetch and EventSource on
// one loopback HTTPS server. Skips when the desktop build or Xvfb is missing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#ifdef NUVRA_BARE_PAGE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#include "benchmark_guard.h"
#include "runtime/child_process.h"
#include "support/build_paths.h"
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

const std::string kProgram = std::string(nuvra::test::binary_dir()) + "/nuvra-desktop-e2e";
const std::string kUiProgram = std::string(nuvra::test::binary_dir()) + "/nuvra-desktop-e2e-ui";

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

// The process `root` and every process below it.
std::vector<int> tree_pids(int root) {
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
  std::vector<int> out;
  for (const auto& [pid, pp] : parent) {
    for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

// The program and the webview processes it started.
long tree_kib(int root, const std::string& field) {
  long total = 0;
  for (int pid : tree_pids(root)) total += memory_kib(pid, field);
  return total;
}

// The tree's distinct resident pages (each physical page once, however many
// of its processes map it), from /proc/PID/pagemap. Unlike PSS it does not
// fall when processes outside the tree share the same pages. Needs the page
// frame numbers, which only a privileged reader sees: 0 otherwise.
long tree_distinct_kib(int root) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<std::uint64_t> frames;
  for (int pid : tree_pids(root)) {
    const std::string dir = "/proc/" + std::to_string(pid);
    int fd = ::open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::ifstream smaps(dir + "/smaps");
    std::string line;
    unsigned long lo = 0, hi = 0;
    std::vector<std::uint64_t> entries;
    while (std::getline(smaps, line)) {
      if (line.empty()) continue;
      if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
          line.find(':') > line.find(' ')) {
        std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi);
        continue;
      }
      // Only ranges with resident pages are read: the engine reserves
      // gigabytes of address space that never become resident.
      if (line.rfind("Rss:", 0) != 0 || std::stol(line.substr(4)) == 0) continue;
      const std::size_t n = (hi - lo) / std::size_t(page);
      entries.resize(n);
      const auto got = ::pread(fd, entries.data(), n * 8, off_t(lo / std::size_t(page) * 8));
      for (std::size_t i = 0; got > 0 && i < std::size_t(got) / 8; ++i) {
        const std::uint64_t e = entries[i];
        if (e >> 63) frames.push_back(e & ((1ull << 55) - 1));
      }
    }
    ::close(fd);
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  // Without the privilege every frame number reads as 0.
  if (frames.size() == 1 && frames[0] == 0) return 0;
  return long(frames.size()) * page / 1024;
}

// With NUVRA_BENCH_SMAPS=DIR, the smaps of every process of the tree go to
// DIR/TAG-PID-NAME.smaps, for a mapping-by-mapping comparison.
void dump_smaps(int root, const std::string& tag) {
  const char* dir = std::getenv("NUVRA_BENCH_SMAPS");
  if (!dir) return;
  for (int pid : tree_pids(root)) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string comm;
    std::getline(std::ifstream(proc + "/comm"), comm);
    std::ifstream in(proc + "/smaps");
    std::ofstream(std::string(dir) + "/" + tag + "-" + std::to_string(pid) + "-" + comm + ".smaps") << in.rdbuf();
  }
}

// Start-up to a visible window (the default interface shows itself through
// app_ready), then the resident memory after five idle seconds.
void BM_StartupToVisibleWindow(benchmark::State& state) {
  if (!desktop_available() || ::access(kUiProgram.c_str(), X_OK) != 0)
    return state.SkipWithError("no desktop build (nuvra-desktop-e2e-ui) or no Xvfb");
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

// WebKit processes outside the tree of `root` (another program's, a test's):
// they share the engine's pages, so every tree's PSS reads lower while they run.
int foreign_webkit_processes(int root) {
  std::map<int, int> parent;
  std::vector<int> webkit;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char st;
    int ppid;
    rest >> st >> ppid;
    const int pid = std::stoi(name);
    parent[pid] = ppid;
    if (s.compare(open + 1, 6, "WebKit") == 0) webkit.push_back(pid);
  }
  int foreign = 0;
  for (int pid : webkit) {
    int p = pid;
    while (p > 1 && p != root) p = parent.count(p) ? parent[p] : 0;
    if (p != root) ++foreign;
  }
  return foreign;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

#ifdef NUVRA_BARE_PAGE
// Sees top-level windows map on the X server, so the program and the bare
// page are timed by the same outside observer, and looks at what they show.
class MapWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Map {
    Clock::time_point at;
    Window window;
  };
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
  std::optional<Map> next_map(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    for (;;) {
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        if (e.type != MapNotify || e.xmap.override_redirect) continue;
        auto at = Clock::now();
        // Only the main window counts, not a small helper window.
        XWindowAttributes a{};
        if (XGetWindowAttributes(d_, e.xmap.window, &a) && a.width >= 400) return Map{at, e.xmap.window};
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, int(std::min<long>(left.count(), 100)));
    }
  }
  // The share of the window's pixels in the pages' background colour
  // (#09090d), read as soon as it mapped: an unpainted window shows what the
  // X server left there (black here), a white one the toolkit's default.
  double background_share(Window w) {
    return share_of(w, 0, 0, 0, 0, [](unsigned long p) { return p == kBg; });
  }
  // When the window first shows something other than its background in its
  // top-left corner (the bare page's heading, the interface's title bar).
  std::optional<Clock::time_point> content_at(Window w, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const auto at = Clock::now();
      if (share_of(w, 0, 0, 400, 120, [](unsigned long p) { return p != kBg; }) > 0.01) return at;
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }

 private:
  static constexpr unsigned long kBg = 0x09090d;
  template <class Pred>
  double share_of(Window w, int x, int y, int width, int height, Pred pred) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return 0;
    if (width == 0) width = a.width, height = a.height;
    XImage* im = XGetImage(d_, w, x, y, unsigned(std::min(width, a.width)), unsigned(std::min(height, a.height)),
                           AllPlanes, ZPixmap);
    if (!im) return 0;
    long hits = 0;
    for (int j = 0; j < im->height; ++j)
      for (int i = 0; i < im->width; ++i) hits += pred(XGetPixel(im, i, j) & 0xffffff) ? 1 : 0;
    const double share = double(hits) / double(std::max(1, im->width * im->height));
    XDestroyImage(im);
    return share;
  }
  Display* d_;
};

// Launch to mapped window for the program (default interface) and for a bare
// WebKitGTK page that shows itself when its load finishes, launched in turn
// (the order swapped every round) so a loaded machine weighs on both alike.
// Each launch gets a fresh home; the GL shader cache, which is the machine's
// and not the home's, is one for all of them, kept warm by the uncounted
// launches as the disk cache is. For each launch also: whether the window's
// first mapped frame shows the pages' background, and when its content first
// shows. PSS of the whole process tree, and its distinct resident pages, are
// taken after a few idle seconds on the last launches.
void BM_StartupAgainstBarePage(benchmark::State& state) {
  if (!desktop_available() || ::access(kUiProgram.c_str(), X_OK) != 0 || ::access(NUVRA_BARE_PAGE, X_OK) != 0)
    return state.SkipWithError("no desktop build, bare page or Xvfb");
  constexpr int kLaunches = 19, kMemoryLaunches = 5;
  DesktopSession session(DesktopSession::Options{.window_manager = false});
  MapWatch watch(session.display());
  if (!watch.ok()) return state.SkipWithError("cannot open the X display");
  TempDir pages("nuvra-bench-bare");
  auto page = pages.path() / "index.html";
  std::ofstream(page) << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
                         "<body style=\"background:#09090d;color:#eee\"><h1>Bare page</h1></body></html>\n";
  const std::string shader_cache = (pages.path() / "shader-cache").string();

  std::vector<double> ours, bare, ratios, content_ours, content_bare, content_ratios;
  std::vector<double> pss_ours, pss_bare, distinct_ours, distinct_bare;
  int painted_ours = 0, painted_bare = 0;
  int foreign = 0;  // the most WebKit processes of others seen while memory was read
  bool failed = false;
  // What a launch's window showed: false when it never mapped.
  auto look = [&](std::optional<MapWatch::Map> mapped, std::chrono::steady_clock::time_point t0,
                  std::vector<double>& times, std::vector<double>& content, int& painted) {
    if (!mapped) return false;
    times.push_back(std::chrono::duration<double, std::milli>(mapped->at - t0).count());
    if (watch.background_share(mapped->window) >= 0.9) ++painted;
    auto shown = watch.content_at(mapped->window, 10s);
    content.push_back(shown ? std::chrono::duration<double, std::milli>(*shown - t0).count() : 10000.0);
    return true;
  };
  // One launch of each; measure memory when asked. false: no window.
  auto launch_ours = [&](bool memory) {
    TempDir home("nuvra-bench-start");
    watch.drain();
    auto t0 = std::chrono::steady_clock::now();
    DesktopApp app(session, {.program = kUiProgram,
                             .env = {{"MESA_SHADER_CACHE_DIR", shader_cache}},
                             .home = home.path(),
                             .wait_ready = false});
    if (!look(watch.next_map(30s), t0, ours, content_ours, painted_ours)) return false;
    if (memory) {
      std::this_thread::sleep_for(5s);
      pss_ours.push_back(double(tree_kib(app.pid(), "Pss")) / 1024);
      distinct_ours.push_back(double(tree_distinct_kib(app.pid())) / 1024);
      foreign = std::max(foreign, foreign_webkit_processes(app.pid()));
      dump_smaps(app.pid(), "program-" + std::to_string(pss_ours.size()));
    }
    app.quit();
    return true;
  };
  auto launch_bare = [&](bool memory) {
    TempDir home("nuvra-bench-start");
    nuvra::test::Env env = session.env();
    for (auto& [k, v] : nuvra::test::home_env(home.path())) env[k] = v;
    env["MESA_SHADER_CACHE_DIR"] = shader_cache;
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
    if (!look(watch.next_map(30s), t0, bare, content_bare, painted_bare)) return false;
    if (memory) {
      std::this_thread::sleep_for(5s);
      pss_bare.push_back(double(tree_kib(child->pid(), "Pss")) / 1024);
      distinct_bare.push_back(double(tree_distinct_kib(child->pid())) / 1024);
      foreign = std::max(foreign, foreign_webkit_processes(child->pid()));
      dump_smaps(child->pid(), "bare-" + std::to_string(pss_bare.size()));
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
    content_ours.clear();
    content_bare.clear();
    painted_ours = painted_bare = 0;
    for (int i = 0; i < kLaunches && !failed; ++i) {
      bool memory = i >= kLaunches - kMemoryLaunches;
      bool ok = i % 2 ? (launch_bare(memory) && launch_ours(memory)) : (launch_ours(memory) && launch_bare(memory));
      if (!ok) {
        failed = true;
      } else {
        ratios.push_back(ours.back() / bare.back());
        content_ratios.push_back(content_ours.back() / content_bare.back());
      }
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
  // Launches whose first mapped frame showed the background (or more).
  state.counters["program_first_frame_painted"] = double(painted_ours) / double(ours.size());
  state.counters["bare_first_frame_painted"] = double(painted_bare) / double(bare.size());
  // Launch to the page's content on screen, which the bare page draws only
  // once it is mapped and the program before.
  state.counters["program_content_median_ms"] = median(content_ours);
  state.counters["bare_content_median_ms"] = median(content_bare);
  state.counters["median_paired_content_ratio"] = median(content_ratios);
  if (std::getenv("NUVRA_BENCH_VERBOSE")) {
    for (std::size_t i = 0; i < ours.size(); ++i)
      std::fprintf(stderr, "launch %zu: program %.0f ms (content %.0f), bare %.0f ms (content %.0f)\n", i, ours[i],
                   content_ours[i], bare[i], content_bare[i]);
  }
  state.counters["program_pss_MiB"] = median(pss_ours);
  state.counters["bare_pss_MiB"] = median(pss_bare);
  state.counters["pss_ratio"] = median(pss_ours) / median(pss_bare);
  // Now and then a launch's web process keeps about 9 MiB more (two window
  // sized buffers): the median passes over it, the maximum shows it.
  state.counters["program_pss_max_MiB"] = *std::max_element(pss_ours.begin(), pss_ours.end());
  state.counters["bare_pss_max_MiB"] = *std::max_element(pss_bare.begin(), pss_bare.end());
  state.counters["foreign_webkit_processes"] = foreign;
  if (foreign)
    std::fprintf(stderr,
                 "webview_bench: %d WebKit processes of others ran while memory was read; they share the engine's "
                 "pages, so pss_ratio reads high and both PSS figures low (the distinct_ figures do not depend on "
                 "them)\n",
                 foreign);
  // Supporting evidence: each physical page once, whoever else maps it.
  if (median(distinct_bare) > 0) {
    state.counters["program_distinct_MiB"] = median(distinct_ours);
    state.counters["bare_distinct_MiB"] = median(distinct_bare);
    state.counters["distinct_ratio"] = median(distinct_ours) / median(distinct_bare);
  }
  if (std::getenv("NUVRA_BENCH_VERBOSE")) {
    for (std::size_t i = 0; i < pss_ours.size(); ++i)
      std::fprintf(stderr,
                   "memory %zu: PSS program %.1f MiB, bare %.1f MiB; distinct program %.1f MiB, bare %.1f MiB\n", i,
                   pss_ours[i], pss_bare[i], distinct_ours[i], distinct_bare[i]);
  }
}
#endif

// The webview's own peers of the proxy commands, side by side in one page
// against one loopback HTTPS server: api_request against the page's fetch,
// api_event_stream against an EventSource on the same stream. The e2e build
// trusts the test server's certificate (NUVRA_E2E_TRUST_CERT with
// NUVRA_E2E_TRUST_HOST) and lets the page connect to it
// (NUVRA_E2E_CONNECT_SRC); the shipped policy is unchanged.
constexpr int kPeerRequests = 2000;
constexpr int kPeerEvents = 1000000;

struct PeerRig {
  PeerRig() {
    const auto cors = [](nuvra::test::Reply r) { return r.header("Access-Control-Allow-Origin", "*"); };
    server.on("/small", cors(nuvra::test::Reply::text("{\"ok\":true}", "application/json")));
    std::vector<std::string> pieces;
    std::string piece;
    for (int i = 0; i < kPeerEvents; ++i) {
      piece += "data: " + std::to_string(i) + "\n\n";
      if (piece.size() >= 60000) pieces.push_back(std::move(piece)), piece.clear();
    }
    if (!piece.empty()) pieces.push_back(piece);
    server.on("/events", cors(nuvra::test::Reply::stream(std::move(pieces), 0ms)), "GET");
    session = std::make_unique<DesktopSession>(DesktopSession::Options{.window_manager = false});
    home = std::make_unique<TempDir>("nuvra-bench-peers");
    nuvra::test::Env env = {{"NUVRA_E2E_TRUST_CERT", nuvra::test::test_ca().cert_file.string()},
                            {"NUVRA_E2E_TRUST_HOST", "127.0.0.1"},
                            {"NUVRA_E2E_CONNECT_SRC", server.origin()}};
    for (auto& [k, v] : nuvra::test::trust_test_ca_env()) env[k] = v;
    app = std::make_unique<DesktopApp>(*session,
                                       DesktopApp::Options{.program = kProgram, .env = env, .home = home->path()});
    // Both paths warmed up (connections open) and the page clock's tick read.
    Json r = app->js("await __NUVRA__.invoke('configure_api_origins', { origins: ['" + server.origin() +
                         "'] }); const url = '" + server.url("/small") +
                         "'; for (let i = 0; i < 50; i++) {"
                         " const a = await __NUVRA__.invoke('api_request', { method: 'GET', url });"
                         " if (a.status !== 200) throw 'api_request status ' + a.status;"
                         " const f = await fetch(url, { cache: 'no-store' }); await f.text();"
                         " if (f.status !== 200) throw 'fetch status ' + f.status; }"
                         " let tick = Infinity; for (let i = 0; i < 5; i++) { const a = performance.now(); let b;"
                         " do { b = performance.now(); } while (b === a); tick = Math.min(tick, b - a); }"
                         " return tick;",
                     "main", 120s);
    if (r.contains("ok") && r["ok"].is_number()) {
      tick_ms = r["ok"].get<double>();
      ok = true;
    } else {
      std::fprintf(stderr, "webview_bench: %s\n", r.dump().c_str());
    }
  }
  nuvra::test::HttpsServer server;
  std::unique_ptr<DesktopSession> session;
  std::unique_ptr<TempDir> home;
  std::unique_ptr<DesktopApp> app;
  double tick_ms = 0;
  bool ok = false;
};

PeerRig& peer_rig() {
  static PeerRig r;
  return r;
}

// A quantile of latencies read on a clock of `tick` ms. With a coarse tick a
// reading of k ticks is k or k+1 by the phase of the start, so the readings'
// share at or below k is the true distribution's share at k + 1/2 (averaged
// over the tick): the quantile is interpolated between those points.
double quantile_ms(std::vector<double> ms, double q, double tick) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return 0;
  if (tick < 0.01) return ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * q))];
  std::map<long, std::size_t> counts;
  for (double v : ms) ++counts[std::lround(v / tick)];
  double x0 = (double(counts.begin()->first) - 0.5) * tick, y0 = 0;
  std::size_t below = 0;
  for (const auto& [k, n] : counts) {
    below += n;
    double x1 = (double(k) + 0.5) * tick, y1 = double(below) / double(ms.size());
    if (y1 >= q) return x0 + (x1 - x0) * (q - y0) / (y1 - y0);
    x0 = x1;
    y0 = y1;
  }
  return x0;
}

// 2,000 small GETs each way, in pairs whose order swaps every time so the
// machine's load weighs on both alike.
void BM_ApiRequestAgainstPageFetch(benchmark::State& state) {
  if (!desktop_available()) return state.SkipWithError("no desktop build or no Xvfb");
  auto& rig = peer_rig();
  if (!rig.ok) return state.SkipWithError("the page could not reach the test server");
  for (auto _ : state) {
    Json r = rig.app->js(
        "const url = '" + rig.server.url("/small") + "', n = " + std::to_string(kPeerRequests) +
            ";"
            " const api = async () => { const t0 = performance.now();"
            "   const a = await __NUVRA__.invoke('api_request', { method: 'GET', url }); const t = performance.now() - "
            "t0;"
            "   if (a.status !== 200 || a.body.length === 0) throw 'api_request status ' + a.status; return t; };"
            " const own = async () => { const t0 = performance.now();"
            "   const f = await fetch(url, { cache: 'no-store' }); const body = await f.text(); const t = "
            "performance.now() - t0;"
            "   if (f.status !== 200 || body.length === 0) throw 'fetch status ' + f.status; return t; };"
            " const a = [], f = [];"
            " for (let i = 0; i < n; i++) { if (i & 1) { f.push(await own()); a.push(await api()); }"
            "   else { a.push(await api()); f.push(await own()); } }"
            " return { api: a, fetch: f };",
        "main", 600s);
    if (!r.contains("ok")) {
      std::fprintf(stderr, "webview_bench: %s\n", r.dump().c_str());
      return state.SkipWithError("a request failed in the page");
    }
    auto api = r["ok"]["api"].get<std::vector<double>>(), own = r["ok"]["fetch"].get<std::vector<double>>();
    double sum_api = 0, sum_own = 0;
    for (double v : api) sum_api += v;
    for (double v : own) sum_own += v;
    const double tick = rig.tick_ms;
    const double api_med = quantile_ms(api, 0.5, tick), own_med = quantile_ms(own, 0.5, tick);
    const double api_p99 = quantile_ms(api, 0.99, tick), own_p99 = quantile_ms(own, 0.99, tick);
    std::fprintf(stderr,
                 "round: api_request median %.3f ms, p99 %.3f ms; fetch median %.3f ms, p99 %.3f ms (%.2fx, %.2fx)\n",
                 api_med, api_p99, own_med, own_p99, api_med / own_med, api_p99 / own_p99);
    state.counters["api_median_ms"] = api_med;
    state.counters["fetch_median_ms"] = own_med;
    state.counters["api_p99_ms"] = api_p99;
    state.counters["fetch_p99_ms"] = own_p99;
    state.counters["median_ratio"] = api_med / own_med;
    state.counters["p99_ratio"] = api_p99 / own_p99;
    state.counters["mean_ratio"] = sum_api / sum_own;
    state.counters["clock_tick_ms"] = tick;
    state.SetIterationTime(sum_api / 1000);
  }
}

// 1 M small events through api_event_stream to a channel listener and
// through an EventSource on the same stream, in turn (the order swapped
// every round): events per second from the call to its last event.
void BM_EventStreamAgainstEventSource(benchmark::State& state) {
  if (!desktop_available()) return state.SkipWithError("no desktop build or no Xvfb");
  auto& rig = peer_rig();
  if (!rig.ok) return state.SkipWithError("the page could not reach the test server");
  const std::string url = rig.server.url("/events"), n = std::to_string(kPeerEvents);
  const std::string via_api =
      "let n = 0, last; const ch = new __NUVRA__.Channel((m) => { last = m.data; n++; }); const t0 = performance.now();"
      " const a = await __NUVRA__.invoke('api_event_stream', { url: '" +
      url + "', onEvent: ch }); const t = performance.now() - t0;" + " if (n !== " + n +
      " || a.cancelled) throw 'api_event_stream: ' + n + ' events'; return t;";
  const std::string via_own =
      "const t0 = performance.now(); const n = await new Promise((resolve) => { let n = 0, last;"
      " const es = new EventSource('" +
      url + "'); es.onmessage = (e) => { last = e.data; if (++n === " + n +
      ") { es.close(); resolve(n); } };"
      " es.onerror = () => { es.close(); resolve(n); }; }); const t = performance.now() - t0;"
      " if (n !== " +
      n + ") throw 'EventSource: ' + n + ' events'; return t;";
  std::vector<double> api, own;
  auto run = [&](const std::string& body, std::vector<double>& into) {
    Json r = rig.app->js(body, "main", 600s);
    if (!r.contains("ok") || !r["ok"].is_number()) {
      std::fprintf(stderr, "webview_bench: %s\n", r.dump().c_str());
      return false;
    }
    into.push_back(double(kPeerEvents) / (r["ok"].get<double>() / 1000));
    return true;
  };
  int round = 0;
  for (auto _ : state) {
    bool ok = round++ % 2 ? run(via_own, own) && run(via_api, api) : run(via_api, api) && run(via_own, own);
    if (!ok) return state.SkipWithError("a stream fell short in the page");
    std::fprintf(stderr, "round %d: api_event_stream %.0f events/s, EventSource %.0f events/s (%.2fx)\n", round,
                 api.back(), own.back(), api.back() / own.back());
    state.SetIterationTime(double(kPeerEvents) / api.back());
  }
  state.counters["api_events_per_s"] = median(api);
  state.counters["eventsource_events_per_s"] = median(own);
  state.counters["ratio"] = median(api) / median(own);
}

NUVRA_BENCHMARK(BM_SmallCommandRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(10);
NUVRA_BENCHMARK(BM_BridgeRawUpload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
NUVRA_BENCHMARK(BM_FetchUpload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
NUVRA_BENCHMARK(BM_BridgeRawDownload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
NUVRA_BENCHMARK(BM_FetchDownload16MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
NUVRA_BENCHMARK(BM_StartupToVisibleWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
NUVRA_BENCHMARK(BM_ApiRequestAgainstPageFetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
NUVRA_BENCHMARK(BM_EventStreamAgainstEventSource)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
#ifdef NUVRA_BARE_PAGE
NUVRA_BENCHMARK(BM_StartupAgainstBarePage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

}  // namespace

NUVRA_GUARDED_BENCHMARK_MAIN()
