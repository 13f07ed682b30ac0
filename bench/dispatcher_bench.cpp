// The dispatcher's own cost per call (in process, through App::handle_ipc on
// the headless platform, JSON text in and JSON text out), and the bridge's
// cost per MiB of raw body through nuvra-headless (JSON lines, Base64).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "benchmark_guard.h"
#include "framework/compiled.h"
#include "platform/bridge.h"
#include "platform/headless/headless_platform.h"
#include "runtime/base64.h"
#include "shell/app_main.h"
#include "support/headless_host.h"

namespace {

using nuvra::fw::Json;
namespace platform = nuvra::platform;

// The real builder and command table over a headless platform whose loop is
// not running: inline commands run on the calling thread, tasks on the pool.
struct InProcess {
  platform::headless::HeadlessPlatform pf{[](const Json&) {}};
  std::shared_ptr<nuvra::fw::App> app;
  InProcess() {
    (void)nuvra::fw::compiled_config();
    auto b = nuvra::shell::assemble_builder();
    auto built = b.build(nuvra::fw::compiled_config(), nuvra::fw::embedded_bundle(), pf, {"nuvra"});
    if (!built) throw std::runtime_error(built.error());
    app = *built;
  }
  static InProcess& get() {
    static auto* p = new InProcess();  // lives for the process, like the program's App
    return *p;
  }
};

// One call: parse the arguments' JSON text, dispatch, serialise the answer.
void dispatch(benchmark::State& state, const char* cmd, const char* args_text) {
  auto& ip = InProcess::get();
  std::mutex mu;
  std::condition_variable cv;
  std::size_t answered = 0, bytes_out = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    platform::IpcCall call;
    call.command = cmd;
    call.body = Json::parse(args_text);
    call.window_label = "main";
    call.answer = [&](platform::Answer a) {
      std::string out = a.json.dump(-1, ' ', false, Json::error_handler_t::replace);
      std::lock_guard lk(mu);
      bytes_out += out.size();
      ++answered;
      cv.notify_one();
    };
    ip.app->handle_ipc(std::move(call));
    ++calls;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return answered == calls; });
  }
  state.counters["answer_bytes"] = double(bytes_out) / double(calls ? calls : 1);
}

void BM_UnknownCommand(benchmark::State& s) { dispatch(s, "Notify", "{}"); }
void BM_RefusedArgument(benchmark::State& s) { dispatch(s, "notify", R"({"title":"Rendered","bodyText":"x"})"); }
void BM_InlineAppReady(benchmark::State& s) { dispatch(s, "app_ready", "{}"); }
void BM_SyncCommand(benchmark::State& s) { dispatch(s, "render_runtime_status", "{}"); }
// Origins are never declared here, so the body refuses before any network.
void BM_TaskCommand(benchmark::State& s) {
  dispatch(s, "api_request",
           R"({"method":"POST","url":"https://api.nuvra.app/v1/x","bearer":"t","body":{"a":[1,2,3]},)"
           R"("headers":{"content-type":"application/json"}})");
}

NUVRA_BENCHMARK(BM_UnknownCommand);
NUVRA_BENCHMARK(BM_RefusedArgument);
NUVRA_BENCHMARK(BM_InlineAppReady);
NUVRA_BENCHMARK(BM_SyncCommand);
NUVRA_BENCHMARK(BM_TaskCommand)->UseRealTime();

// A raw body through the host and back: Base64 decoding on the host's side,
// dispatch, and the answer line. `notify` refuses a raw body at its first key,
// so the figure is the bridge's, not a command body's.
void BM_RawBodyRoundTrip(benchmark::State& state) {
  static nuvra::test::HeadlessHost* host = new nuvra::test::HeadlessHost();
  const std::size_t size = std::size_t(state.range(0)) << 20;
  std::vector<std::uint8_t> body(size);
  for (std::size_t i = 0; i < size; ++i) body[i] = std::uint8_t(i * 131 + 7);
  const std::string b64 = nuvra::rt::base64_encode(body);
  for (auto _ : state) {
    int id = host->next_id();
    host->send_raw(R"({"call":)" + std::to_string(id) + R"(,"cmd":"notify","headers":{},"body":")" + b64 + "\"}");
    auto a = host->wait_answer(id, std::chrono::seconds(120));
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}
NUVRA_BENCHMARK(BM_RawBodyRoundTrip)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

NUVRA_GUARDED_BENCHMARK_MAIN()
