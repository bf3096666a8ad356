#pragma once
// The template language of example answers: {{name}} placeholders filled with generated values
// ("now", "faker.email", "faker.name", "faker.uuid", "random.int"), the route's path parameters,
// the session's variables and secrets. Unlike request resolution, a variable's value is inserted
// as written, never resolved again.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/value.hpp"
#include "mock/route.hpp"
#include "vars/resolve.hpp"
#include "vars/secret_store.hpp"

namespace kv::mock {

// The text with every placeholder filled, or the first error: "var_unclosed", "var_not_found",
// "secret_not_found", the store's error or the clock's. Generated values are drawn anew for each
// placeholder; a token hides a parameter of the same name, a parameter hides a variable.
base::Result<std::string> render_mock_template(std::string_view text, const RouteParams& params,
                                               const vars::VariableScopes& scopes,
                                               const vars::SecretStore& secrets);

// The value with its strings rendered: the elements of a sequence, the keys and values of a
// mapping (a key rendered equal to an earlier one replaces that pair's value in its place). Null,
// booleans, numbers and tagged values are copied unchanged. A string stays a string.
// The same text appended to `out`; on failure `out` holds a part of it.
base::Status append_mock_template(std::string& out, std::string_view text, const RouteParams& params,
                                  const vars::VariableScopes& scopes, const vars::SecretStore& secrets);

base::Result<base::Value> render_body_templates(const base::Value& value, const RouteParams& params,
                                                const vars::VariableScopes& scopes,
                                                const vars::SecretStore& secrets);

}  // namespace kv::mock
