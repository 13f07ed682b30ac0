# Every library comes from a Debian 12 package; ./dev deps installs them.
# With NUVRA_BUILD_TESTS off, nothing here or below needs a test package.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED)
if(NUVRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(VIPS IMPORTED_TARGET vips-cpp)

if(NUVRA_BUILD_DESKTOP)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  pkg_check_modules(KEYBINDER REQUIRED IMPORTED_TARGET keybinder-3.0)
  pkg_check_modules(NOTIFY REQUIRED IMPORTED_TARGET libnotify)
endif()

# Header-only libraries.
if(NOT EXISTS /usr/include/tl/expected.hpp)
  message(FATAL_ERROR "tl::expected missing: install libexpected-dev")
endif()
if(NOT EXISTS /usr/include/asio.hpp)
  message(FATAL_ERROR "standalone Asio missing: install libasio-dev")
endif()

find_library(HIGHWAYHASH_LIB highwayhash REQUIRED)

# BLAKE3: the C sources shipped by Debian, compiled here with their SIMD
# kernels on x86-64 (chosen at run time by blake3_dispatch.c).
file(GLOB BLAKE3_DIR /usr/share/cargo/registry/blake3-*/c)
if(BLAKE3_DIR)
  list(GET BLAKE3_DIR 0 BLAKE3_DIR)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    enable_language(ASM)
    add_library(blake3 STATIC
      ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c
      ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
      ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  else()
    add_library(blake3 STATIC
      ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c)
    target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  endif()
  set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
endif()
