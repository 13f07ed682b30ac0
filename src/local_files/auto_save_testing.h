// Test seam of local_files/auto_save.h: a step between the folder's tests.
#pragma once

#ifndef NUVRA_BUILDING_LOCAL_FILES
#error "local_files/auto_save_testing.h is private to nuvra_local_files"
#endif

#include <functional>

namespace nuvra::local_files {

// Runs between the path tests and the opening of the folder (tests swap the
// folder there); empty by default.
void set_auto_save_hook_for_tests(std::function<void()> hook);

}  // namespace nuvra::local_files
