#pragma once
// The SecretStore on the desktop's credential store (the Secret Service, through libsecret). An
// entry is found by the attributes service "kelvanore" and account = the key exactly as passed.
// Every call is a synchronous D-Bus round trip: callers on the async runtime run it as blocking
// work. The store keeps no state; nothing in the program deletes an entry.
//
// Errors are "keychain_error" and name the key only, never the secret text:
//   "cannot build keychain entry"     the Secret Service cannot be reached (detail: its error)
//   "cannot read keychain key '{}'"   a lookup failed for another reason than a missing entry
//   "cannot write keychain key '{}'"  a store failed
// A key holding a NUL byte is refused with the read or write message: the store would cut it
// short at the NUL and reach the entry of another key.

#include <optional>
#include <string_view>

#include "vars/secret_store.hpp"

namespace kv::vars {

base::Result<std::optional<SecretValue>> keychain_get_secret(std::string_view key);
base::Status keychain_set_secret(std::string_view key, std::string_view value);

class KeychainSecretStore final : public SecretStore {
public:
    base::Result<std::optional<SecretValue>> get(std::string_view key) const override {
        return keychain_get_secret(key);
    }
    base::Status set(std::string_view key, std::string_view value) override { return keychain_set_secret(key, value); }
};

}  // namespace kv::vars
