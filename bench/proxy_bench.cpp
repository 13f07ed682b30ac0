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
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/api_request.h"
#include "gateway/api_request_send.h"
#include "gateway/event_stream.h"
#include "gateway/stream_runs.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 2000;
constexpr int kEvents = 1000000;
constexpr int kCancels = 50;

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

struct Latency {
  double median_us = 0, p99_us = 0;
};

Latency summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return {};
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Runs argv and gives its standard output.
std::string run_capture(const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// nuvra-headless on pipes, read on the caller's thread with no JSON parsing
// of message lines, so the driver costs as little as it can.
class RawHost {
 public:
  RawHost() : home_("nuvra-bench") {
    std::vector<std::string> env = {"HOME=" + home_.path().string(),
                                    "XDG_DATA_HOME=" + (home_.path() / ".local/share").string(),
                                    "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
                                    "XDG_CACHE_HOME=" + (home_.path() / ".cache").string(),
                                    "SSL_CERT_FILE=" + nuvra::test::test_ca().ca_file.string()};
    if (const char* p = getenv("PATH")) env.push_back(std::string("PATH=") + p);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::string program = NUVRA_HEADLESS_PATH;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    while (line().find("\"ready\"") == std::string_view::npos) {
    }
  }
  ~RawHost() {
    send(R"({"quit":true})");
    ::close(in_);
    int status;
    waitpid(pid_, &status, 0);
    ::close(out_);
  }

  void send(const std::string& text) {
    std::string l = text + "\n";
    for (std::size_t off = 0; off < l.size();) {
      ssize_t n = ::write(in_, l.data() + off, l.size() - off);
      if (n <= 0) throw std::runtime_error("host gone");
      off += std::size_t(n);
    }
  }

  // The next line (valid until the next call).
  std::string_view line() {
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string_view l(buf_.data() + pos_, nl - pos_);
        pos_ = nl + 1;
        return l;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      const std::size_t old = buf_.size();
      buf_.resize(old + (1 << 20));
      ssize_t n = ::read(out_, buf_.data() + old, 1 << 20);
      if (n <= 0) throw std::runtime_error("host closed its output");
      buf_.resize(old + std::size_t(n));
    }
  }

  // Sends a call and reads up to its answer; counts its channel messages.
  std::string call(int id, const std::string& cmd, const std::string& args, std::size_t* messages = nullptr) {
    send("{\"call\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}");
    const std::string mine = "{\"call\":" + std::to_string(id) + ",";
    for (;;) {
      std::string_view l = line();
      if (l.substr(0, mine.size()) != mine) continue;
      std::string_view rest = l.substr(mine.size());
      if (rest.substr(0, 10) == "\"message\":") {
        if (messages) ++*messages;
        continue;
      }
      return std::string(rest);
    }
  }

 private:
  nuvra::test::TempDir home_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The loopback HTTPS API of the benchmark: the test CA's certificate, TCP
// no-delay (a small answer must not wait for Nagle's algorithm), keep-alive
// for every request of a run.
class BenchServer {
 public:
  BenchServer() : server_(nuvra::test::test_ca().cert_file.c_str(), nuvra::test::test_ca().key_file.c_str()) {
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000000);
    server_.set_keep_alive_timeout(30);
    std::string piece;
    for (int i = 0; i < kEvents; ++i) {
      piece += "data: " + std::to_string(i) + "\n\n";
      if (piece.size() >= 60000) pieces_.push_back(std::move(piece)), piece.clear();
    }
    if (!piece.empty()) pieces_.push_back(piece);
    auto small = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    };
    auto events = [this](const httplib::Request&, httplib::Response& res) {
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
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BenchServer() {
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

struct Setup {
  BenchServer server;
  std::unique_ptr<RawHost> host;
  int next_id = 1;
  std::map<std::string, double> results;

  Setup() {
    setenv("SSL_CERT_FILE", nuvra::test::test_ca().ca_file.c_str(), 1);
    host = std::make_unique<RawHost>();
    host->call(next_id++, "configure_api_origins", "{\"origins\":[\"" + server.origin() + "\"]}");
  }

  nuvra::gateway::ApiRequest request(const std::string& path) {
    nuvra::gateway::ApiOriginsRecord r;
    r.origins = {server.origin()};
    return *nuvra::gateway::build_api_request(nuvra::gateway::http::shared_http_client(), r, "GET", server.url(path),
                                              "");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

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
    std::string out = run_capture({"curl", "-s", "--cacert", nuvra::test::test_ca().ca_file.string(), "-w",
                                   "%{time_total}\\n", "-K", config.string()});
    std::vector<double> us;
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
  for (int i = 0; i < 50; ++i) s.host->call(s.next_id++, "api_request", args);  // warm
  for (auto _ : state) {
    std::vector<double> us;
    for (int i = 0; i < kRequests; ++i) {
      auto t = Clock::now();
      std::string answer = s.host->call(s.next_id++, "api_request", args);
      us.push_back(us_since(t));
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
      auto r = nuvra::gateway::send_api_request(s.request("/small"));
      us.push_back(us_since(t));
      if (!r || r->status != 200) state.SkipWithError("request failed");
    }
    report(state, "inprocess", summarise(us));
  }
}

void count_rate(benchmark::State& state, const std::string& name, double seconds, double events) {
  state.counters["events_per_s"] = events / seconds;
  state.counters["seconds"] = seconds;
  setup().results[name] = events / seconds;
}

void BM_Events_Curl(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto t = Clock::now();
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
    std::string answer = s.host->call(s.next_id++, "api_event_stream", args, &messages);
    count_rate(state, "headless.events", us_since(t) / 1e6, double(messages));
    if (messages != kEvents || answer.find("\"cancelled\":false") == std::string::npos) {
      state.SkipWithError("not every event arrived");
    }
  }
}

// Parsing and building each message, then either dropping it or writing it
// as the headless host does (one JSON line): where the host's time goes.
void events_in_process(benchmark::State& state, bool write_lines) {
  auto& s = setup();
  for (auto _ : state) {
    std::atomic<std::size_t> n{0};
    std::FILE* devnull = std::fopen("/dev/null", "w");
    nuvra::fw::Channel channel([&](nuvra::fw::Json m) {
      ++n;
      if (write_lines) {
        std::string line = nuvra::fw::Json{{"call", 1}, {"message", std::move(m)}}.dump(
            -1, ' ', false, nuvra::fw::Json::error_handler_t::replace);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), devnull);
        std::fflush(devnull);
      }
      return true;
    });
    auto t = Clock::now();
    auto r = nuvra::gateway::run_event_stream(s.request("/events"), channel, nuvra::rt::CancelToken());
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
      const std::size_t before = s.server.silent_requests();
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
      const std::string done = "{\"call\":" + std::to_string(id) + ",\"ok\"";
      while (s.host->line().substr(0, done.size()) != done) {
      }
      us.push_back(us_since(t));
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
    nuvra::gateway::EventStreamParser parser;
    std::size_t n = 0;
    auto t = Clock::now();
    for (std::size_t off = 0; off < body.size(); off += 16384) {
      auto events = parser.feed(std::string_view(body).substr(off, 16384));
      n += events->size();
    }
    count_rate(state, "parser.events", us_since(t) / 1e6, double(n));
  }
}

BENCHMARK(BM_Latency_Curl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_ApiRequest_Headless)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_ApiRequest_InProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Latency_HostRoundTrip_Inline)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_ParserOnly)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_Curl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_ApiEventStream_Headless)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_ApiEventStream_InProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Events_ApiEventStream_InProcessWithJsonLines)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cancel_SilentStream_Headless)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto& r = setup().results;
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
  std::printf("host round trip of an inline command: median %.0f us, p99 %.0f us; parser alone %.2fx curl\n",
              r["host.median"], r["host.p99"], ratio("parser.events", "curl.events"));
  std::printf("cancel of a silent stream: median %.0f us, p99 %.0f us\n", r["cancel.median"], r["cancel.p99"]);
  benchmark::Shutdown();
  setup().host.reset();
  return 0;
}
