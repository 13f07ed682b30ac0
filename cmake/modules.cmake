# nuvra_module(<name> DEPS <targets...>)
#
# One folder, one static library "nuvra_<name>" made of every *.cpp in the
# folder except *_test.cpp; the *_test.cpp files become one unit-test binary
# "<name>_unit_tests" registered with ctest. New files need no CMake edit.
# The library and its tests are compiled with NUVRA_BUILDING_<NAME> defined:
# a header private to the library refuses to compile without it, so nothing
# outside the folder can include it.
function(nuvra_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(lib_sources)
  set(test_sources)
  foreach(f ${all_sources})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  add_library(nuvra_${name} STATIC ${lib_sources})
  target_include_directories(nuvra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(nuvra_${name} PUBLIC ${M_DEPS})
  string(TOUPPER "NUVRA_BUILDING_${name}" building)
  target_compile_definitions(nuvra_${name} PRIVATE ${building})
  nuvra_lib_pch(nuvra_${name})
  if(test_sources AND NUVRA_BUILD_TESTS)
    add_executable(${name}_unit_tests ${test_sources})
    target_link_libraries(${name}_unit_tests PRIVATE nuvra_${name} nuvra_test_support ${M_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_unit_tests PRIVATE ${building})
    nuvra_test_target(${name}_unit_tests)
    gtest_discover_tests(${name}_unit_tests DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS unit TIMEOUT 120)
  endif()
endfunction()

# nuvra_private_headers(<target> <module>...)
#
# Lets test code (a benchmark, a fuzzer, the integration tests, another
# module's unit tests) include the modules' private headers, to reach parts
# that no other library may. Program code never takes it: tools/check-layers
# fails on a library of the program that does.
function(nuvra_private_headers target)
  if(NOT TARGET ${target})  # a test target of a tree configured without tests
    return()
  endif()
  foreach(module ${ARGN})
    string(TOUPPER "NUVRA_BUILDING_${module}" building)
    target_compile_definitions(${target} PRIVATE ${building})
  endforeach()
endfunction()
