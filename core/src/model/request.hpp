#pragma once
// A saved HTTP request of a collection and the YAML form of its file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"
#include "model/auth.hpp"
#include "model/request_parts.hpp"
#include "model/string_map.hpp"

namespace kv::model {

// "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS" (names in model/request_json.hpp).
enum class Method { get, post, put, patch, delete_, head, options };

// "auto" (the default), "raw", "urlencoded", "formdata", "graphql".
enum class BodyMode { auto_, raw, urlencoded, formdata, graphql };

// "examples" (the default), "passthrough".
enum class RequestMock { examples, passthrough };

struct Request {
    std::string name;
    std::string notes;
    Method method = Method::get;
    std::string url;
    StringMap headers;
    std::optional<Auth> auth;
    StringMap params;
    std::optional<base::Value> body;
    BodyMode body_mode = BodyMode::auto_;
    std::vector<FormDataPart> form_data;
    std::vector<Example> examples;
    StringMap capture;  // variable name to capture source
    Script script;
    RequestMock mock = RequestMock::examples;

    bool operator==(const Request&) const = default;
};

// Free text to a Method: Unicode white space trimmed, ASCII letters upper-cased, then the exact
// name; nothing for any other text.
std::optional<Method> parse_method(std::string_view text);

// The text of one request file, or the writer's message.
std::expected<std::string, std::string> request_to_yaml(const Request& request);
// One request file's text to a Request, or the reader's message (key path, line and column).
std::expected<Request, std::string> request_from_yaml(std::string_view text);
// The same into `out`, a default Request (one that fails to read is left partly filled).
std::expected<void, std::string> request_from_yaml_into(std::string_view text, Request& out);

}  // namespace kv::model
