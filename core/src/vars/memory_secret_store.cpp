/*
 * Keeps secrets in a map guarded by a mutex; get hands back a copy made under the lock, so a later
 * set cannot change a result already returned.
 */
#include "vars/memory_secret_store.hpp"

namespace kv::vars {

MemorySecretStore::MemorySecretStore(std::vector<std::pair<std::string, SecretValue>> pairs) {
    for (auto& [key, value] : pairs) secrets_.insert_or_assign(std::move(key), std::move(value));
}

base::Result<std::optional<SecretValue>> MemorySecretStore::get(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto it = secrets_.find(key);
    if (it == secrets_.end()) return std::optional<SecretValue>{};
    return std::optional<SecretValue>{it->second};
}

base::Status MemorySecretStore::set(std::string_view key, std::string_view value) {
    // Built before locking, so this construction does not lengthen the time the mutex is held.
    SecretValue text(value);
    const std::lock_guard lock(mutex_);
    secrets_.insert_or_assign(std::string(key), std::move(text));
    return {};
}

}  // namespace kv::vars
