#include "model/auth_json.hpp"

#include <nlohmann/json.hpp>

namespace kv::model {

std::expected<Auth, std::string> auth_from_json(const nlohmann::json& value) {
    return base::read_json<Auth>(value);
}

void write_json(base::JsonWriter& w, const Auth& auth) {
    w.begin_object();
    w.member("type", auth_type_name(auth));
    std::visit(
        [&w](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, BasicAuth>) {
                w.member("username", a.username);
                w.member("password", a.password);
            } else if constexpr (std::is_same_v<A, BearerAuth>) {
                w.member("token", a.token);
            } else {
                w.member("key", a.key);
                w.member("value", a.value);
                w.member("in", a.in);
            }
        },
        auth);
    w.end_object();
}

}  // namespace kv::model
