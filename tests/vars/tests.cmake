# The credential-store tests (KeychainStore.*, ResolveFromKeychain.*) talk to a real Secret
# Service: ctest starts them in a private session (keyring_session.sh). The tests named
# NoSecretService.* run without one, their session bus pointing at a socket that does not exist.
# The other tests of the area are registered in groups (kelvanore_gtest_groups).
set(keychain_suites KeychainStore.*:ResolveFromKeychain.*)
kelvanore_gtest_groups(${target} AREA ${area} FILTER -${keychain_suites}:NoSecretService.*)
set(keyring_session ${CMAKE_CURRENT_LIST_DIR}/keyring_session.sh)
add_test(NAME keychain.session COMMAND ${keyring_session} $<TARGET_FILE:${target}> --gtest_filter=${keychain_suites})
add_test(NAME keychain.no_session COMMAND $<TARGET_FILE:${target}> --gtest_filter=NoSecretService.*)
set_tests_properties(keychain.no_session PROPERTIES
  ENVIRONMENT "DBUS_SESSION_BUS_ADDRESS=unix:path=${CMAKE_CURRENT_BINARY_DIR}/no-such-bus-socket")
set_tests_properties(keychain.session keychain.no_session PROPERTIES TIMEOUT 120)
