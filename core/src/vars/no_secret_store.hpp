#pragma once
// A SecretStore that holds nothing: get never finds an entry and set stores nothing. The
// post-response phases of a send read through it, so they see only the secrets that the
// pre-request side already read, never the credential store itself.

#include "vars/secret_store.hpp"

namespace kv::vars {

class NoSecretStore final : public SecretStore {
public:
    base::Result<std::optional<SecretValue>> get(std::string_view) const override {
        return std::optional<SecretValue>{};
    }
    base::Status set(std::string_view, std::string_view) override { return {}; }
};

}  // namespace kv::vars
