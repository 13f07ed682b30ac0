# Compile time. Nearly all of it is the heavy headers every source parses and
# instantiates again (the standard library, nlohmann/json, gtest and gmock), so:
# one precompiled header for the libraries and one for the test executables,
# test sources compiled in batches (unity), tests at -O0, and mold to link.

option(NUVRA_PCH "Precompiled headers for the libraries and the tests" ON)
option(NUVRA_UNITY_TESTS "Compile the test executables' sources in batches" ON)
set(NUVRA_UNITY_BATCH 8 CACHE STRING "Sources per batch in a unity build")

# -pthread on every compile line, so that the precompiled headers and the
# sources that use them agree on it.
add_compile_options(-pthread)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # A header's time stamp in the PCH would defeat the compiler cache.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

find_program(NUVRA_MOLD mold)
if(NUVRA_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

set(nuvra_pch_std_headers
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>)
set(nuvra_pch_lib_headers ${nuvra_pch_std_headers} <nlohmann/json.hpp> <tl/expected.hpp>)
set(nuvra_pch_test_headers ${nuvra_pch_lib_headers} <gtest/gtest.h> <gmock/gmock.h>)

# Test executables build at -O0: their own code gains nothing from the
# optimiser, and the libraries they test keep the tree's flags.
function(nuvra_test_options target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:Debug>:-O0>")
endfunction()

# Holders of the two shared PCHs. A PCH is valid only for sources compiled with
# the same flags, so each holder has the flags of the targets that reuse it.
if(NUVRA_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/nuvra_pch_holder.cpp "// precompiled headers only\n")
  add_library(nuvra_pch_lib OBJECT ${CMAKE_BINARY_DIR}/nuvra_pch_holder.cpp)
  target_link_libraries(nuvra_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  set_target_properties(nuvra_pch_lib PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_precompile_headers(nuvra_pch_lib PRIVATE ${nuvra_pch_lib_headers})
endif()
if(NUVRA_PCH AND NUVRA_BUILD_TESTS)
  file(WRITE ${CMAKE_BINARY_DIR}/nuvra_pch_test_main.cpp "int main() { return 0; }\n")
  add_executable(nuvra_pch_test ${CMAKE_BINARY_DIR}/nuvra_pch_test_main.cpp)
  # The test support library's usage requirements (definitions, include
  # folders) are the ones every test executable compiles with.
  target_link_libraries(nuvra_pch_test PRIVATE nuvra_test_support GTest::gtest GTest::gmock)
  nuvra_test_options(nuvra_pch_test)
  target_precompile_headers(nuvra_pch_test PRIVATE ${nuvra_pch_test_headers})
endif()

function(nuvra_lib_pch target)
  if(NUVRA_PCH)
    target_precompile_headers(${target} REUSE_FROM nuvra_pch_lib)
  endif()
endfunction()

# Replaces a target's sources by batches of NUVRA_UNITY_BATCH sources each.
# The batches include the sources by their path in the checkout (not an
# absolute one), so a fresh clone in another folder still hits the compiler
# cache. Sources in a batch share one translation unit: names at namespace
# scope in an anonymous namespace must differ between them.
function(nuvra_unity target)
  get_target_property(sources ${target} SOURCES)
  set(rels)
  foreach(src ${sources})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${abs}" in_checkout)
    if(abs MATCHES "\\.cpp$" AND in_checkout)
      cmake_path(RELATIVE_PATH abs BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
      list(APPEND rels ${rel})
      set_source_files_properties(${abs} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
  list(LENGTH rels count)
  set(units)
  set(index 0)
  set(first 0)
  while(first LESS count)
    set(text "// Generated: a batch of ${target}'s sources compiled as one.\n")
    math(EXPR last "${first} + ${NUVRA_UNITY_BATCH} - 1")
    if(last GREATER_EQUAL count)
      math(EXPR last "${count} - 1")
    endif()
    foreach(i RANGE ${first} ${last})
      list(GET rels ${i} r)
      string(APPEND text "#include \"${r}\"\n")
    endforeach()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity_${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}")
    list(APPEND units ${unit})
    math(EXPR index "${index} + 1")
    math(EXPR first "${last} + 1")
  endwhile()
  target_sources(${target} PRIVATE ${units})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# A test executable: the shared test PCH, -O0, and batches unless NO_UNITY.
function(nuvra_test_target target)
  cmake_parse_arguments(T "NO_UNITY" "" "" ${ARGN})
  nuvra_test_options(${target})
  if(NUVRA_PCH)
    target_precompile_headers(${target} REUSE_FROM nuvra_pch_test)
  endif()
  if(NUVRA_UNITY_TESTS AND NOT T_NO_UNITY)
    nuvra_unity(${target})
  endif()
endfunction()
