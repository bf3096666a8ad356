# The script tests run the real engine in real host processes. Three of them use the engine's own
# shell (js102, of the engine's development package): the instrumented runs compared with plain
# ones, the instrumenter over a parser test corpus (the npm package test262-parser-tests, which
# scripts/setup installs into corpus/), and bundled libraries compared with node as well.
find_program(JS_SHELL_PROGRAM js102 REQUIRED)
find_program(NODE_PROGRAM node REQUIRED)
target_compile_definitions(${target} PRIVATE KELVANORE_JS_SHELL="${JS_SHELL_PROGRAM}" KELVANORE_NODE="${NODE_PROGRAM}")
kelvanore_gtest_groups(${target} AREA ${area} FILTER "-BundleCorpus.*")
# Libraries bundled at test time (tests/script/bundles, which scripts/setup installs from its lock
# file) and run through the host, in node and uninstrumented: one test of its own, given longer
# and started early (a high COST), since it is one of the longest.
add_test(NAME script.bundle_corpus COMMAND ${target} --gtest_filter=BundleCorpus.*)
set_tests_properties(script.bundle_corpus PROPERTIES TIMEOUT 900 COST 900)
set(parser_tests ${CMAKE_CURRENT_LIST_DIR}/corpus/node_modules/test262-parser-tests)
add_test(NAME script.instrument_corpus
  COMMAND ${JS_SHELL_PROGRAM} ${CMAKE_CURRENT_LIST_DIR}/instrument_corpus.js ${PROJECT_SOURCE_DIR}/script_host/instrument.js
          ${parser_tests}/pass ${parser_tests}/pass-explicit)
set_tests_properties(script.instrument_corpus PROPERTIES TIMEOUT 120)
# A shim for one script test: preloaded into a host, it collects before each string the host makes
# (tests/support/shims/collect_before_strings.cpp says why). The engine's headers are C++17 code,
# as in the host itself.
pkg_check_modules(MOZJS REQUIRED IMPORTED_TARGET mozjs-102)
add_library(kelvanore_collect_before_strings MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/shims/collect_before_strings.cpp)
target_link_libraries(kelvanore_collect_before_strings PRIVATE PkgConfig::MOZJS ${CMAKE_DL_LIBS})
set_target_properties(kelvanore_collect_before_strings PROPERTIES CXX_STANDARD 17 UNITY_BUILD OFF)
target_compile_definitions(${target} PRIVATE
  KELVANORE_COLLECT_BEFORE_STRINGS="$<TARGET_FILE:kelvanore_collect_before_strings>")
set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:kelvanore_collect_before_strings>)
