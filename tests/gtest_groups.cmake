# Registers the tests of one GoogleTest executable with ctest in small groups: each ctest test is
# one start of the executable that runs up to GROUP_SIZE tests, in the order the executable lists
# them: a suite's tests, or the tests of several small suites that follow one another. Run after
# each link (cmake -P, from kelvanore_gtest_groups in tests/CMakeLists.txt); writes OUTPUT, which
# ctest includes.
#
#   -DEXECUTABLE=<test program> -DFILTER=<gtest filter or empty> -DGROUP_SIZE=<n>
#   -DWORKING_DIRECTORY=<dir> -DOUTPUT=<file to write>
#
# A start of a test program of the sanitizer build costs about 0.4 CPU seconds before and after
# its tests (AddressSanitizer registering the globals of a 100 MB executable, and the leak check
# scanning them at exit), while half of the tests take less than 0.65 s with it: a start for each
# of the 680-odd tests was about 270 of the test phase's 1,375 CPU seconds. Groups of six, one
# suite each, started 237 times, 74 of them for a suite of one test; with the small suites packed
# together, 150-odd. A group that fails names its failing test in the output; the group's name is
# the suite's, with the part's number when a suite has more tests than one group holds, or the
# packed suites' names joined by "+".
cmake_minimum_required(VERSION 3.25)

if(FILTER)
  set(filter_argument "--gtest_filter=${FILTER}")
endif()
execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests ${filter_argument}
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}")
endif()

# The listing: a line "Suite." for each suite, then "  Test" for each of its tests.
set(suites "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_]+)\\.$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(tests_of_${suite} "")
  elseif(line MATCHES "^  ([A-Za-z0-9_]+)$")
    if(NOT suite)
      message(FATAL_ERROR "A test before any suite in the listing of ${EXECUTABLE}:\n${listing}")
    endif()
    list(APPEND tests_of_${suite} ${CMAKE_MATCH_1})
  elseif(NOT line STREQUAL "" AND NOT line MATCHES "^Running main\\(\\)")
    message(FATAL_ERROR "Unexpected line \"${line}\" in the listing of ${EXECUTABLE}")
  endif()
endforeach()

set(script "")
# Adds one ctest test to the script: a start of the executable that runs the tests of the list
# `tests` (Suite.Test names, in the listing's order).
function(add_group name tests)
  list(LENGTH tests size)
  list(JOIN tests ":" filter)
  string(APPEND script "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
  # A group of one test that skips itself shows as skipped, as a test registered alone does.
  if(size EQUAL 1)
    string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND script ")\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

# Suites of up to GROUP_SIZE tests share starts: the suites that follow one another in the
# listing are packed together while their tests fit in one group, named by their suites.
set(packed_suites "")
set(packed_tests "")
macro(add_packed_group)
  if(packed_tests)
    list(JOIN packed_suites "+" packed_name)
    add_group("${packed_name}" "${packed_tests}")
    set(packed_suites "")
    set(packed_tests "")
  endif()
endmacro()

foreach(suite IN LISTS suites)
  list(LENGTH tests_of_${suite} count)
  if(count LESS_EQUAL GROUP_SIZE)
    list(LENGTH packed_tests packed)
    math(EXPR together "${packed} + ${count}")
    if(together GREATER GROUP_SIZE)
      add_packed_group()
    endif()
    list(APPEND packed_suites ${suite})
    foreach(test IN LISTS tests_of_${suite})
      list(APPEND packed_tests "${suite}.${test}")
    endforeach()
    continue()
  endif()
  # A larger suite alone, in parts of nearly the same size, none larger than GROUP_SIZE.
  add_packed_group()
  math(EXPR parts "(${count} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  set(taken 0)
  foreach(part RANGE 1 ${parts})
    math(EXPR size "(${count} - ${taken}) / (${parts} - ${part} + 1)")
    math(EXPR last "${taken} + ${size} - 1")
    set(part_tests "")
    foreach(index RANGE ${taken} ${last})
      list(GET tests_of_${suite} ${index} test)
      list(APPEND part_tests "${suite}.${test}")
    endforeach()
    math(EXPR taken "${taken} + ${size}")
    add_group("${suite}.part${part}" "${part_tests}")
  endforeach()
endforeach()
add_packed_group()
file(WRITE "${OUTPUT}" "${script}")
