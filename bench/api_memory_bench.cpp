// The headless host's memory under api_request, against one loopback HTTPS
// server:
//   burst   30,000 calls, 100 in flight at a time, for JSON answers of 16,
//           64 and 256 KiB: resident memory after the first 1,000, at the
//           end, and once the burst has settled (the end must lie within
//           20 MiB of the 1,000 mark), with the threads alive at each point;
//   large   one call for a 64 MiB body of 0xFF bytes, then four at once, each
//           in a fresh host: the peak (VmHWM) against twice the body plus its
//           answer text (four times that for four); then 32 at once, whose
//           peak must stay within 1.5 times the answer budget plus what the
//           host held before.
//
// The host gets GLIBC_TUNABLES from this process's environment, so malloc's
// own settings can be compared (the program leaves those it is given).
//
//   ./dev bench --benchmark_filter=ApiMemory
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench_support.h"
#include "benchmark_guard.h"
#include "proxy_bench_host.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using nuvra::bench::RawHost;
using Clock = std::chrono::steady_clock;

constexpr int kBurstCalls = 30000;
constexpr int kInFlight = 100;
constexpr int kFirstMark = 1000;
// Answer sizes of the burst: 64 KiB is the case of the figures (with glibc's
// own settings its arenas keep most of what each thread once held).
constexpr long kAnswerSizes[] = {16384, 65536, 262144};
constexpr std::size_t kLargeBody = 64u << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/<pid>/status in KiB (Threads: as a count), -1 when absent.
long status_field(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
double rss_mib(int pid) { return double(status_field(pid, "VmRSS")) / 1024.0; }

class Server {
 public:
  Server() : server_(nuvra::test::test_ca().cert_file.c_str(), nuvra::test::test_ca().key_file.c_str()) {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    server_.set_keep_alive_timeout(30);
    // A call waiting for its share of the answer budget leaves its transfer
    // paused: a server's own 5 s would cut it.
    server_.set_write_timeout(300);
    // A kept-alive connection holds a server thread: one for each call in flight.
    server_.new_task_queue = [] { return new httplib::ThreadPool(kInFlight + 28); };
    std::string item = R"({"id":"job-0001","state":"done","items":[)";
    for (int i = 0; i < 16; ++i) {
      if (i) item += ',';
      item += R"({"n":)" + std::to_string(i) + R"(,"v":"abcdefghij"})";
    }
    item += "]}";
    server_.Get("/json", [item](const httplib::Request& req, httplib::Response& res) {
      std::size_t n = req.has_param("size") ? std::stoul(req.get_param_value("size")) : 0;
      if (n == 0) return res.set_content(item, "application/json");
      std::string body = "[";
      while (body.size() + item.size() + 2 < n) body += item + ",";
      body += item + "]";
      res.set_content(body, "application/json");
    });
    const std::string large(kLargeBody, '\xFF');
    server_.Get("/large", [large](const httplib::Request&, httplib::Response& res) {
      res.set_content(large, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

std::map<std::string, double>& results() {
  static std::map<std::string, double> r;
  return r;
}

struct Host {
  RawHost raw;
  int pid = nuvra::bench::headless_pid();
  int next_id = 1;
  Host() {
    setenv("SSL_CERT_FILE", nuvra::test::test_ca().ca_file.c_str(), 1);
    raw.call(next_id++, "configure_api_origins", "{\"origins\":[\"" + server().origin() + "\"]}");
  }
  void send(const std::string& path) {
    raw.send("{\"call\":" + std::to_string(next_id++) +
             ",\"cmd\":\"api_request\",\"args\":{\"method\":\"GET\",\"url\":\"" + server().origin() + path + "\"}}");
  }
  // The next answer line of a call; its text (valid until the next read).
  std::string_view answer() {
    for (;;) {
      std::string_view l = raw.line();
      if (l.rfind("{\"call\":", 0) != 0) continue;
      const std::size_t comma = l.find(',');
      if (comma != std::string_view::npos && l.substr(comma, 11) != ",\"message\":") return l;
    }
  }
};

void BM_ApiMemory_Burst(benchmark::State& state) {
  for (auto _ : state) {
    Host host;
    const double start = rss_mib(host.pid);
    double first = 0;
    long first_threads = 0, peak_threads = 0;
    int sent = 0, answered = 0;
    const std::string path = "/json?size=" + std::to_string(state.range(0));
    for (; sent < kInFlight; ++sent) host.send(path);
    while (answered < kBurstCalls) {
      std::string_view a = host.answer();
      if (a.find("\"status\":200") == std::string_view::npos) {
        state.SkipWithError("a call failed");
        break;
      }
      ++answered;
      if (sent < kBurstCalls) host.send(path), ++sent;
      if (answered % 500 == 0) peak_threads = std::max(peak_threads, status_field(host.pid, "Threads"));
      if (answered == kFirstMark) {
        first = rss_mib(host.pid);
        first_threads = status_field(host.pid, "Threads");
      }
    }
    const double end = rss_mib(host.pid);
    const long end_threads = status_field(host.pid, "Threads");
    // Settled: idle long enough for idle workers to leave (their idle period
    // and a little), read once a second until two readings agree.
    double settled = end;
    const auto until = Clock::now() + 40s;
    double last = -1;
    while (Clock::now() < until) {
      std::this_thread::sleep_for(1s);
      settled = rss_mib(host.pid);
      if (std::abs(settled - last) < 0.1 && Clock::now() > until - 25s) break;
      last = settled;
    }
    const long settled_threads = status_field(host.pid, "Threads");
    state.counters["start_MiB"] = start;
    state.counters["at_1000_MiB"] = first;
    state.counters["end_MiB"] = end;
    state.counters["settled_MiB"] = settled;
    state.counters["threads_peak"] = double(peak_threads);
    auto& r = results();
    const std::string k = "burst" + std::to_string(state.range(0));
    r[k + ".start"] = start;
    r[k + ".first"] = first;
    r[k + ".end"] = end;
    r[k + ".settled"] = settled;
    r[k + ".first_threads"] = double(first_threads);
    r[k + ".peak_threads"] = double(peak_threads);
    r[k + ".end_threads"] = double(end_threads);
    r[k + ".settled_threads"] = double(settled_threads);
  }
}

// The length of the answer text of a body of n 0xFF bytes: each becomes
// U+FFFD (3 bytes) inside {"status":200,"body":"…","headers":{…}}.
// The answer budget of the host (gateway/api/api_response.h).
constexpr double kAnswerBudgetMiB = 256;

void large(benchmark::State& state, int calls, const std::string& key) {
  for (auto _ : state) {
    Host host;
    const double before = rss_mib(host.pid);
    for (int i = 0; i < calls; ++i) host.send("/large");
    std::size_t answer_bytes = 0;
    for (int i = 0; i < calls; ++i) {
      std::string_view a = host.answer();
      if (a.find("\"status\":200,\"body\":\"\xEF\xBF\xBD\xEF\xBF\xBD") == std::string_view::npos ||
          a.size() < 3 * kLargeBody) {
        state.SkipWithError(("unexpected answer: " + std::string(a.substr(0, 160))).c_str());
        break;
      }
      answer_bytes = a.size();
    }
    const double peak = double(nuvra::bench::peak_rss_kib(host.pid)) / 1024.0;
    // Up to four, each may hold its body and answer at once; more share the budget.
    const double goal =
        calls <= 4 ? calls * (2.0 * double(kLargeBody) + double(answer_bytes)) / kMiB : 1.5 * kAnswerBudgetMiB + before;
    state.counters["before_MiB"] = before;
    state.counters["peak_MiB"] = peak;
    state.counters["goal_MiB"] = goal;
    results()[key + ".before"] = before;
    results()[key + ".peak"] = peak;
    results()[key + ".goal"] = goal;
  }
}
void BM_ApiMemory_LargeBody_One(benchmark::State& state) { large(state, 1, "one"); }
void BM_ApiMemory_LargeBody_FourAtOnce(benchmark::State& state) { large(state, 4, "four"); }
void BM_ApiMemory_LargeBody_ThirtyTwoAtOnce(benchmark::State& state) { large(state, 32, "thirtytwo"); }

NUVRA_BENCHMARK(BM_ApiMemory_Burst)
    ->Arg(kAnswerSizes[0])
    ->Arg(kAnswerSizes[1])
    ->Arg(kAnswerSizes[2])
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
NUVRA_BENCHMARK(BM_ApiMemory_LargeBody_One)->Iterations(1)->Unit(benchmark::kSecond);
NUVRA_BENCHMARK(BM_ApiMemory_LargeBody_FourAtOnce)->Iterations(1)->Unit(benchmark::kSecond);
NUVRA_BENCHMARK(BM_ApiMemory_LargeBody_ThirtyTwoAtOnce)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& r = results();
  for (long size : kAnswerSizes) {
    const std::string k = "burst" + std::to_string(size);
    if (!r.count(k + ".first")) continue;
    std::printf(
        "\nburst of %d api_request calls, %d in flight, %ld KiB answers: resident %.1f MiB at start, %.1f after %d, "
        "%.1f at the end (%+.1f MiB: %s, goal within 20), %.1f settled; threads %.0f after %d, peak %.0f, %.0f at the "
        "end, %.0f settled\n",
        kBurstCalls, kInFlight, size / 1024, r[k + ".start"], r[k + ".first"], kFirstMark, r[k + ".end"],
        r[k + ".end"] - r[k + ".first"], r[k + ".end"] - r[k + ".first"] <= 20 ? "met" : "MISSED", r[k + ".settled"],
        r[k + ".first_threads"], kFirstMark, r[k + ".peak_threads"], r[k + ".end_threads"], r[k + ".settled_threads"]);
  }
  for (const char* key : {"one", "four", "thirtytwo"}) {
    const std::string k = key;
    if (!r.count(k + ".peak")) continue;
    std::printf("64 MiB body of 0xFF, %s: peak %.0f MiB (%.0f before the call), goal %.0f MiB: %s\n",
                k == "one"    ? "one call"
                : k == "four" ? "four at once"
                              : "32 at once",
                r[k + ".peak"], r[k + ".before"], r[k + ".goal"], r[k + ".peak"] <= r[k + ".goal"] ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
