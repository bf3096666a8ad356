#pragma once
// A SecretStore held in memory: an ordered map of key to text behind one mutex. It serves secrets
// that the user has typed but not saved yet (a sync configuration under test) and the tests. Keys
// are compared exactly: a key that differs in case or in surrounding spaces is another entry.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vars/secret_store.hpp"

namespace kv::vars {

class MemorySecretStore final : public SecretStore {
public:
    MemorySecretStore() = default;
    // The store holding these pairs; a later pair with the same key replaces an earlier one.
    explicit MemorySecretStore(std::vector<std::pair<std::string, SecretValue>> pairs);

    base::Result<std::optional<SecretValue>> get(std::string_view key) const override;
    base::Status set(std::string_view key, std::string_view value) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SecretValue, std::less<>> secrets_;
};

}  // namespace kv::vars
