// Test seam of runtime/runtime.h: the memory trims of the one runtime.
#pragma once

#ifndef NUVRA_BUILDING_RUNTIME
#error "runtime/runtime_testing.h is private to nuvra_runtime"
#endif

#include <chrono>
#include <cstddef>

namespace nuvra::rt {

// The trims done so far.
std::size_t trims_for_tests();
// A trim schedule of other spans than the program's.
void set_trim_timing_for_tests(std::chrono::milliseconds quiet, std::chrono::milliseconds spacing);

}  // namespace nuvra::rt
