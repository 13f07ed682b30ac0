// Test seam of base/files/part_file.h: writes after the program's end.
#pragma once

#ifndef NUVRA_BUILDING_FILES
#error "base/files/part_file_testing.h is private to nuvra_files"
#endif

namespace nuvra::files {

// Writes are allowed again after end_unfinished_writes.
void allow_writes_again_for_tests();

}  // namespace nuvra::files
