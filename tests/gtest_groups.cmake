# Registers the tests of one GoogleTest executable with ctest in small groups: each ctest test is
# one start of the executable that runs up to GROUP_SIZE tests of one suite, in the order the
# executable lists them. Run after each link (cmake -P, from kelvanore_gtest_groups in
# tests/CMakeLists.txt); writes OUTPUT, which ctest includes.
#
#   -DEXECUTABLE=<test program> -DFILTER=<gtest filter or empty> -DGROUP_SIZE=<n>
#   -DWORKING_DIRECTORY=<dir> -DOUTPUT=<file to write>
#
# A start of a test program of the sanitizer build costs about 0.4 CPU seconds before and after
# its tests (AddressSanitizer registering the globals of a 100 MB executable, and the leak check
# scanning them at exit), while half of the tests take less than 0.65 s with it: a start for each
# of the 680-odd tests was about 270 of the test phase's 1,375 CPU seconds. Groups of six start
# 250-odd times. A group that fails names its failing test in the output; the group's name is the
# suite's, with the part's number when a suite has more tests than one group holds.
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
foreach(suite IN LISTS suites)
  list(LENGTH tests_of_${suite} count)
  # The suite's tests in parts of nearly the same size, none larger than GROUP_SIZE.
  math(EXPR parts "(${count} + ${GROUP_SIZE} - 1) / ${GROUP_SIZE}")
  set(taken 0)
  foreach(part RANGE 1 ${parts})
    math(EXPR size "(${count} - ${taken}) / (${parts} - ${part} + 1)")
    math(EXPR last "${taken} + ${size} - 1")
    set(filter "")
    foreach(index RANGE ${taken} ${last})
      list(GET tests_of_${suite} ${index} test)
      list(APPEND filter "${suite}.${test}")
    endforeach()
    math(EXPR taken "${taken} + ${size}")
    list(JOIN filter ":" filter)
    if(parts EQUAL 1)
      set(name ${suite})
    else()
      set(name "${suite}.part${part}")
    endif()
    string(APPEND script "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
    # A group of one test that skips itself shows as skipped, as a test registered alone does.
    if(size EQUAL 1)
      string(APPEND script " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
    endif()
    string(APPEND script ")\n")
  endforeach()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
