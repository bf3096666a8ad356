#include "model/request_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

std::expected<Request, std::string> request_from_json(const nlohmann::json& value) {
    return base::read_json<Request>(value);
}

void write_json(base::JsonWriter& w, const Request& request) {
    w.begin_object();
    w.member("name", request.name);
    if (!request.notes.empty()) w.member("notes", request.notes);
    w.member("method", request.method);
    w.member("url", request.url);
    w.member("headers", request.headers);
    w.member("auth", request.auth);
    w.member("params", request.params);
    w.member("body", request.body);
    if (request.body_mode != BodyMode::auto_) w.member("body_mode", request.body_mode);
    if (!request.form_data.empty()) w.member("form_data", request.form_data);
    w.member("examples", request.examples);
    if (!request.capture.empty()) w.member("capture", request.capture);
    if (!script_is_empty(request.script)) write_script_field_json(w, request.script);
    if (request.mock != RequestMock::examples) w.member("mock", request.mock);
    w.end_object();
}

}  // namespace kv::model
