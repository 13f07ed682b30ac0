// The JSON reader: time against an object's member count (linear: the same
// time per member at 10 thousand and 3 million), beside nlohmann's own parser
// of insertion-ordered objects (quadratic); bytes a second of a mixed text, of
// long strings and of a refused one; an object whose first member is large,
// against the members that follow it; and through nuvra-headless, the peak
// memory of lines that nest too deep, hold a million members or carry byte
// arrays past a command's limit, against the line's size.
//
//   ./dev bench --benchmark_filter=Json
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_support.h"
#include "benchmark_guard.h"
#include "runtime/json_reader.h"
#include "support/headless_host.h"

namespace {

using namespace std::chrono_literals;
using nuvra::rt::Json;
using nuvra::test::HeadlessHost;

std::string members_text(std::size_t n) {
  std::string s = "{";
  s.reserve(16 * n);
  for (std::size_t i = 0; i < n; ++i) s += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i % 10);
  return s + "}";
}

void BM_JsonReadMembers(benchmark::State& state) {
  const std::string text = members_text(std::size_t(state.range(0)));
  for (auto _ : state) {
    auto v = nuvra::rt::read_json(text);
    if (!v || v->size() != std::size_t(state.range(0))) state.SkipWithError("not read");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
NUVRA_BENCHMARK(BM_JsonReadMembers)->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(3000000)->Unit(benchmark::kMillisecond);

// A studio response's mix, about a megabyte: names, texts with escapes and
// non-ASCII, integers, decimals, nesting a few levels deep.
std::string mixed_text() {
  std::string s = "[";
  for (int i = 0; s.size() < (1u << 20); ++i) {
    if (i) s += ',';
    s +=
        R"({"id":"item-)" + std::to_string(i) + R"(","title":"A walk at night \u2014 \"take )" + std::to_string(i % 7) +
        R"(\"","prompt":"slow dolly in, warm light, f/2.8, 35mm, caf\u00e9 neon, r\u00e9sum\u00e9 \ud83c\udfac\nsecond line",)"
        R"("seed":)" +
        std::to_string(1234567 * i % 100000007) + R"(,"scale":)" + std::to_string(0.25 + i % 9) +
        R"(,"tags":["a","bb","ccc"],"size":{"w":1920,"h":1080},"done":true,"parent":null})";
  }
  return s + "]";
}

void BM_JsonReadMixedText(benchmark::State& state) {
  const std::string text = mixed_text();
  for (auto _ : state) {
    auto v = nuvra::rt::read_json(text);
    if (!v) state.SkipWithError("not read");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
NUVRA_BENCHMARK(BM_JsonReadMixedText)->Unit(benchmark::kMillisecond);

// Long texts, as prompts and file lists bring them: the scan goes eight
// bytes at a time.
std::string strings_text() {
  std::string s = "[";
  for (int i = 0; s.size() < (1u << 20); ++i) {
    if (i) s += ',';
    s += '"' + std::string(1000, char('a' + i % 26)) + "\\n" + std::string(20, 'b') + '"';
  }
  return s + "]";
}

void BM_JsonReadStrings(benchmark::State& state) {
  const std::string text = strings_text();
  for (auto _ : state) benchmark::DoNotOptimize(nuvra::rt::read_json(text));
  state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
NUVRA_BENCHMARK(BM_JsonReadStrings)->Unit(benchmark::kMillisecond);

// A refused text costs no more than reading up to the fault.
void BM_JsonReadRefused(benchmark::State& state) {
  const std::string text = R"({"type":"progress","stage":"encode","progress":0.5,"renderedFrames":12} trailing)";
  for (auto _ : state) benchmark::DoNotOptimize(nuvra::rt::read_json(text));
  state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
NUVRA_BENCHMARK(BM_JsonReadRefused);

// A large first member followed by more: the same time whatever number
// follows (an object's own vector copied its members, deep, when it grew).
void BM_JsonReadLargeFirstMember(benchmark::State& state) {
  std::string text = "{\"clips\":[";
  for (int i = 0; i < 200000; ++i)
    text += (i ? "," : "") + std::string("\"clip-") + std::to_string(i) + "-of-the-timeline\"";
  text += "]";
  for (int i = 0; i < state.range(0); ++i) text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  for (auto _ : state) {
    auto v = nuvra::rt::read_json(text);
    if (!v) state.SkipWithError("not read");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
NUVRA_BENCHMARK(BM_JsonReadLargeFirstMember)->Arg(0)->Arg(1)->Arg(32)->Unit(benchmark::kMillisecond);

// What every site used before: nlohmann's parser looks each name up linearly.
void BM_JsonNlohmannOrderedMembers(benchmark::State& state) {
  const std::string text = members_text(std::size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
NUVRA_BENCHMARK(BM_JsonNlohmannOrderedMembers)->Arg(10000)->Arg(30000)->Unit(benchmark::kMillisecond)->Iterations(1);

std::string byte_array(std::size_t n) {
  std::string s = "[";
  s.reserve(2 * n + 2);
  for (std::size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

std::string headless_line(int index) {
  auto line = [](const std::string& cmd, const std::string& args) {
    return R"({"call":1000,"cmd":")" + cmd + R"(","args":)" + args + "}";
  };
  switch (index) {
    case 0:
      return line("notify", R"({"title":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"body":"b"})");
    case 1: return line("notify", R"({"title":)" + members_text(1000000) + R"(,"body":"b"})");
    case 2:  // the issue's 64 MB array: 32 M elements
      return line("upload_bytes",
                  R"({"apiBase":"https://api.invalid","fileName":"a.png","contentType":"image/png","bytes":)" +
                      byte_array(32u << 20) + "}");
    default: return line("save_export_file", R"({"fileName":"a.mp4","bytes":)" + byte_array((64u << 20) + 1) + "}");
  }
}

// A fresh host for each line: its peak memory above the idle host's, as a
// multiple of the line.
void BM_JsonHeadlessPeak(benchmark::State& state) {
  static const char* const names[] = {"100,000 deep", "1,000,000 members", "upload_bytes 32 Mi elements",
                                      "save_export_file 64 MiB + 1"};
  const std::string line = headless_line(int(state.range(0)));
  state.SetLabel(names[state.range(0)]);
  double peak_mib = 0, seconds = 0;
  for (auto _ : state) {
    HeadlessHost host;
    const long idle = nuvra::bench::peak_rss_kib(host.pid());
    const auto t0 = std::chrono::steady_clock::now();
    host.send_raw(line);
    auto answer = host.wait_for([](const Json& j) { return j.value("call", Json()) == 1000; }, 600s);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!answer || !host.call("app_ready").contains("ok")) state.SkipWithError("no answer");
    peak_mib = double(nuvra::bench::peak_rss_kib(host.pid()) - idle) / 1024;
  }
  state.counters["line_MiB"] = double(line.size()) / (1 << 20);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["peak_per_line"] = peak_mib / (double(line.size()) / (1 << 20));
  state.counters["answer_s"] = seconds;
}
NUVRA_BENCHMARK(BM_JsonHeadlessPeak)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

NUVRA_GUARDED_BENCHMARK_MAIN()
