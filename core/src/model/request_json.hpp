#pragma once
// The declared forms of a saved request: the fourteen snake_case keys of its file, with the
// file's omissions in both of its forms (YAML file, JSON reply). JSON also reads the array of the
// values by position.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "model/auth_json.hpp"
#include "model/request.hpp"
#include "model/request_parts_json.hpp"

template <>
struct kv::base::Enum<kv::model::Method> {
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
struct kv::base::Enum<kv::model::BodyMode> {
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
struct kv::base::Enum<kv::model::RequestMock> {
    using M = kv::model::RequestMock;
    static constexpr std::string_view name = "RequestMock";
    static constexpr std::array<std::pair<std::string_view, M>, 2> variants{{
        {"examples", M::examples},
        {"passthrough", M::passthrough},
    }};
};

// Only name, method and url are required; `auth` and `body` take null as none and are written
// as null when absent, every other field refuses null. notes, body_mode, form_data, capture,
// script and mock are left out at their defaults.
template <>
struct kv::base::Record<kv::model::Request> {
    using R = kv::model::Request;
    static constexpr std::string_view name = "Request";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        defaulted_field("notes", &R::notes).omit_when_empty(),
        required_field("method", &R::method),
        required_field("url", &R::url),
        defaulted_field("headers", &R::headers),
        defaulted_field("auth", &R::auth),
        defaulted_field("params", &R::params),
        defaulted_field("body", &R::body),
        defaulted_field("body_mode", &R::body_mode).omit_when_default(),
        defaulted_field("form_data", &R::form_data).omit_when_empty(),
        defaulted_field("examples", &R::examples),
        defaulted_field("capture", &R::capture).omit_when_empty(),
        defaulted_field("script", &R::script).omit_when(kv::model::script_is_empty),
        defaulted_field("mock", &R::mock).omit_when_default());
};

namespace kv::model {

KV_DECLARE_JSON_FORMS(Request);

}  // namespace kv::model
