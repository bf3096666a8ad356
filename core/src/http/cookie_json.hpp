#pragma once
// The JSON forms of the cookie commands' records: CookieInput (read, every key required) and
// CookieDto (written, every key always).

#include <string>
#include <tuple>
#include <vector>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "http/cookie_jar.hpp"

template <>
struct kv::base::Record<kv::http::CookieInput> {
    using R = kv::http::CookieInput;
    static constexpr std::string_view name = "CookieInput";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        required_field("value", &R::value),
        required_field("path", &R::path),
        required_field("secure", &R::secure),
        required_field("httpOnly", &R::http_only));
};

template <>
struct kv::base::Record<kv::http::CookieDto> {
    using R = kv::http::CookieDto;
    static constexpr std::string_view name = "CookieDto";
    static constexpr auto fields = std::make_tuple(
        required_field("name", &R::name),
        required_field("value", &R::value),
        required_field("domain", &R::domain),
        required_field("path", &R::path),
        required_field("secure", &R::secure),
        required_field("httpOnly", &R::http_only),
        required_field("session", &R::session));
};

namespace kv::http {

KV_DECLARE_JSON_FORMS(CookieInput);
KV_DECLARE_JSON_FORMS(CookieDto);

// The reply of cookies_get: a compact JSON array, "[]" when empty.
std::string cookies_reply(const std::vector<CookieDto>& cookies);

}  // namespace kv::http
