# SPDX-License-Identifier: LGPL-2.1-or-later
# Decides whether the fuzz targets can be built here and, if so, builds the
# whole tree with libFuzzer's coverage hooks, AddressSanitizer and
# UndefinedBehaviorSanitizer. VORLIX_FUZZ_TARGETS says the outcome.
set(VORLIX_FUZZ_TARGETS OFF)
if(NOT VORLIX_FUZZ)
  message(STATUS "Fuzz targets: not built (configure with CC=clang CXX=clang++ -DVORLIX_FUZZ=ON, or run scripts/fuzz.sh)")
elseif(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
  message(STATUS "Fuzz targets: skipped, libFuzzer needs clang (CC=clang CXX=clang++); this is ${CMAKE_CXX_COMPILER_ID}")
else()
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,address,undefined")
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *, std::size_t) { return 0; }
  ]] VORLIX_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT VORLIX_HAVE_LIBFUZZER)
    message(STATUS "Fuzz targets: skipped, clang cannot link libFuzzer here (package libclang-rt-14-dev)")
  elseif(VORLIX_SANITIZE)
    message(FATAL_ERROR "VORLIX_FUZZ brings its own sanitizers; leave VORLIX_SANITIZE empty")
  else()
    set(VORLIX_FUZZ_TARGETS ON)
    message(STATUS "Fuzz targets: built, with libFuzzer, address and undefined sanitizers")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    # clang does not see the message id behind N_() (consteval) as the
    # literal format it is; the GCC builds keep this check.
    add_compile_options(-Wno-format-nonliteral)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()
