// The API proxy against curl, side by side on one loopback HTTPS server:
//   latency     2,000 small api_request round trips (median, p99) against one
//               curl process fetching the same URL 2,000 times on one kept-alive
//               connection (-w time_total per transfer);
//   throughput  1,000,000 small events through api_event_stream (events per
//               second) against curl reading the raw stream;
//   cancel      cancel_api_stream on a silent stream until the call answers.
// The proxy is measured twice: through nuvra-headless (JSON lines on pipes,
// what a driver of the program sees) and in-process (the gateway alone), so
// the share of the host's JSON lines is visible.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "benchmark_guard.h"
#include "gateway/api/api_request.h"
#include "gateway/api/api_request_send.h"
#include "gateway/api/event_stream.h"
#include "gateway/api/stream_runs.h"
#include "platform/bridge.h"
#include "platform/headless/json_lines.h"
#include "proxy_bench_host.h"
#include "runtime/completion.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nuvra::bench::RawHost;
using nuvra::bench::run_capture;

// Also the number of timing lines expected back from the single curl run, so the URL list and the
// check after it stay in step.
constexpr int kRequests = 2000;
constexpr int kEvents = 1000000;
// With 50 samples the p99 index is 50 * 99 / 100 = 49, the last one, so the p99 of the cancel run
// is its slowest sample.
constexpr int kCancels = 50;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

struct Latency {
  double median_us = 0, p99_us = 0;
};

// Takes its own copy because it sorts. For 2,000 samples the median is read at index 1000 and the
// p99 at 2000 * 99 / 100 = 1980. No samples gives zeros.
Latency summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// The loopback HTTPS API of the benchmark: the test CA's certificate, TCP
// no-delay (a small answer must not wait for Nagle's algorithm), keep-alive
// for every request of a run.
class BenchServer {
 public:
  // The whole event body is made before the server thread starts, so no request pays for
  // formatting it and the handlers can read it without a lock.
  BenchServer() : server_(nuvra::test::test_ca().cert_file.c_str(), nuvra::test::test_ca().key_file.c_str()) {
    server_.set_tcp_nodelay(true);
    // httplib closes a connection after a small default number of requests. A reconnect with its
    // TLS handshake in the middle of a run would show up in the latency samples.
    server_.set_keep_alive_max_count(1000000);
    server_.set_keep_alive_timeout(30);
    std::string piece;
    for (int i = 0; i < kEvents; ++i) {
      piece += "data: " + std::to_string(i) + "\n\n";
      // A piece is cut only after a whole event, once it holds at least 60,000 bytes, so no event
      // straddles two pieces. The clear() puts the moved-from string back into a known empty state
      // before it is appended to again.
      if (piece.size() >= 60000) pieces_.push_back(std::move(piece)), piece.clear();
    }
    if (!piece.empty()) pieces_.push_back(piece);
    auto small = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    };
    auto events = [this](const httplib::Request&, httplib::Response& res) {
      // One call of the provider writes the entire body and then marks it done. A failed write
      // means the client has gone, and returning false ends the transfer.
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
        for (const auto& p : pieces_) {
          if (!sink.write(p.data(), p.size())) return false;
        }
        sink.done();
        return true;
      });
    };
    // A head and a comment, then silence until release_silent() (each
    // silent answer holds a server thread).
    auto silent = [this](const httplib::Request&, httplib::Response& res) {
      // fetch_add gives the count before the addition, so it serves as a ticket: the first silent
      // request gets 0 and waits while released_ <= 0, which a single release_silent() ends.
      // Requests are therefore let go in the order they arrived.
      const std::size_t mine = silent_requests_.fetch_add(1);
      res.set_chunked_content_provider("text/event-stream", [this, mine](std::size_t, httplib::DataSink& sink) {
        if (!sink.write(": open\n\n", 8)) return false;
        while (!stopping_.load() && released_.load() <= mine) std::this_thread::sleep_for(2ms);
        return false;
      });
    };
    server_.Get("/small", small);
    server_.Get("/events", events);
    server_.Get("/silent", silent);
    server_.Post("/silent", silent);
    // The port is bound on the constructing thread, so origin() is valid as soon as the
    // constructor returns, whether or not the listening thread has begun to run.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BenchServer() {
    // Must be set before stopping and joining: a silent handler still in its wait loop leaves it
    // only through this flag or a release, and the join would otherwise wait on it.
    stopping_.store(true);
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  std::size_t silent_requests() const { return silent_requests_.load(); }
  void release_silent() { released_.fetch_add(1); }

 private:
  httplib::SSLServer server_;
  std::vector<std::string> pieces_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> silent_requests_{0};
  std::atomic<std::size_t> released_{0};
  int port_ = 0;
  std::thread thread_;
};

// State shared by all the benchmarks. The server is declared before the host because the host must
// be told its origin, and members are destroyed in reverse, so the host ends while the server
// still exists.
struct Setup {
  BenchServer server;
  std::unique_ptr<RawHost> host;
  // Ids are not reused within a run. The driver picks out its lines by id, so a late line from an
  // earlier call is skipped rather than taken for the current answer.
  int next_id = 1;
  std::map<std::string, double> results;

  Setup() {
    // Serves the in-process requests, which run under this process's environment. The host does
    // not inherit it: RawHost builds a separate environment with its own entry for the test CA.
    setenv("SSL_CERT_FILE", nuvra::test::test_ca().ca_file.c_str(), 1);
    host = std::make_unique<RawHost>();
    // The port differs from run to run, so the origin can only be given to the host once the
    // server is bound, and before the first request to it.
    host->call(next_id++, "configure_api_origins", "{\"origins\":[\"" + server.origin() + "\"]}");
  }

  // The in-process counterpart of configuring the host: the origins record is made afresh for each
  // request. Callers invoke this inside their timed span, so building the request counts towards
  // the result.
  nuvra::gateway::api::ApiRequest request(const std::string& path) {
    nuvra::gateway::api::ApiOriginsRecord r;
    r.origins = {server.origin()};
    return *nuvra::gateway::api::build_api_request(nuvra::http::shared_http_client(), r, "GET", server.url(path), "");
  }
};

// Built on first use, by whichever benchmark runs first or else by main when it prints the
// results.
Setup& setup() {
  static Setup s;
  return s;
}

// The counters belong to one benchmark, while the results map outlives it. The summary in main
// looks entries up by these composed names, such as "curl.median", so a prefix changed here must
// change there too.
void report(benchmark::State& state, const std::string& name, const Latency& l) {
  state.counters["median_us"] = l.median_us;
  state.counters["p99_us"] = l.p99_us;
  setup().results[name + ".median"] = l.median_us;
  setup().results[name + ".p99"] = l.p99_us;
}

void BM_Latency_Curl(benchmark::State& state) {
  auto& s = setup();
  nuvra::test::TempDir dir("nuvra-bench-curl");
  const auto config = dir / "urls.conf";
  {
    std::ofstream f(config);
    for (int i = 0; i < kRequests; ++i) f << "url = \"" << s.server.url("/small") << "\"\noutput = \"/dev/null\"\n";
  }
  for (auto _ : state) {
    // The doubled backslash hands curl a literal \n, which curl itself turns into a line end after
    // each transfer's time. The times are curl's own, so starting the process is not part of them.
    std::string out = run_capture({"curl", "-s", "--cacert", nuvra::test::test_ca().ca_file.string(), "-w",
                                   "%{time_total}\\n", "-K", config.string()});
    std::vector<double> us;
    // One number per line, converted from seconds to microseconds: 0.00025 becomes 250.
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      us.push_back(std::stod(out.substr(at, nl - at)) * 1e6);
    }
    if (us.size() != kRequests) state.SkipWithError("curl did not fetch every URL");
    report(state, "curl", summarise(us));
  }
}

void BM_Latency_ApiRequest_Headless(benchmark::State& state) {
  auto& s = setup();
  const std::string args = "{\"method\":\"GET\",\"url\":\"" + s.server.url("/small") + "\"}";
  // Untimed calls, so that first-use costs stay out of the samples.
  for (int i = 0; i < 50; ++i) s.host->call(s.next_id++, "api_request", args);  // warm
  for (auto _ : state) {
    std::vector<double> us;
    for (int i = 0; i < kRequests; ++i) {
      auto t = Clock::now();
      std::string answer = s.host->call(s.next_id++, "api_request", args);
      us.push_back(us_since(t));
      // Looked for as plain text after the sample is taken, so the check adds nothing to the
      // measured time.
      if (answer.find("\"status\":200") == std::string::npos) state.SkipWithError("unexpected answer");
    }
    report(state, "headless", summarise(us));
  }
}

void BM_Latency_ApiRequest_InProcess(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    std::vector<double> us;
    for (int i = 0; i < kRequests; ++i) {
      auto t = Clock::now();
      auto r = nuvra::rt::block_on(nuvra::gateway::api::send_api_request(s.request("/small")));
      us.push_back(us_since(t));
      if (!r || r->status != 200) state.SkipWithError("request failed");
    }
    report(state, "inprocess", summarise(us));
  }
}

void count_rate(benchmark::State& state, const std::string& name, double seconds, double events) {
  // Units are events and seconds. For example, 1,000,000 events in 2 s are stored as 500,000.
  state.counters["events_per_s"] = events / seconds;
  state.counters["seconds"] = seconds;
  setup().results[name] = events / seconds;
}

void BM_Events_Curl(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto t = Clock::now();
    // The body goes to /dev/null, so the captured output is just the byte count. The clock here
    // spans the whole curl process, start and connection included, and the rate uses the known
    // number of events because curl does not parse them.
    std::string out = run_capture({"curl", "-s", "-N", "--cacert", nuvra::test::test_ca().ca_file.string(), "-o",
                                   "/dev/null", "-w", "%{size_download}", s.server.url("/events")});
    count_rate(state, "curl.events", us_since(t) / 1e6, kEvents);
    state.counters["bytes"] = std::stod(out);
  }
}

void BM_Events_ApiEventStream_Headless(benchmark::State& state) {
  auto& s = setup();
  const std::string args = "{\"url\":\"" + s.server.url("/events") + "\",\"onEvent\":1}";
  for (auto _ : state) {
    std::size_t messages = 0;
    auto t = Clock::now();
    // Returns at the answer line, having counted the message lines with this id that came before
    // it, so the time covers delivery of the messages to the driver.
    std::string answer = s.host->call(s.next_id++, "api_event_stream", args, &messages);
    count_rate(state, "headless.events", us_since(t) / 1e6, double(messages));
    if (messages != kEvents || answer.find("\"cancelled\":false") == std::string::npos) {
      state.SkipWithError("not every event arrived");
    }
  }
}

// Parsing and making each message, then either dropping it or writing it
// through the headless host's own channel sink and line writer (one JSON
// line per message): where the host's time goes.
void events_in_process(benchmark::State& state, bool write_lines) {
  auto& s = setup();
  for (auto _ : state) {
    std::atomic<std::size_t> n{0};
    std::FILE* devnull = std::fopen("/dev/null", "w");
    nuvra::platform::headless::LineWriter writer(devnull);
    nuvra::platform::ChannelSink lines = nuvra::platform::headless::message_sink(writer, 1);
    // The channel gets one callback for single messages and one for batches. Both add to the same
    // count, so the total holds whichever way the events are delivered.
    nuvra::fw::Channel channel(nuvra::platform::ChannelSink(
        [&](nuvra::platform::ChannelMessage m) {
          ++n;
          // Without line writing this short-circuits to true: the message is reported as accepted
          // and dropped without touching the sink.
          return !write_lines || lines(std::move(m));
        },
        [&](const nuvra::platform::ChannelBatch& b) {
          n += b.size();
          return !write_lines || lines.send_batch(b);
        }));
    auto t = Clock::now();
    auto r = nuvra::rt::block_on(
        nuvra::gateway::api::run_event_stream(s.request("/events"), channel, nuvra::rt::CancelToken()));
    // Comes before the clock is read, so the time spent draining the writer counts against the
    // rate.
    writer.drain();
    count_rate(state, write_lines ? "inprocess_lines.events" : "inprocess.events", us_since(t) / 1e6, double(n));
    std::fclose(devnull);
    if (!r || n != std::size_t(kEvents)) state.SkipWithError("not every event arrived");
  }
}
void BM_Events_ApiEventStream_InProcess(benchmark::State& state) { events_in_process(state, false); }
void BM_Events_ApiEventStream_InProcessWithJsonLines(benchmark::State& state) { events_in_process(state, true); }

void BM_Cancel_SilentStream_Headless(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    std::vector<double> us;
    for (int i = 0; i < kCancels; ++i) {
      const int id = s.next_id++;
      const std::string stream = "bench-" + std::to_string(id);
      // Read before the stream is requested. Taken afterwards, it could already include the new
      // request, and the wait below would never end.
      const std::size_t before = s.server.silent_requests();
      // Sent without waiting, since call() would block until the stream's answer, and the stream
      // stays open until it is cancelled.
      s.host->send("{\"call\":" + std::to_string(id) + ",\"cmd\":\"api_text_stream\",\"args\":{\"url\":\"" +
                   s.server.url("/silent") + "\",\"onEvent\":1,\"streamId\":\"" + stream + "\"}}");
      while (s.server.silent_requests() < before + 1) std::this_thread::sleep_for(1ms);
      // Wait for the head message: the stream is then reading a silent body.
      const std::string mine = "{\"call\":" + std::to_string(id) + ",\"message\"";
      while (s.host->line().substr(0, mine.size()) != mine) {
      }
      const int cancel_id = s.next_id++;
      auto t = Clock::now();
      s.host->send("{\"call\":" + std::to_string(cancel_id) +
                   ",\"cmd\":\"cancel_api_stream\",\"args\":{\"streamId\":\"" + stream + "\"}}");
      // The clock stops at the answer of the stream's own call, not that of the cancel call. If
      // the cancel's answer arrives later, the next round's loops skip it by its id.
      const std::string done = "{\"call\":" + std::to_string(id) + ",\"ok\"";
      while (s.host->line().substr(0, done.size()) != done) {
      }
      us.push_back(us_since(t));
      // Frees the server thread of this round, outside the timed span. One release for each
      // request keeps the tickets and the release count in step.
      s.server.release_silent();
    }
    report(state, "cancel", summarise(us));
  }
}

// A trivial inline command: what the host's JSON lines and thread hops cost
// on every call.
void BM_Latency_HostRoundTrip_Inline(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    std::vector<double> us;
    for (int i = 0; i < kRequests; ++i) {
      auto t = Clock::now();
      // Benchmark streams are named "bench-" plus an id, so this names none of them and no request
      // to the server is involved.
      s.host->call(s.next_id++, "cancel_api_stream", R"({"streamId":"none"})");
      us.push_back(us_since(t));
    }
    report(state, "host", summarise(us));
  }
}

// The parser alone on the same body, in the server's piece size.
void BM_Events_ParserOnly(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < kEvents; ++i) body += "data: " + std::to_string(i) + "\n\n";
  for (auto _ : state) {
    nuvra::gateway::api::EventStreamParser parser;
    std::size_t n = 0;
    auto t = Clock::now();
    // Events can fall across a 16,384-byte boundary, so the parser has to carry an unfinished one
    // into the next piece. substr shortens the last piece to what is left.
    for (std::size_t off = 0; off < body.size(); off += 16384) {
      parser.feed_each(std::string_view(body).substr(off, 16384), [&](const nuvra::gateway::api::StreamEventView&) {
        ++n;
        return true;
      });
    }
    count_rate(state, "parser.events", us_since(t) / 1e6, double(n));
  }
}

// One iteration each, because the benchmarks collect their own samples inside the loop. Left to
// itself, the library would choose how often to repeat the whole run.
NUVRA_BENCHMARK(BM_Latency_Curl)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Latency_ApiRequest_Headless)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Latency_ApiRequest_InProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Latency_HostRoundTrip_Inline)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Events_ParserOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Events_Curl)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Events_ApiEventStream_Headless)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Events_ApiEventStream_InProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Events_ApiEventStream_InProcessWithJsonLines)->Iterations(1)->Unit(benchmark::kMillisecond);
NUVRA_BENCHMARK(BM_Cancel_SilentStream_Headless)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  nuvra::test::run_under_guard();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& r = setup().results;
  // Gives 0 when either benchmark was filtered out or the base is zero. A median of 250 us against
  // curl's 200 us prints 1.25x: below 1 is better for latency, above 1 for throughput.
  auto ratio = [&](const char* a, const char* b) { return r.count(a) && r.count(b) && r[b] > 0 ? r[a] / r[b] : 0.0; };
  std::printf(
      "\nlatency, api_request / curl:   median %.2fx  p99 %.2fx (headless)   median %.2fx  p99 %.2fx (in-process)\n",
      ratio("headless.median", "curl.median"), ratio("headless.p99", "curl.p99"),
      ratio("inprocess.median", "curl.median"), ratio("inprocess.p99", "curl.p99"));
  std::printf(
      "throughput, api_event_stream / curl:   %.2fx (headless)   %.2fx (in-process)   %.2fx (in-process, JSON lines "
      "written)\n",
      ratio("headless.events", "curl.events"), ratio("inprocess.events", "curl.events"),
      ratio("inprocess_lines.events", "curl.events"));
  // Reading a name that was never recorded inserts a zero, so a benchmark left out by a filter
  // prints as 0 us.
  std::printf("host round trip of an inline command: median %.0f us, p99 %.0f us; parser alone %.2fx curl\n",
              r["host.median"], r["host.p99"], ratio("parser.events", "curl.events"));
  std::printf("cancel of a silent stream: median %.0f us, p99 %.0f us\n", r["cancel.median"], r["cancel.p99"]);
  benchmark::Shutdown();
  // Ends the child process and waits for it while main is still running, instead of leaving that
  // to the destruction of statics.
  setup().host.reset();
  return 0;
}
