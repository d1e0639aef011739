# Run after a test program is linked (cmake -P): lists the program's tests (--gtest_list_tests)
# and writes one ctest entry per GoogleTest suite, which runs all of that suite's tests in one
# process (--gtest_filter=Suite.*). The tests of one entry share the process, so what one of them
# changes process-wide must be put back by the test or its fixture.
#
# Inputs (-D): TEST_EXECUTABLE, TEST_FILTER (a GoogleTest filter naming whole suites, or empty),
# TEST_WORKING_DIR, TEST_PROPERTIES (further ctest properties of every entry), TEST_TIMEOUT (the
# limit for one test; an entry gets it once per test of its suite, up to TEST_TIMEOUT_CAP),
# TEST_TIMEOUT_CAP, EACH_TEST (one entry per test instead), SEPARATE_SUITES (suites whose tests
# keep an entry each), DISCOVERY_TIMEOUT, CTEST_FILE (the ctest script written), COSTS_FILE (the
# seconds of the longest entries, below).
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

# The order ctest starts the entries in: ctest starts the entry of the highest COST first, and one
# that takes two slots only when two are free at once, which while one-slot entries keep taking
# each slot as it frees happens only when another two-slot entry ends. Left to its own order, the
# two-slot entries ran last, two at a time, and a long entry started late ran on alone at the end.
# So an entry of COSTS_FILE ("<seconds> <entry>" lines) starts first when it alone runs for a long
# while (its time's end is then hidden behind the others), then the two-slot ones, one after
# another beside the one-slot entries, then the rest, each group by its seconds. Only one or two
# entries may be that long: four one-slot entries starting together would fill the slots, and the
# two-slot ones would wait for the end again. An entry the file does not name gets ctest's own
# measure of its last runs, from the build folder.
set(long_entry_seconds 150)
set(processors 1)
list(FIND TEST_PROPERTIES PROCESSORS processors_at)
if(NOT processors_at EQUAL -1)
  math(EXPR processors_at "${processors_at} + 1")
  list(GET TEST_PROPERTIES ${processors_at} processors)
endif()
set(cost_lines)
if(COSTS_FILE)
  file(STRINGS "${COSTS_FILE}" cost_lines REGEX "^[0-9]+ ")
endif()
set(costed_entries)
set(costs)
foreach(line IN LISTS cost_lines)
  string(REGEX REPLACE "^([0-9]+) (.*)$" "\\1" seconds "${line}")
  string(REGEX REPLACE "^([0-9]+) (.*)$" "\\2" entry "${line}")
  if(entry IN_LIST entries)
    if(seconds GREATER_EQUAL long_entry_seconds)
      math(EXPR cost "200000 + ${seconds}")
    elseif(processors GREATER 1)
      math(EXPR cost "100000 + ${seconds}")
    else()
      set(cost ${seconds})
    endif()
    list(APPEND costed_entries "${entry}")
    list(APPEND costs ${cost})
  endif()
endforeach()

set(script "")
foreach(name timeout IN ZIP_LISTS entries timeouts)
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${name}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==] TIMEOUT ${timeout}")
  list(FIND costed_entries "${name}" cost_at)
  if(NOT cost_at EQUAL -1)
    list(GET costs ${cost_at} cost)
    string(APPEND script " COST ${cost}")
  endif()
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
