# The window's unit tests, and the window tests proper: node --test over tests/window/*.test.mjs.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
# The updater tests start the loopback HTTPS release server.
target_link_libraries(${target} PRIVATE kelvanore_test_servers)
target_link_libraries(${target} PRIVATE PkgConfig::BROTLIENC)
gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)

add_window_node_tests(window 120)
