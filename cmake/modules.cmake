# velorand_module(<name> SOURCES ... TESTS ... DEPS ... [TEST_TIMEOUT seconds])
# One static library per source directory, plus one GoogleTest binary for the
# *_test.cpp files that sit next to its sources.
function(velorand_module name)
  cmake_parse_arguments(M "" "TEST_TIMEOUT" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  if(NOT M_TEST_TIMEOUT)
    set(M_TEST_TIMEOUT 120)
  endif()
  add_library(velorand_${name} STATIC ${M_SOURCES})
  target_include_directories(velorand_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velorand_${name} PUBLIC ${M_DEPS})
  if(VELORAND_TESTS AND M_TESTS)
    add_executable(${name}_test ${M_TESTS})
    target_link_libraries(${name}_test PRIVATE velorand_${name} velorand_testing ${M_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    # A test that skips (no root, a missing peer) is reported as skipped, never as passed.
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS unit TIMEOUT ${M_TEST_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endfunction()
