# Run after a test program is linked (cmake -P): lists the program's tests (--gtest_list_tests)
# and writes one ctest entry per GoogleTest suite, which runs all of that suite's tests in one
# process (--gtest_filter=Suite.*). The tests of one entry share the process, so what one of them
# changes process-wide must be put back by the test or its fixture.
#
# Inputs (-D): TEST_EXECUTABLE, TEST_FILTER (a GoogleTest filter naming whole suites, or empty),
# TEST_WORKING_DIR, TEST_PROPERTIES (further ctest properties of every entry), TEST_TIMEOUT (the
# limit for one test; an entry gets it once per test of its suite, up to TEST_TIMEOUT_CAP),
# TEST_TIMEOUT_CAP, EACH_TEST (one entry per test instead), SEPARATE_SUITES (suites whose tests
# keep an entry each), DISCOVERY_TIMEOUT, CTEST_FILE (the ctest script written).
cmake_minimum_required(VERSION 3.25)

set(filter_argument)
if(TEST_FILTER)
  set(filter_argument "--gtest_filter=${TEST_FILTER}")
endif()
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests ${filter_argument}
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

# The listing: a suite line ("Suite." or "Prefix/Suite.  # TypeParam = ...") and under it its
# tests, indented by two spaces, each perhaps followed by "  # GetParam() = ...".
# Semicolons and brackets in parameter descriptions would upset list handling: drop them first.
string(REGEX REPLACE "[][;]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(current "")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "gtest_main\\.cc")
    continue()
  endif()
  if(line MATCHES "^  ")
    string(REGEX REPLACE "^  ([^ ]+).*" "\\1" test "${line}")
    list(APPEND tests_${current} "${test}")
  else()
    string(REGEX REPLACE "\\.( *#.*)?$" "" current "${line}")
    list(APPEND suites "${current}")
    set(tests_${current})
  endif()
endforeach()

# A suite entry is reported skipped only when every one of its tests skipped: GoogleTest's summary
# then says no test passed, lists the skipped ones, and ends there (a failure or a sanitizer's
# report would follow it). One skipped test among passing ones leaves the entry passed.
set(all_skipped
  "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")

# With EACH_TEST set, and for the suites named in SEPARATE_SUITES, one entry per test instead,
# under the test's own limit.
set(entries)
set(timeouts)
foreach(suite IN LISTS suites)
  if(EACH_TEST OR suite IN_LIST SEPARATE_SUITES)
    foreach(test IN LISTS tests_${suite})
      list(APPEND entries "${suite}.${test}")
      list(APPEND timeouts ${TEST_TIMEOUT})
    endforeach()
  else()
    list(LENGTH tests_${suite} count)
    math(EXPR timeout "${TEST_TIMEOUT} * ${count}")
    if(timeout GREATER TEST_TIMEOUT_CAP)
      set(timeout ${TEST_TIMEOUT_CAP})
    endif()
    if(timeout LESS TEST_TIMEOUT)
      set(timeout ${TEST_TIMEOUT})
    endif()
    list(APPEND entries "${suite}.*")
    list(APPEND timeouts ${timeout})
  endif()
endforeach()

set(script "")
foreach(name timeout IN ZIP_LISTS entries timeouts)
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==] TIMEOUT ${timeout}")
  foreach(property IN LISTS TEST_PROPERTIES)
    string(APPEND script " [==[${property}]==]")
  endforeach()
  string(APPEND script ")\n")
  # A suite or test whose name starts with DISABLED_ runs only on request, as in GoogleTest.
  if(name MATCHES "^DISABLED_|\\.DISABLED_")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
