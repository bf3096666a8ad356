#pragma once
// A request made ready to send: every text that may hold placeholders filled through
// resolve_template, in a fixed order (url, headers, auth, params, body, form parts; maps in name
// order), so that of several bad texts the first in that order is the one reported. An
// urlencoded body becomes text form parts.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/value.hpp"
#include "model/request.hpp"
#include "vars/resolve.hpp"

namespace kv::vars {

// The request reduced to what the HTTP engine needs, every text filled. With body_mode
// "urlencoded" the body is absent and form_data holds the parts made from it.
struct ResolvedRequest {
    std::string name;
    model::Method method = model::Method::get;
    std::string url;
    model::StringMap headers;
    model::StringMap params;
    std::optional<model::Auth> auth;
    std::optional<base::Value> body;
    model::BodyMode body_mode = model::BodyMode::auto_;
    std::vector<model::FormDataPart> form_data;

    bool operator==(const ResolvedRequest&) const = default;
};

// The resolved request, or the first error of resolve_template unchanged (nothing partly filled).
// Names of headers and params, the request's name and its method are copied as they are.
base::Result<ResolvedRequest> resolve_request(const model::Request& request, const VariableScopes& scopes,
                                              const SecretStore& secrets);

// A structured value with every string (mapping keys included) filled; other scalars and tagged
// values copied. A key that resolves equal to an earlier key replaces that entry's value in its
// position.
base::Result<base::Value> resolve_yaml_value(const base::Value& value, const VariableScopes& scopes,
                                             const SecretStore& secrets);

using NameValue = std::pair<std::string, std::string>;

// The (name, value) pairs of an urlencoded body, taken literally (no percent-decoding): a text
// split at line ends and "&", each piece trimmed, empty pieces skipped, split at its first "=";
// a mapping gives one pair per entry; any other body no pairs.
std::vector<NameValue> urlencoded_pairs(const std::optional<base::Value>& body);

// One text part per pair of urlencoded_pairs, in order.
std::vector<model::FormDataPart> urlencoded_body_parts(const std::optional<base::Value>& body);

// A value as text: empty for null, a string as it is, anything else its block YAML text without
// the white space at its end (empty when it cannot be written).
std::string yaml_value_text(const base::Value& value);

}  // namespace kv::vars
