// What every benchmark that starts processes uses: main() under the process
// guard (support/process_guard.h), so nothing it started outlives it however
// it ends, and NUVRA_BENCHMARK(fn), which registers fn as BENCHMARK(fn) does
// but turns an exception out of it (a fixture whose program is missing) into
// a skipped benchmark with the exception's text, instead of ending the run.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>

#include "support/process_guard.h"

namespace nuvra::bench {

template <void (*Body)(::benchmark::State&)>
void skip_on_exception(::benchmark::State& state) {
  try {
    Body(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  } catch (...) {
    state.SkipWithError("the benchmark failed");
  }
}

}  // namespace nuvra::bench

// BENCHMARK_MAIN() under the guard.
#define NUVRA_GUARDED_BENCHMARK_MAIN()                                  \
  int main(int argc, char** argv) {                                     \
    ::nuvra::test::run_under_guard();                                   \
    ::benchmark::Initialize(&argc, argv);                               \
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
    ::benchmark::RunSpecifiedBenchmarks();                              \
    ::benchmark::Shutdown();                                            \
    return 0;                                                           \
  }

#define NUVRA_BENCHMARK(fn) \
  BENCHMARK_PRIVATE_DECLARE(fn) = ::benchmark::RegisterBenchmark(#fn, &::nuvra::bench::skip_on_exception<fn>)
