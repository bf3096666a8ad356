# The page's tests: node --test over tests/page/*.test.mjs, each file one start of the program's
# window on the window tests' harness (skipped where node, Xvfb or WebKitWebDriver are missing).
find_program(NODE_PROGRAM node)
find_program(XVFB_PROGRAM Xvfb)
find_program(WEBKIT_DRIVER_PROGRAM WebKitWebDriver)
if(KELVANORE_WINDOW AND NODE_PROGRAM AND XVFB_PROGRAM AND WEBKIT_DRIVER_PROGRAM)
  file(GLOB page_test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page/*.test.mjs)
  foreach(file IN LISTS page_test_files)
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME page.${name} COMMAND ${NODE_PROGRAM} --test ${file})
    set_tests_properties(page.${name} PROPERTIES TIMEOUT 180 RESOURCE_LOCK kelvanore_window
      ENVIRONMENT "KELVANORE_BINARY=$<TARGET_FILE:kelvanore>;DISPLAY=;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/window/lsan.supp:print_suppressions=0")
  endforeach()
endif()
