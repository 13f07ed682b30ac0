// Test seam of runtime/child_process.h: children after the program's end.
#pragma once

#ifndef NUVRA_BUILDING_RUNTIME
#error "runtime/child_process_testing.h is private to nuvra_runtime"
#endif

namespace nuvra::rt {

// Children may start again after end_child_processes.
void allow_children_again_for_tests();

}  // namespace nuvra::rt
