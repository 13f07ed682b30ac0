// Test seam of runtime/fd.h: opening as a kernel without openat2 would.
#pragma once

#ifndef NUVRA_BUILDING_RUNTIME
#error "runtime/fd_testing.h is private to nuvra_runtime"
#endif

namespace nuvra::rt {

// False opens as a kernel without openat2 would, true restores the usual way.
void use_openat2_for_tests(bool on);

}  // namespace nuvra::rt
