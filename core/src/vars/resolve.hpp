#pragma once
// Filling `{{name}}` placeholders: each is replaced by a dynamic value, by the value of the first
// variable scope that has the name, or by a secret read through the secret store. A variable's
// own value is filled in turn, at most 8 levels below the caller's text. Pure functions of their
// inputs apart from the clock, the random generator and the store: no state, no cache, no locks.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "model/collection_meta.hpp"
#include "vars/secret_store.hpp"

namespace kv::vars {

// The four variable maps a lookup walks, in precedence order. Any of them may be absent (null):
// the environment map is absent when no environment is selected. The caller keeps the maps alive
// for the duration of the call.
struct VariableScopes {
    const model::VariableMap* runtime = nullptr;
    const model::VariableMap* environment = nullptr;
    const model::VariableMap* collection = nullptr;
    const model::VariableMap* globals = nullptr;
};

// Nesting levels below the caller's text that a variable's value may still be filled at.
inline constexpr std::size_t template_max_depth = 8;

// The errors of filling a placeholder, for every kind of template.
// "var_unclosed" "placeholder '{{' without closing '}}'".
base::AppError var_unclosed();
// "var_not_found" "variable '{name}' is not defined".
base::AppError var_not_found(std::string_view name);
// "secret_not_found" "no secret stored for '{key}'": names the key under which the secret should
// be, never the variable.
base::AppError secret_not_found(std::string_view key);

// The value under `name` (exact bytes) in the first present map that has it, or null.
const model::VariableValue* lookup_variable(const VariableScopes& scopes, std::string_view name);

// The text with every placeholder filled, or the first error: "var_unclosed", "var_not_found",
// "var_cycle" (deeper than template_max_depth), "secret_not_found", a dynamic value's error or the
// store's error, each unchanged. Callers pass depth 0.
base::Result<std::string> resolve_template(std::string_view text, const VariableScopes& scopes,
                                           const SecretStore& secrets, std::size_t depth = 0);

}  // namespace kv::vars
