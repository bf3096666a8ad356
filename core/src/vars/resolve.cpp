/*
 * Fills placeholders by scanning the text from left to right, copying literal stretches and
 * handing each trimmed name to append_value. That tries a dynamic value, then the variable scopes,
 * and calls resolve_template again for a plain value that itself holds "{{", so the two functions
 * recurse into each other with a growing depth. The first error ends the whole run and the partial
 * output is dropped.
 */
#include "vars/resolve.hpp"

#include <variant>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "vars/dynamic.hpp"

namespace kv::vars {
namespace {

// No visited names are tracked: a cycle is noticed only by its depth, so a finite chain that is
// too long gives the same error.
base::AppError var_cycle() {
    return base::app_error_new("var_cycle", "variables reference each other in a cycle (or nest deeper than 8 levels)");
}

// Appends the value of one placeholder name to `out`.
base::Status append_value(std::string& out, std::string_view name, const VariableScopes& scopes,
                          const SecretStore& secrets, std::size_t depth) {
    // A dynamic name wins over a variable of the same name in any scope.
    auto dynamic = dynamic_value(name);
    if (!dynamic) return base::fail(std::move(dynamic.error()));
    if (*dynamic) {
        out += **dynamic;
        return {};
    }
    const model::VariableValue* found = lookup_variable(scopes, name);
    if (found == nullptr) return base::fail(var_not_found(name));
    if (const auto* plain = std::get_if<std::string>(found)) {
        // A value without "{{" is inserted without recursing, so it still succeeds when the
        // current text is at the deepest level allowed.
        if (plain->find("{{") == std::string::npos) {
            out += *plain;
            return {};
        }
        auto nested = resolve_template(*plain, scopes, secrets, depth + 1);
        if (!nested) return base::fail(std::move(nested.error()));
        out += *nested;
        return {};
    }
    // A secret's text is inserted as stored: it is never searched for placeholders.
    const std::string& key = std::get<model::VariableSecret>(*found).keychain;
    auto secret = secrets.get(key);
    if (!secret) return base::fail(std::move(secret.error()));
    if (!*secret) return base::fail(secret_not_found(key));
    out += **secret;
    return {};
}

}  // namespace

base::AppError var_unclosed() { return base::app_error_new("var_unclosed", "placeholder '{{' without closing '}}'"); }

base::AppError var_not_found(std::string_view name) {
    return base::app_error_from_string("var_not_found", fmt::format("variable '{}' is not defined", name));
}

base::AppError secret_not_found(std::string_view key) {
    return base::app_error_from_string("secret_not_found", fmt::format("no secret stored for '{}'", key));
}

const model::VariableValue* lookup_variable(const VariableScopes& scopes, std::string_view name) {
    // A null map is skipped. A name present with an empty value still ends the search and hides
    // the same name in later scopes.
    for (const model::VariableMap* map : {scopes.runtime, scopes.environment, scopes.collection, scopes.globals}) {
        if (map == nullptr) continue;
        if (auto it = map->find(name); it != map->end()) return &it->second;
    }
    return nullptr;
}

base::Result<std::string> resolve_template(std::string_view text, const VariableScopes& scopes,
                                           const SecretStore& secrets, std::size_t depth) {
    // Depth 8 is still filled and 9 fails: if a holds "{{a}}", the caller's text runs at depth 0
    // and the ninth nested call returns the error.
    if (depth > template_max_depth) return base::fail(var_cycle());
    std::string out;
    out.reserve(text.size());
    std::string_view rest = text;
    for (;;) {
        const std::size_t open = rest.find("{{");
        if (open == std::string_view::npos) {
            out += rest;
            return out;
        }
        out += rest.substr(0, open);
        rest.remove_prefix(open + 2);
        // The search starts right after the "{{": "{{}}" encloses an empty name.
        const std::size_t close = rest.find("}}");
        if (close == std::string_view::npos) return base::fail(var_unclosed());
        const std::string_view name = base::trim_unicode_space(rest.substr(0, close));
        if (auto appended = append_value(out, name, scopes, secrets, depth); !appended) {
            return base::fail(std::move(appended.error()));
        }
        // Only the source text is scanned further, not what was just appended, so braces inside an
        // inserted secret stay literal.
        rest.remove_prefix(close + 2);
    }
}

}  // namespace kv::vars
