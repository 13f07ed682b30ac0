// Where this checkout and its build tree are. The paths live in one
// generated file, so the sources that use them compile the same in every
// checkout and a fresh clone elsewhere reuses the compiler cache.
#pragma once

namespace nuvra::test {

const char* source_dir();     // the checkout
const char* binary_dir();     // the build tree
const char* headless_path();  // the build tree's nuvra-headless

}  // namespace nuvra::test
