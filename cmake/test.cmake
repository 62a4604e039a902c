# SPDX-License-Identifier: LGPL-2.1-or-later
# vorlix_test(<name> SOURCES <files> [LIBS <libraries>] [LABELS <label>]
#             [MAIN <main>] [TIMEOUT <seconds>]):
# a GoogleTest executable on the harness (tests/harness); every test case
# runs as a process of its own, so the module's process-wide state starts
# fresh in each. MAIN is what gives the executable its main: gtest's own
# unless given (vorlix_test_users_main for tests with the test users).
# TIMEOUT is each case's, 180 s unless given. One label per executable
# (ctest -L takes a pattern): tests of threaded flows carry "threads" in
# it, and the ThreadSanitizer build runs those.
function(vorlix_test name)
  cmake_parse_arguments(T "" "MAIN;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_MAIN)
    set(T_MAIN GTest::gtest_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 180)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vorlix_harness GTest::gtest GTest::gmock ${T_MAIN})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
