// Commands of sending, cookies and TLS profiles. One entry per command: name, what it uses, the arguments in
// reading order, and the body; not_built(...) marks a command whose body is not built yet.

#include <map>
#include <string>

#include "app/app_state.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"
#include "http/cookie_jar.hpp"
#include "http/cookie_json.hpp"
#include "model/model_json.hpp"
#include "settings/settings_json.hpp"

namespace kv::commands {

template <>
struct ReplyForm<std::vector<http::CookieDto>> {
    static ReplyText write(std::vector<http::CookieDto> cookies) { return http::cookies_reply(cookies); }
};

namespace {

using base::Result;
using base::Task;

using CookieInputArg = http::CookieInput;
using RequestArg = model::Request;
// `globals`: variable names to VariableValue; `runtime`: variable names to text.
using GlobalsArg = model::VariableMap;
using RuntimeArg = std::map<std::string, std::string>;

// ---- Cookies: each body is one store operation on the application's jar ----------------------

Task<Result<std::vector<http::CookieDto>>> cookies_get(Context c, std::string url) {
    co_return http::list_cookies_for_url(*c.state->cookie_jar, url);
}

Task<Result<std::nullptr_t>> cookie_set(Context c, std::string url, CookieInputArg cookie) {
    auto stored = http::set_cookie_for_url(*c.state->cookie_jar, url, cookie);
    if (!stored) co_return base::fail(std::move(stored.error()));
    co_return nullptr;
}

Task<Result<std::nullptr_t>> cookie_delete(Context c, std::string domain, std::string path, std::string name) {
    auto removed = http::delete_cookie(*c.state->cookie_jar, domain, path, name);
    if (!removed) co_return base::fail(std::move(removed.error()));
    co_return nullptr;
}

Task<Result<std::nullptr_t>> cookies_clear(Context c, std::string url) {
    auto cleared = http::clear_cookies_for_url(*c.state->cookie_jar, url);
    if (!cleared) co_return base::fail(std::move(cleared.error()));
    co_return nullptr;
}

}  // namespace

void add_http_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        not_built("request_send", S,
                  args(text("root"), record<RequestArg>("request"), opt_text("environment"),
                       record<GlobalsArg>("globals"), record<RuntimeArg>("runtime"), text("sendId"))),
        not_built("request_cancel", S, args(text("sendId"))),
        command("cookies_get", S, args(text("url")), &cookies_get),
        command("cookie_set", S, args(text("url"), record<CookieInputArg>("cookie")), &cookie_set),
        command("cookie_delete", S, args(text("domain"), text("path"), text("name")), &cookie_delete),
        command("cookies_clear", S, args(text("url")), &cookies_clear),
        not_built("tls_profile_save", S, args(record<kv::settings::TlsProfile>("profile"))),
        not_built("tls_profile_delete", S, args(text("domain"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
