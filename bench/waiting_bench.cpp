// Calls that wait cost no thread: the headless host, started under a soft
// descriptor limit of 1,024, against a loopback service on one event loop
// (bench/hold_server.py) that holds 1,000 silent event streams, 1,000
// api_request answers and the transfers of 300 upload_path calls (three
// transfer, the rest wait for a permit):
//   seen      the time until the service has seen every stream and request
//             (goal: 10 s);
//   answers   device_label, native_media_overview and a new api_request, 100
//             of each during the hold: median and 99th percentile (goal: 50 ms);
//   threads   the host's threads during the hold (goal: 2 x cores + 16);
//   memory    resident growth per waiting call (goal: 128 KiB);
//   release   every stream and upload cancelled and the service released: the
//             time until every call is answered (goal: 2 s);
//   quit      the time from the quit line to the host's end (goal: 1 s).
//
//   ./dev bench --benchmark_filter=Waiting
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "benchmark_guard.h"
#include "proxy_bench_host.h"
#include "runtime/memory.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using nuvra::bench::RawHost;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Together 2,300 waiting calls, more than twice the 1,024 descriptors of the host's starting soft
// limit.
constexpr int kStreams = 1000;
constexpr int kHeld = 1000;
constexpr int kUploads = 300;
constexpr int kRounds = 100;
constexpr rlim_t kSoftLimit = 1024;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Reads one number from the process's status in /proc. stol skips the tab after the colon and
// stops before a unit, so "VmRSS:   5120 kB" gives 5120. Returns -1 if the field or the process is
// not there.
long status_field(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The host's threads by name: "nuvra-task 15, nuvra-http 1, ...".
std::string threads_by_name(int pid) {
  std::map<std::string, int> count;
  // /proc has one entry here for each thread, and threads with equal names are counted together.
  // The map keeps the names in sorted order.
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++count[name];
  }
  std::string out;
  for (const auto& [name, n] : count) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(n);
  return out;
}

// The soft descriptor limit for what this process starts next.
void set_soft_limit(rlim_t soft) {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  // The soft limit may not pass the hard one, or the call fails: asking for 1,024 under a hard
  // limit of 512 sets 512. The hard limit is left alone, so the old soft limit can be put back.
  l.rlim_cur = std::min(soft, l.rlim_max);
  setrlimit(RLIMIT_NOFILE, &l);
}

// bench/hold_server.py on pipes.
class HoldServer {
 public:
  HoldServer() {
    int in[2], out[2];
    // Close-on-exec keeps these ends out of the host that is started later. The copies made by
    // dup2 as descriptors 0 and 1 do not carry the flag, so the service keeps those two.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(NUVRA_BENCH_DIR) + "/hold_server.py";
    std::vector<std::string> args = {"python3", script, nuvra::test::test_ca().cert_file.string(),
                                     nuvra::test::test_ca().key_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start python3 " + script);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed in this process, a service that ends gives end-of-file here,
    // and read_line() throws instead of waiting forever.
    in_ = fdopen(in[1], "w");
    out_ = fdopen(out[0], "r");
    // The first line the service prints is its port.
    origin_ = "https://127.0.0.1:" + read_line();
    // The text before the port is 18 characters long, so 19 or fewer means that no usable port was
    // read.
    if (origin_.size() <= 19) throw std::runtime_error("the hold server did not start");
  }
  ~HoldServer() {
    // Both pipes close before the signal, and waitpid collects the ended child so that no zombie
    // is left.
    std::fclose(in_);
    std::fclose(out_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& origin() const { return origin_; }
  // The protocol is one word out and one line back. Calls must not overlap, or one would read the
  // other's reply.
  Json stats() {
    say("stats");
    return Json::parse(read_line());
  }
  void release() {
    say("release");
    // Waits for the service's reply; only its arrival matters, not its text.
    read_line();
  }

 private:
  void say(const char* word) {
    std::fprintf(in_, "%s\n", word);
    // A pipe is fully buffered by stdio, so without the flush the word would stay here while
    // read_line() waits for its reply.
    std::fflush(in_);
  }
  std::string read_line() {
    char buf[4096];
    // Takes at most 4,095 characters at once, so a reply with its newline has to fit in that.
    if (!std::fgets(buf, sizeof buf, out_)) throw std::runtime_error("the hold server ended");
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::string origin_;
};

// The host's answers, read on a thread of their own: when each call was
// answered, and the start of its answer.
class Answers {
 public:
  explicit Answers(RawHost& host) : host_(host), thread_([this] { read(); }) {}
  ~Answers() { thread_.join(); }  // after the host's end

  // Waits for call `id`'s answer; its first 200 characters.
  std::string wait(int id) {
    std::unique_lock lk(mu_);
    // The end of the host's output wakes the waiter too, so a call that will never be answered
    // gives an empty text instead of a hang.
    cv_.wait(lk, [&] { return ended_ || (std::size_t(id) < at_.size() && at_[id]); });
    return std::size_t(id) < text_.size() ? text_[id] : std::string();
  }
  // Waits until every call in [from, to) is answered.
  bool wait_all(int from, int to, std::chrono::seconds cap) {
    std::unique_lock lk(mu_);
    // The whole range is checked again at each wake-up. False means the cap ran out with a call
    // still open. The ids are not range-checked, so they must lie within the slots.
    return cv_.wait_for(lk, cap, [&] {
      for (int i = from; i < to; ++i) {
        if (!at_[i]) return false;
      }
      return true;
    });
  }
  std::string text(int id) {
    std::lock_guard lk(mu_);
    return text_[id];
  }

 private:
  void read() {
    try {
      for (;;) {
        std::string_view l = host_.line();
        // Events and other lines that belong to no call are passed over.
        if (l.rfind("{\"call\":", 0) != 0) continue;
        const std::size_t comma = l.find(',');
        // A stream can send messages under its call's id before its answer. They must not mark the
        // call as answered, so a second member named `message` skips the line.
        if (comma == std::string_view::npos || l.substr(comma, 11) == ",\"message\":") continue;
        // The id starts after the 8 characters of `{"call":`. In `{"call":42,"ok":...` the comma
        // is at 10, so two digits are read, and the stored text begins with `"ok":`, which callers
        // test for.
        const int id = std::stoi(std::string(l.substr(8, comma - 8)));
        std::lock_guard lk(mu_);
        if (std::size_t(id) >= at_.size()) continue;
        at_[id] = true;
        text_[id] = std::string(l.substr(comma + 1, 200));
        cv_.notify_all();
      }
    } catch (const std::exception&) {
    }
    // Reached when reading or parsing a line throws, as at the end of the output. Waiters are
    // woken so that they see `ended_`.
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  RawHost& host_;
  std::mutex mu_;
  std::condition_variable cv_;
  // One slot per call id, at a fixed size, so nothing is moved while both threads use it. The
  // benchmark reaches id 3,903: 2 calls at the start, 2,300 waits, 300 timed calls, 1,300 cancels
  // and 1 last call.
  std::vector<char> at_ = std::vector<char>(8192);
  std::vector<std::string> text_ = std::vector<std::string>(8192);
  bool ended_ = false;
  // Declared last, because members are built in order and read() uses all the others as soon as
  // the thread starts.
  std::thread thread_;
};

// Filled by the benchmark and printed by main after the run. A `seen_s` of 0 means the hold was
// never reached.
struct Figures {
  double seen_s = 0;
  double p50[3] = {}, p99[3] = {};
  long threads_before = 0, threads_hold = 0, threads_goal = 0;
  std::string thread_names;
  double kib_per_call = 0;
  double release_s = 0, quit_s = 0;
  bool ok = false;
};
Figures& figures() {
  static Figures f;
  return f;
}
// In the order of `calls` in the benchmark; the index also picks the entry in p50 and p99.
const char* const kTimed[3] = {"device_label", "native_media_overview", "api_request (new)"};

void BM_Waiting_ThousandsAtOnce(benchmark::State& state) {
  for (auto _ : state) {
    Figures& f = figures();
    HoldServer server;  // with this process's own limit
    nuvra::test::TempDir files("nuvra-waiting");
    Json paths = Json::array();
    for (int i = 0; i < kUploads; ++i) {
      auto p = files / ("clip-" + std::to_string(i) + ".png");
      nuvra::test::write_file(p, std::string(64 * 1024, char('a' + i % 26)));
      paths.push_back(p.string());
    }

    // A child inherits its limits, so this process takes the low limit just for the start of the
    // host and puts its own back on both ways out.
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    set_soft_limit(kSoftLimit);
    // An optional lets the host be built inside the try block and still live on after it.
    std::optional<RawHost> host_holder;
    try {
      host_holder.emplace();
    } catch (...) {
      setrlimit(RLIMIT_NOFILE, &own);
      throw;
    }
    setrlimit(RLIMIT_NOFILE, &own);
    RawHost& host = *host_holder;
    const int pid = host.pid();
    int next = 1;
    auto send = [&](const std::string& cmd, const Json& args) {
      // Ids rise in the order of sending. Thus a block of calls is a plain range of ids, which the
      // checks at the end depend on.
      const int id = next++;
      host.send(Json{{"call", id}, {"cmd", cmd}, {"args", args}}.dump());
      return id;
    };
    Answers answers(host);
    answers.wait(send("configure_api_origins", {{"origins", {server.origin()}}}));
    host.send(Json{{"desktop", "drop"}, {"paths", paths}}.dump());
    answers.wait(send("device_label", Json::object()));
    // The baseline is taken once a call has been answered, so the cost of starting the host is not
    // charged to the waiting calls.
    f.threads_before = status_field(pid, "Threads");
    const long rss_before = status_field(pid, "VmRSS");

    // Every wait at once.
    const auto start = Clock::now();
    // `first` up to but not including `last` covers the waits: first the streams, then the held
    // requests, then the uploads.
    const int first = next;
    for (int i = 0; i < kStreams; ++i) {
      send("api_event_stream",
           {{"url", server.origin() + "/silent"}, {"onEvent", 1}, {"streamId", "s" + std::to_string(i)}});
    }
    for (int i = 0; i < kHeld; ++i) send("api_request", {{"method", "GET"}, {"url", server.origin() + "/held"}});
    for (int i = 0; i < kUploads; ++i) {
      send(
          "upload_path",
          {{"apiBase", server.origin()}, {"bearer", "tok"}, {"path", paths[i]}, {"uploadId", "u" + std::to_string(i)}});
    }
    const int last = next;
    for (;;) {
      Json s = server.stats();
      // Three transfers are enough here, since the other 297 uploads wait for a permit and never
      // reach the storage during the hold.
      if (s["silent"] >= kStreams && s["held"] >= kHeld && s["storage"] >= 3) break;
      if (ms_since(start) > 120000) throw std::runtime_error("the service never saw every call: " + s.dump());
      std::this_thread::sleep_for(10ms);
    }
    // Counts from before the first line was sent, so writing the 2,300 calls is part of it. The
    // polling adds 10 ms or a little more at most steps.
    f.seen_s = ms_since(start) / 1000;
    std::this_thread::sleep_for(1s);  // what the waits settle into
    f.threads_hold = status_field(pid, "Threads");
    f.thread_names = threads_by_name(pid);
    const long rss_hold = status_field(pid, "VmRSS");
    // Growth of 115,000 KiB over the 2,300 calls would be 50 KiB each.
    f.kib_per_call = double(rss_hold - rss_before) / (kStreams + kHeld + kUploads);
    // With 8 usable cores the goal is 32 threads, however many calls wait.
    f.threads_goal = long(2 * nuvra::rt::usable_cores() + 16);

    // Commands during the hold.
    std::vector<double> ms[3];
    for (int r = 0; r < kRounds; ++r) {
      const Json quick = {{"method", "GET"}, {"url", server.origin() + "/quick"}};
      const std::pair<const char*, Json> calls[3] = {
          {"device_label", Json::object()}, {"native_media_overview", Json::object()}, {"api_request", quick}};
      for (int k = 0; k < 3; ++k) {
        const auto t = Clock::now();
        // One call at a time: the next is sent only after this answer, so the figure is the delay
        // of a single command beside the waiting ones.
        std::string a = answers.wait(send(calls[k].first, calls[k].second));
        ms[k].push_back(ms_since(t));
        // An empty text, which wait() gives when the host has ended, fails this test as well.
        if (a.rfind("\"ok\":", 0) != 0) throw std::runtime_error(std::string(calls[k].first) + " failed: " + a);
      }
    }
    for (int k = 0; k < 3; ++k) {
      std::sort(ms[k].begin(), ms[k].end());
      f.p50[k] = ms[k][ms[k].size() / 2];
      // Of 100 sorted times the median is index 50. The 99th percentile is 99 * 0.99 = 98.01, cut
      // to index 98, the second slowest, so one outlier does not decide the verdict.
      f.p99[k] = ms[k][std::size_t(double(ms[k].size() - 1) * 0.99)];
    }

    // Cancelled and released.
    const auto release = Clock::now();
    // The streams and uploads are ended by their own ids, the held requests by the service. The
    // ids of these cancel calls come after `last`, so the wait below leaves them out.
    for (int i = 0; i < kStreams; ++i) send("cancel_api_stream", {{"streamId", "s" + std::to_string(i)}});
    for (int i = 0; i < kUploads; ++i) send("upload_cancel", {{"uploadId", "u" + std::to_string(i)}});
    server.release();
    if (!answers.wait_all(first, last, 60s)) throw std::runtime_error("calls still unanswered a minute on");
    f.release_s = ms_since(release) / 1000;
    bool as_expected = true;
    for (int id = first; id < last; ++id) {
      const std::string a = answers.text(id);
      // The position of the id tells the kind of call. A stream must report its cancel and a held
      // request its status 200. An upload may end either way, since it can finish before its
      // cancel arrives.
      const bool ok = id < first + kStreams           ? a.find("\"cancelled\":true") != std::string::npos
                      : id < first + kStreams + kHeld ? a.find("\"status\":200") != std::string::npos
                                                      : a.rfind("\"error\":", 0) == 0 || a.rfind("\"ok\":", 0) == 0;
      as_expected = as_expected && ok;
    }
    // Shows that the host still answers after the mass release, before its end is timed.
    answers.wait(send("device_label", Json::object()));

    const auto quit = Clock::now();
    // Must come before the end of the iteration: the destructor of `answers` joins a thread that
    // reads until the host's output ends.
    host.quit();
    f.quit_s = ms_since(quit) / 1000;
    f.ok = as_expected;
    // The figures are already stored, so main still prints them and adds that some answers were
    // unexpected.
    if (!as_expected) state.SkipWithError("a call got another answer than it should");
    state.counters["seen_s"] = f.seen_s;
    state.counters["threads"] = double(f.threads_hold);
    state.counters["KiB_per_call"] = f.kib_per_call;
    state.counters["release_s"] = f.release_s;
    state.counters["quit_s"] = f.quit_s;
  }
}

// One iteration and no manual time: the reported time covers the set-up as well, and the figures
// that matter are in the counters and in main's summary.
NUVRA_BENCHMARK(BM_Waiting_ThousandsAtOnce)->Iterations(1)->Unit(benchmark::kSecond);

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  // Writing to a host or service that has ended then fails with an error instead of killing this
  // process.
  signal(SIGPIPE, SIG_IGN);
  {
    // The service holds thousands of connections: this process's soft limit up.
    rlimit l{};
    getrlimit(RLIMIT_NOFILE, &l);
    // A process may raise its soft limit up to the hard one without privileges. The service
    // inherits this value, as it is started before the limit is lowered for the host.
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const Figures& f = figures();
  // Nothing is printed if a filter left the benchmark out or it stopped before the hold.
  if (f.seen_s > 0) {
    std::printf(
        "\n%d silent event streams, %d held api_request calls and %d upload_path calls at once, the host "
        "started under a soft limit of %lu descriptors:\n",
        kStreams, kHeld, kUploads, static_cast<unsigned long>(kSoftLimit));
    std::printf("  the service saw every one after %.2f s (goal 10 s: %s)\n", f.seen_s, verdict(f.seen_s <= 10));
    for (int k = 0; k < 3; ++k) {
      // The goal is judged by the 99th percentile, not the median.
      std::printf("  %s during the hold: median %.2f ms, p99 %.2f ms over %d (goal 50 ms: %s)\n", kTimed[k], f.p50[k],
                  f.p99[k], kRounds, verdict(f.p99[k] <= 50));
    }
    std::printf("  threads: %ld before, %ld during the hold (goal %ld: %s): %s\n", f.threads_before, f.threads_hold,
                f.threads_goal, verdict(f.threads_hold <= f.threads_goal), f.thread_names.c_str());
    std::printf("  resident memory: %+.1f KiB per waiting call (goal 128 KiB: %s)\n", f.kib_per_call,
                verdict(f.kib_per_call <= 128));
    std::printf("  cancelled and released: every call answered after %.2f s (goal 2 s: %s)%s\n", f.release_s,
                verdict(f.release_s <= 2), f.ok ? "" : ", some with an unexpected answer");
    std::printf("  quit: the host ended after %.2f s (goal 1 s: %s)\n", f.quit_s, verdict(f.quit_s <= 1));
  }
  benchmark::Shutdown();
  return 0;
}
