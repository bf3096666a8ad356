// Commands of sending, cookies and TLS profiles. One entry per command: name, what it uses, the arguments in
// reading order, and the body; not_built(...) marks a command whose body is not built yet.

#include <map>
#include <string>

#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"
#include "model/model_json.hpp"
#include "settings/settings_json.hpp"

namespace kv::commands {

namespace {

// Read as any JSON value until the cookie jar brings the reader of CookieInput.
using CookieInputArg = base::Value;
using RequestArg = model::Request;
// `globals`: variable names to VariableValue; `runtime`: variable names to text.
using GlobalsArg = model::VariableMap;
using RuntimeArg = std::map<std::string, std::string>;

}  // namespace

void add_http_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        not_built("request_send", S,
                  args(text("root"), record<RequestArg>("request"), opt_text("environment"),
                       record<GlobalsArg>("globals"), record<RuntimeArg>("runtime"), text("sendId"))),
        not_built("request_cancel", S, args(text("sendId"))),
        not_built("cookies_get", S, args(text("url"))),
        not_built("cookie_set", S, args(text("url"), record<CookieInputArg>("cookie"))),
        not_built("cookie_delete", S, args(text("domain"), text("path"), text("name"))),
        not_built("cookies_clear", S, args(text("url"))),
        not_built("tls_profile_save", S, args(record<kv::settings::TlsProfile>("profile"))),
        not_built("tls_profile_delete", S, args(text("domain"))),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
