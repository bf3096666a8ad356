# The window's unit tests, and the window tests proper: node --test over tests/window/*.test.mjs,
# which start Xvfb, WebKitWebDriver and the program (skipped where those are not installed).
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
# The updater tests start the loopback HTTPS release server.
target_link_libraries(${target} PRIVATE kelvanore_test_servers)
target_link_libraries(${target} PRIVATE PkgConfig::BROTLIENC)
gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)

find_program(NODE_PROGRAM node)
find_program(XVFB_PROGRAM Xvfb)
find_program(WEBKIT_DRIVER_PROGRAM WebKitWebDriver)
if(KELVANORE_WINDOW AND NODE_PROGRAM AND XVFB_PROGRAM AND WEBKIT_DRIVER_PROGRAM)
  file(GLOB window_test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/window/*.test.mjs)
  foreach(file IN LISTS window_test_files)
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME window.${name} COMMAND ${NODE_PROGRAM} --test ${file})
    # One window at a time: each test file starts Xvfb, the driver and a web view.
    set_tests_properties(window.${name} PROPERTIES TIMEOUT 120 RESOURCE_LOCK kelvanore_window
      ENVIRONMENT "KELVANORE_BINARY=$<TARGET_FILE:kelvanore>;DISPLAY=;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/window/lsan.supp:print_suppressions=0")
  endforeach()
endif()
