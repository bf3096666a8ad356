#include "http/cookie_json.hpp"

namespace kv::http {

KV_DEFINE_JSON_FORMS(CookieInput)
KV_DEFINE_JSON_FORMS(CookieDto)

std::string cookies_reply(const std::vector<CookieDto>& cookies) {
    // Texts and booleans alone: the writer cannot fail here.
    return base::to_json_text(cookies, base::JsonStyle::compact).value_or("[]");
}

}  // namespace kv::http
