// Test seam of runtime/secret.h: what is overwritten, seen by the test that
// asks whether a credential was.
#pragma once

#ifndef NUVRA_BUILDING_RUNTIME
#error "runtime/secret_testing.h is private to nuvra_runtime"
#endif

#include <functional>
#include <string_view>

namespace nuvra::rt {

// Sees each text just before it is overwritten (empty: none).
void set_wipe_observer_for_tests(std::function<void(std::string_view)> observer);

}  // namespace nuvra::rt
