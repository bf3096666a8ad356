#include "vars/keychain_secret_store.hpp"

#include "base/app_error.hpp"

namespace kv::vars {

// Not connected to the Secret Service yet: every call fails as an unreachable store does.
base::Result<std::optional<SecretValue>> keychain_get_secret(std::string_view) {
    return base::fail(base::app_error_new("keychain_error", "cannot build keychain entry"));
}

base::Status keychain_set_secret(std::string_view, std::string_view) {
    return base::fail(base::app_error_new("keychain_error", "cannot build keychain entry"));
}

}  // namespace kv::vars
