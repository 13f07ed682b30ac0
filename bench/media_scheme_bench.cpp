// Random 1 MiB ranges of a 1 GiB proxy in the media cache, through the
// loopback media server and the media scheme's handler, side by side with
// nginx serving the same file; both driven by wrk on loopback. Prints
// requests and bytes per second of each, their ratio, processor time per
// request, peak memory (then again after 64 clients asking for 4 MiB ranges)
// and the load average. Its children (nginx, wrk) end and its files go
// however it ends (bench/cleanup_guard.h).
//   NUVRA_BENCH_MEDIA_MIB   file size in MiB (default 1024)
//   NUVRA_BENCH_SECONDS     seconds per wrk run (default 8)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "bench_support.h"
#include "cleanup_guard.h"
#include "native_media/scheme.h"
#include "native_media/service.h"
#include "platform/linux/media_server.h"
#include "platform/uri_scheme.h"
#include "runtime/child_process.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace nuvra;

namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool write_big_file(const fs::path& p, std::uint64_t bytes) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::mt19937_64 rng(7);
  for (std::uint64_t done = 0; done < bytes; done += 1 << 20) {
    for (auto& w : block) w = rng();
    if (::write(fd, block.data(), 1 << 20) != (1 << 20)) return ::close(fd), false;
  }
  ::close(fd);
  return true;
}

struct WrkResult {
  double requests = 0, bytes = 0;  // per second
  long errors = 0;
  double total = 0;  // requests in the run
  std::string raw;
};

double unit_scale(const std::string& u) {
  if (u == "KB") return 1024.0;
  if (u == "MB") return 1024.0 * 1024;
  if (u == "GB") return 1024.0 * 1024 * 1024;
  return 1;
}

// A child the guard ends should this process end first.
class GuardedChild {
 public:
  GuardedChild(bench::CleanupGuard& guard, rt::Child child) : guard_(guard), child_(std::move(child)) {
    guard_.watch(child_.pid());
  }
  // Asked to stop first, so that nginx's master ends and reaps its worker.
  ~GuardedChild() {
    if (!child_.reaped()) {
      child_.signal_group(SIGTERM);
      if (!child_.wait_for(std::chrono::seconds(5))) child_.kill_and_reap();
    }
    guard_.release(child_.pid());
  }
  GuardedChild(const GuardedChild&) = delete;
  GuardedChild& operator=(const GuardedChild&) = delete;
  rt::Child& operator*() { return child_; }
  rt::Child* operator->() { return &child_; }

 private:
  bench::CleanupGuard& guard_;
  rt::Child child_;
};

// Runs a child to its end (killed at `limit`) and returns its output
// (nullopt: it did not start, or did not end with status 0).
std::optional<std::string> run_guarded(bench::CleanupGuard& guard, const rt::SpawnOptions& opts,
                                       std::chrono::seconds limit) {
  rt::SpawnOptions o = opts;
  o.err = rt::Stdio::Null;
  auto spawned = rt::Child::spawn(o);
  if (!spawned) return std::nullopt;
  GuardedChild child(guard, std::move(*spawned));
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string out;
  if (const int fd = child->stdout_fd(); fd >= 0) {
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  auto status = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status || !status->success()) return std::nullopt;
  return out;
}

WrkResult run_wrk(bench::CleanupGuard& guard, const std::string& url, const fs::path& script, int seconds,
                  int connections = 8) {
  rt::SpawnOptions o;
  o.program = "/usr/bin/wrk";
  o.args = {"-t2",
            "-c" + std::to_string(connections),
            "-d" + std::to_string(seconds) + "s",
            "--latency",
            "-s",
            script.string(),
            url};
  o.out = rt::Stdio::Pipe;
  WrkResult w;
  auto r = run_guarded(guard, o, std::chrono::seconds(seconds + 60));
  if (!r) return w;
  w.raw = *r;
  std::smatch m;
  if (std::regex_search(*r, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) w.requests = std::stod(m[1]);
  if (std::regex_search(*r, m, std::regex("Transfer/sec:\\s+([0-9.]+)([KMG]?B)"))) {
    w.bytes = std::stod(m[1]) * unit_scale(m[2]);
  }
  if (std::regex_search(*r, m, std::regex("([0-9]+) requests in"))) w.total = std::stod(m[1]);
  if (std::regex_search(*r, m, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))) w.errors = std::stol(m[1]);
  return w;
}

// Calls `each(pid, fields)` for nginx's master and its workers, `fields`
// being the rest of /proc/PID/stat after the parent's pid.
template <class Each>
void for_nginx_processes(int master, Each&& each) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    std::getline(in, line);
    // The command name may hold spaces and parentheses: the fields go on after the last ")".
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    const int pid = std::atoi(name.c_str());
    if (ppid == master || pid == master) each(pid, rest);
  }
}

long nginx_worker_peak_kib(int master) {
  long peak = 0;
  for_nginx_processes(master, [&](int pid, std::istringstream&) { peak += bench::peak_rss_kib(pid); });
  return peak;
}

// Processor time (user + system, seconds) of nginx's master and worker.
double nginx_cpu_seconds(int master) {
  double ticks = 0;
  for_nginx_processes(master, [&](int, std::istringstream& rest) {
    std::string field;
    for (int i = 0; i < 9; ++i) rest >> field;  // pgrp .. cmajflt
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    ticks += utime + stime;
  });
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Processor time of the media server's loop thread (user + system, seconds).
double thread_cpu_seconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 0; i < 11; ++i) rest >> field;  // state .. cmajflt
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
  const std::uint64_t mib = std::uint64_t(env_int("NUVRA_BENCH_MEDIA_MIB", 1024));
  const int seconds = env_int("NUVRA_BENCH_SECONDS", 8);
  test::TempDir dir("nuvra-media-bench");
  // Before any thread: from here on nginx, wrk and the folder go with this
  // process however it ends.
  bench::CleanupGuard guard(dir.path());
  const fs::path root = dir / "editor-media";
  const std::string key(64, 'a');
  const fs::path file = native_media::proxy_path(root, key);
  if (!write_big_file(file, mib << 20)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }

  // The same random 1 MiB ranges for both servers; 4 MiB ones (the largest
  // answer) for the memory run.
  auto ranges = [&](const char* name, std::uint64_t range_mib) {
    const fs::path script = dir / name;
    std::ofstream lua(script);
    lua << "local slots = " << mib / range_mib << "\n"
        << "function request()\n"
        << "  local s = math.random(0, slots - 1) * " << (range_mib << 20) << "\n"
        << "  return wrk.format('GET', nil, { Range = 'bytes=' .. s .. '-' .. (s + " << (range_mib << 20) - 1
        << ") })\n"
        << "end\n";
    return script;
  };
  const fs::path script = ranges("ranges.lua", 1);
  const fs::path big_script = ranges("big-ranges.lua", 4);

  // nginx over the same folder: one worker, sendfile, no access log.
  const int port = free_port();
  const fs::path conf = dir / "nginx.conf";
  {
    std::ofstream c(conf);
    c << "worker_processes 1;\ndaemon off;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
      << (dir / "error.log").string() << ";\nevents { worker_connections 1024; }\n"
      << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
      << "  client_body_temp_path " << dir.path().string() << ";\n  proxy_temp_path " << dir.path().string()
      << ";\n  fastcgi_temp_path " << dir.path().string() << ";\n  uwsgi_temp_path " << dir.path().string()
      << ";\n  scgi_temp_path " << dir.path().string() << ";\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root.string()
      << ";\n    location / { }\n  }\n}\n";
  }
  rt::SpawnOptions no;
  no.program = "/usr/sbin/nginx";
  no.args = {"-p", dir.path().string(), "-c", conf.string()};
  no.out = rt::Stdio::Null;
  no.err = rt::Stdio::Null;
  auto spawned = rt::Child::spawn(no);
  if (!spawned) {
    std::fprintf(stderr, "nginx: %s\n", spawned.error().c_str());
    return 1;
  }
  GuardedChild nginx(guard, std::move(*spawned));
  const std::string nginx_url = "http://127.0.0.1:" + std::to_string(port) + "/proxy/" + key + ".mp4";
  for (int i = 0; i < 500; ++i) {
    rt::SpawnOptions probe;
    probe.program = "/usr/bin/curl";
    probe.args = {"-s", "-o", "/dev/null", "-r", "0-0", nginx_url};
    probe.out = rt::Stdio::Null;
    if (run_guarded(guard, probe, std::chrono::seconds(5))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Our loopback media server on a GLib loop of its own, with the scheme's
  // handler dispatched as the program does it.
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::unique_ptr<platform::linux_gtk::MediaServer> server;
  std::string url;
  std::promise<bool> started;
  std::atomic<pid_t> loop_tid{0};
  std::thread loop_thread([&] {
    loop_tid = pid_t(::gettid());
    g_main_context_push_thread_default(ctx);
    // Queued, never run at once, as the program's main loop does it.
    auto post = [ctx](std::function<void()> fn) {
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle,
          [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
      g_source_attach(idle, ctx);
      g_source_unref(idle);
    };
    server = std::make_unique<platform::linux_gtk::MediaServer>(
        std::vector<std::string>{"nuvra-media"},
        [root](const std::string&, platform::UriRequest req, platform::UriResponder respond) {
          auto at_hand = [root] { return std::optional<fs::path>(root); };
          native_media::answer_media_request(at_hand, at_hand, std::move(req), std::move(respond));
        },
        post);
    if (auto s = server->start(); !s) {
      std::fprintf(stderr, "media server: %s\n", s.error().c_str());
      server.reset();
      g_main_context_pop_thread_default(ctx);
      started.set_value(false);
      return;
    }
    url = server->prefix_for("nuvra-media") + "proxy/" + key + ".mp4";
    started.set_value(true);
    g_main_loop_run(loop);
    server.reset();
    g_main_context_pop_thread_default(ctx);
  });
  if (!started.get_future().get()) {
    loop_thread.join();
    return 1;
  }

  double load_before[3] = {0, 0, 0};
  ::getloadavg(load_before, 3);
  // Warm the page cache once for both, then alternate runs and keep the best.
  run_wrk(guard, url, script, 2);
  WrkResult ours, theirs;
  // Processor time per request over all rounds: the loop thread (the pool
  // idles when every file is cached) against nginx's processes.
  double our_cpu = 0, their_cpu = 0, our_requests = 0, their_requests = 0;
  for (int round = 0; round < 3; ++round) {
    const double a0 = thread_cpu_seconds(loop_tid);
    auto a = run_wrk(guard, url, script, seconds);
    our_cpu += thread_cpu_seconds(loop_tid) - a0;
    our_requests += a.total;
    const double b0 = nginx_cpu_seconds(nginx->pid());
    auto b = run_wrk(guard, nginx_url, script, seconds);
    their_cpu += nginx_cpu_seconds(nginx->pid()) - b0;
    their_requests += b.total;
    if (a.requests > ours.requests) ours = a;
    if (b.requests > theirs.requests) theirs = b;
  }
  const long our_peak = bench::peak_rss_kib(getpid());
  const long nginx_peak = nginx_worker_peak_kib(nginx->pid());
  double load_after[3] = {0, 0, 0};
  ::getloadavg(load_after, 3);
  // Memory against concurrency and range size: eight times the clients, each
  // asking for the largest answer.
  auto big = run_wrk(guard, url, big_script, 3, 64);
  const long our_big_peak = bench::peak_rss_kib(getpid());

  g_main_loop_quit(loop);
  loop_thread.join();
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);

  std::printf("file %llu MiB, random 1 MiB ranges, wrk -t2 -c8, best of 3 x %d s\n", (unsigned long long)mib, seconds);
  std::printf("media server: %.0f req/s, %.0f MiB/s, non-2xx %ld\n", ours.requests, ours.bytes / (1 << 20),
              ours.errors);
  std::printf("nginx:        %.0f req/s, %.0f MiB/s, non-2xx %ld\n", theirs.requests, theirs.bytes / (1 << 20),
              theirs.errors);
  std::printf("ratio (ours / nginx): requests %.2fx, bytes %.2fx\n",
              theirs.requests > 0 ? ours.requests / theirs.requests : 0.0,
              theirs.bytes > 0 ? ours.bytes / theirs.bytes : 0.0);
  std::printf("processor time per request: media server's loop %.0f us, nginx %.0f us\n",
              our_requests > 0 ? our_cpu / our_requests * 1e6 : 0.0,
              their_requests > 0 ? their_cpu / their_requests * 1e6 : 0.0);
  std::printf("peak RSS: this process (server, handler, bench) %.1f MiB; nginx master+worker %.1f MiB\n",
              our_peak / 1024.0, nginx_peak / 1024.0);
  std::printf("peak RSS after wrk -c64 with 4 MiB ranges (%.0f req/s, non-2xx %ld): %.1f MiB\n", big.requests,
              big.errors, our_big_peak / 1024.0);
  std::printf("load average (1 min) %.1f before, %.1f after\n", load_before[0], load_after[0]);
  return 0;
}
