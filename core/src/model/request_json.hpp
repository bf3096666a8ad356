#pragma once
// The JSON form of a saved request: the fourteen snake_case keys of its file, read from an
// object by key or from an array by position, written with the omissions of the file form.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "model/auth_json.hpp"
#include "model/request.hpp"
#include "model/request_parts_json.hpp"

template <>
struct kv::base::JsonEnum<kv::model::Method> {
    using M = kv::model::Method;
    static constexpr std::string_view name = "Method";
    static constexpr std::array<std::pair<std::string_view, M>, 7> variants{{
        {"GET", M::get},
        {"POST", M::post},
        {"PUT", M::put},
        {"PATCH", M::patch},
        {"DELETE", M::delete_},
        {"HEAD", M::head},
        {"OPTIONS", M::options},
    }};
};

template <>
struct kv::base::JsonEnum<kv::model::BodyMode> {
    using M = kv::model::BodyMode;
    static constexpr std::string_view name = "BodyMode";
    static constexpr std::array<std::pair<std::string_view, M>, 5> variants{{
        {"auto", M::auto_},
        {"raw", M::raw},
        {"urlencoded", M::urlencoded},
        {"formdata", M::formdata},
        {"graphql", M::graphql},
    }};
};

template <>
struct kv::base::JsonEnum<kv::model::RequestMock> {
    using M = kv::model::RequestMock;
    static constexpr std::string_view name = "RequestMock";
    static constexpr std::array<std::pair<std::string_view, M>, 2> variants{{
        {"examples", M::examples},
        {"passthrough", M::passthrough},
    }};
};

// Only name, method and url are required; `auth` and `body` take null as none, every other
// field refuses null.
template <>
struct kv::base::JsonRecord<kv::model::Request> {
    using R = kv::model::Request;
    static constexpr std::string_view name = "Request";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        defaulted_field("notes", &R::notes),
        required_field("method", &R::method),
        required_field("url", &R::url),
        defaulted_field("headers", &R::headers),
        defaulted_field("auth", &R::auth),
        defaulted_field("params", &R::params),
        defaulted_field("body", &R::body),
        defaulted_field("body_mode", &R::body_mode),
        defaulted_field("form_data", &R::form_data),
        defaulted_field("examples", &R::examples),
        defaulted_field("capture", &R::capture),
        defaulted_field("script", &R::script),
        defaulted_field("mock", &R::mock));
};

namespace kv::model {

std::expected<Request, std::string> request_from_json(const nlohmann::json& value);

// The keys in declared order; notes, body_mode, form_data, capture, script and mock are left out
// at their defaults, auth and body are null when absent.
void write_json(base::JsonWriter& w, const Request& request);

}  // namespace kv::model
