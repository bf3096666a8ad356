#pragma once
// Secret texts (passwords, tokens, an S3 secret key) live in the OS credential store, never in our
// files. Every reader and writer goes through SecretStore; callers hold a reference to the interface
// and never learn which store they have.
//
// Secrets are held as SecretValue: a std::string keeps its full length, NUL bytes included. A secret
// text never goes into an error message, a detail or a log line; errors name the key only.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::vars {

using SecretValue = std::string;

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The text stored under the key, nothing when the store has no entry for it, or an error.
    virtual base::Result<std::optional<SecretValue>> get(std::string_view key) const = 0;
    // Stores the text under the key, replacing an earlier one.
    virtual base::Status set(std::string_view key, std::string_view value) = 0;
};

}  // namespace kv::vars
