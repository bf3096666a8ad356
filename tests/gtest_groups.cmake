# Registers the tests of the GoogleTest executable with ctest in small groups, area by area: each
# ctest test is one start of the executable that runs up to GROUP_SIZE tests of one area (the tests
# of the sources in tests/<area>/), in the order the executable lists them: a suite's tests, or the
# tests of several small suites that follow one another. Run after each link (cmake -P, from
# kelvanore_gtest_groups_step in tests/CMakeLists.txt); writes OUTPUT, which ctest includes.
#
#   -DEXECUTABLE=<test program> -DAREAS_FILE=<file setting AREAS, and FILTER_<area> for each>
#   -DGROUP_SIZE=<n> -DWORKING_DIRECTORY=<dir> -DOUTPUT=<file to write>
#
# FILTER_<area> is a gtest filter, or empty: the tests it keeps out are registered otherwise.
#
# A start of a test program of the sanitizer build costs CPU that most tests do not cost
# themselves: 0.14 CPU seconds for a start that runs no test (most of it the kernel mapping and
# zeroing the pages that AddressSanitizer and the loader touch in a 170 MB executable, about a
# quarter the leak check scanning memory at exit); a start for one test took 0.24 CPU seconds in
# the median of the 680-odd tests, while in a group most of them take a few hundredths.
# Groups of one suite each started 237 times, 74 of them for a suite of one test; with the small
# suites packed together, groups of six started 148 times, and groups of twelve 79: the C++
# tests of a sanitizer run on 2 cores took 170-190 CPU seconds in groups of six and 8-9 fewer in
# groups of twelve (measured side by side), and no fewer again in groups of sixteen. A group that
# fails names its failing test in the output; the group's name is the suite's, with the part's
# number when a suite has more tests than one group holds, or the packed suites' names joined by
# "+".
cmake_minimum_required(VERSION 3.25)
include("${AREAS_FILE}")

# Lists the tests that `filter` keeps, with the source file and line of each (the JSON listing),
# and sets, for each area, `suites_<filter key>_<area>` (its suites) and
# `tests_<filter key>_<area>_<suite>` (the suite's tests of that area). The tests are taken in
# the order of their files' paths and their lines, the order in which a program of the area's
# sources alone would list them, whichever order the batches of the program were linked in.
function(list_tests key filter)
  set(filter_argument "")
  if(filter)
    set(filter_argument "--gtest_filter=${filter}")
  endif()
  set(json_file "${OUTPUT}.${key}.json")
  file(REMOVE "${json_file}")
  execute_process(
    COMMAND "${EXECUTABLE}" --gtest_list_tests ${filter_argument} "--gtest_output=json:${json_file}"
    WORKING_DIRECTORY "${WORKING_DIRECTORY}"
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT EXISTS "${json_file}")
    message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${output}")
  endif()
  file(READ "${json_file}" listing)
  file(REMOVE "${json_file}")
  string(JSON suite_count LENGTH "${listing}" testsuites)
  set(entries "")
  if(suite_count GREATER 0)
    math(EXPR last_suite "${suite_count} - 1")
    foreach(suite_index RANGE ${last_suite})
      # Each suite's object on its own, so that the many lookups below parse little.
      string(JSON suite_json GET "${listing}" testsuites ${suite_index})
      string(JSON suite GET "${suite_json}" name)
      if(NOT suite MATCHES "^[A-Za-z0-9_]+$")
        message(FATAL_ERROR "Unexpected suite \"${suite}\" in the listing of ${EXECUTABLE}")
      endif()
      string(JSON test_count LENGTH "${suite_json}" testsuite)
      # The listing names the suites whose tests the filter all keeps out, with no test.
      if(test_count EQUAL 0)
        continue()
      endif()
      math(EXPR last_test "${test_count} - 1")
      foreach(test_index RANGE ${last_test})
        string(JSON test_json GET "${suite_json}" testsuite ${test_index})
        string(JSON test GET "${test_json}" name)
        string(JSON file GET "${test_json}" file)
        string(JSON line GET "${test_json}" line)
        if(NOT test MATCHES "^[A-Za-z0-9_]+$")
          message(FATAL_ERROR "Unexpected test \"${suite}.${test}\" in the listing of ${EXECUTABLE}")
        endif()
        # The area: the folder under tests/ (the file's name as the compiler was given it,
        # absolute or relative).
        if(NOT file MATCHES "^(.*/)?tests/([A-Za-z0-9_.-]+)/[^/]")
          message(FATAL_ERROR "${suite}.${test} of ${EXECUTABLE} is in ${file}, in no area of tests/")
        endif()
        set(area ${CMAKE_MATCH_2})
        # Sortable: the line with leading zeros.
        string(LENGTH "${line}" digits)
        math(EXPR zeros "8 - ${digits}")
        string(REPEAT "0" ${zeros} padding)
        list(APPEND entries "${file}|${padding}${line}|${area}|${suite}|${test}")
      endforeach()
    endforeach()
  endif()
  list(SORT entries)
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 2 area)
    list(GET fields 3 suite)
    list(GET fields 4 test)
    if(NOT DEFINED tests_${key}_${area}_${suite})
      list(APPEND suites_${key}_${area} ${suite})
    endif()
    list(APPEND tests_${key}_${area}_${suite} ${test})
  endforeach()
  foreach(entry IN LISTS entries)
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 2 area)
    list(GET fields 3 suite)
    set(suites_${key}_${area} "${suites_${key}_${area}}" PARENT_SCOPE)
    set(tests_${key}_${area}_${suite} "${tests_${key}_${area}_${suite}}" PARENT_SCOPE)
  endforeach()
endfunction()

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

# Each area's groups, from the listing of the tests its filter keeps (one listing for each
# filter); groups never mix areas.
set(listed_keys "")
foreach(area IN LISTS AREAS)
  string(MD5 key "${FILTER_${area}}")
  if(NOT key IN_LIST listed_keys)
    list_tests(${key} "${FILTER_${area}}")
    list(APPEND listed_keys ${key})
  endif()
  foreach(suite IN LISTS suites_${key}_${area})
    list(LENGTH tests_${key}_${area}_${suite} count)
    if(count LESS_EQUAL GROUP_SIZE)
      list(LENGTH packed_tests packed)
      math(EXPR together "${packed} + ${count}")
      if(together GREATER GROUP_SIZE)
        add_packed_group()
      endif()
      list(APPEND packed_suites ${suite})
      foreach(test IN LISTS tests_${key}_${area}_${suite})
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
        list(GET tests_${key}_${area}_${suite} ${index} test)
        list(APPEND part_tests "${suite}.${test}")
      endforeach()
      math(EXPR taken "${taken} + ${size}")
      add_group("${suite}.part${part}" "${part_tests}")
    endforeach()
  endforeach()
  add_packed_group()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
