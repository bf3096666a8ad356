#pragma once
// What the hidden test commands of table_test*.cpp share: a header given as [name, value], the
// optional maps of their arguments, and a resolved request in the form of a Request.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "commands/dispatch.hpp"
#include "model/request.hpp"
#include "vars/keychain_secret_store.hpp"
#include "vars/memory_secret_store.hpp"
#include "vars/resolve_request.hpp"

namespace kv::commands {

// One response header of a test command, given as [name, value].
struct TestHeader {
    std::string name;
    std::string value;
};

using OptVariables = std::optional<model::VariableMap>;
using OptSecrets = std::optional<std::map<std::string, std::string>>;

// The secret store of a test command: the given secrets in memory, or (none given) the desktop's
// credential store.
inline std::unique_ptr<vars::SecretStore> test_secret_store(const OptSecrets& secrets) {
    if (!secrets) return std::make_unique<vars::KeychainSecretStore>();
    return std::make_unique<vars::MemorySecretStore>(
        std::vector<std::pair<std::string, vars::SecretValue>>(secrets->begin(), secrets->end()));
}

// The resolved request in the form of a Request, its other fields at their defaults.
inline model::Request request_of(vars::ResolvedRequest r) {
    model::Request request;
    request.name = std::move(r.name);
    request.method = r.method;
    request.url = std::move(r.url);
    request.headers = std::move(r.headers);
    request.auth = std::move(r.auth);
    request.params = std::move(r.params);
    request.body = std::move(r.body);
    request.body_mode = r.body_mode;
    request.form_data = std::move(r.form_data);
    return request;
}

// The two parts of the hidden commands that table_test.cpp adds with its own.
void add_resolution_test_commands(CommandTable& table);
void add_script_test_commands(CommandTable& table);

}  // namespace kv::commands

template <>
struct kv::base::Record<kv::commands::TestHeader> {
    using R = kv::commands::TestHeader;
    static constexpr std::string_view name = "TestHeader";
    static constexpr auto fields = std::make_tuple(required_field("name", &R::name), required_field("value", &R::value));
};
