// Commands of sending, cookies and TLS profiles. One entry per command: name, what it uses, the arguments in
// reading order, and the body.

#include <map>

#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/settings_edit.hpp"
#include "base/app_error.hpp"
#include "base/text.hpp"
#include "commands/command_spec.hpp"
#include "commands/settings_reply.hpp"
#include "commands/table_parts.hpp"
#include "http/cookie_jar.hpp"
#include "http/cookie_json.hpp"
#include "http/tls_profiles.hpp"
#include "model/collection.hpp"
#include "model/model_json.hpp"
#include "send/send_pipeline.hpp"
#include "settings/settings_json.hpp"

namespace kv::commands {

template <>
struct ReplyForm<std::vector<http::CookieDto>> {
    static ReplyText write(std::vector<http::CookieDto> cookies) { return http::cookies_reply(cookies); }
};

template <>
struct ReplyForm<send::SendResponseDto> {
    static ReplyText write(send::SendResponseDto response) { return send::serialize_send_response(std::move(response)); }
};

namespace {

using base::fail;
using base::Result;
using namespace boost::asio::experimental::awaitable_operators;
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

// ---- Sending ---------------------------------------------------------------------------------

using SendRace = std::variant<std::monostate, Result<send::SendResponseDto>>;

// The cancel signal against the pipeline; the signal is listed first, so that a signal fired (or
// dropped) as the send completes wins. Run on a strand of its own: the side that ends first
// cancels the other from its own handler, and that cancellation must never meet the other side
// running at the same time on another io thread, installing or clearing the very cancellation
// handler being called.
Task<SendRace> race_cancel(http::CancelReceiver& receiver, const send::SendServices& services, send::SendInput input) {
    auto waiting = receiver.wait();
    auto sending = send::run_request(services, std::move(input));
    auto race = std::move(waiting) || std::move(sending);
    co_return co_await std::move(race);
}

Task<Result<send::SendResponseDto>> request_send(Context c, std::string root, RequestArg request,
                                                 std::optional<std::string> environment, GlobalsArg globals,
                                                 RuntimeArg runtime, std::string send_id) {
    app::AppState& state = *c.state;
    auto check = [root] { return base::require_existing_dir(root); };
    auto folder = co_await c.runtime->run_blocking(base::Work::file, std::move(check));
    if (!folder) co_return fail(std::move(folder.error()));
    // collection.yaml and the environments, read afresh on every send so that a change on disk is
    // seen at once; the request files, which a send does not use, are not read.
    auto load = [path = *folder] { return model::load_collection_settings(path); };
    auto collection = co_await c.runtime->run_blocking(base::Work::file, std::move(load));
    if (!collection) co_return fail(std::move(collection.error()));

    send::SendInput input;
    if (environment && !environment->empty()) {
        const model::Environment* chosen = nullptr;
        for (const model::Environment& e : collection->environments) {
            if (e.name == *environment) {
                chosen = &e;
                break;
            }
        }
        if (chosen == nullptr) {
            co_return fail(model::environment_not_found(*environment));
        }
        input.environment = chosen->variables;
    }
    if (!request.auth) request.auth = collection->meta.auth;
    input.collection_script = collection->meta.script;
    input.request = std::move(request);
    input.collection_variables = collection->meta.variables;
    input.globals = std::move(globals);
    input.runtime = model::StringMap(runtime.begin(), runtime.end());
    input.root = *folder;

    http::SendRegistration registration = http::register_send(state.cancel_registry, send_id);
    const send::SendServices services{*c.runtime, *state.settings, state.tls_client_cache, state.default_client,
                                      state.send_secrets};
    auto racing = race_cancel(registration.receiver, services, std::move(input));
    auto on_strand = boost::asio::co_spawn(c.runtime->make_strand(), std::move(racing), boost::asio::use_awaitable);
    SendRace outcome = co_await std::move(on_strand);
    {
        // From here a request_cancel finds no one waiting.
        http::CancelReceiver done = std::move(registration.receiver);
    }
    http::unregister_send(state.cancel_registry, send_id, registration.token);
    if (outcome.index() == 0) co_return fail(http::request_cancelled());
    co_return std::move(std::get<1>(outcome));
}

Task<Result<bool>> request_cancel(Context c, std::string send_id) {
    co_return http::cancel_send(c.state->cancel_registry, send_id);
}

// ---- TLS profiles ------------------------------------------------------------------------------

// Both caches are emptied inside the settings edit, one after the other, so that the next send
// builds its client from the edited list.
void empty_client_caches(app::AppState& state) {
    state.tls_client_cache.lock()->clear();
    state.proxy_client_cache->lock()->clear();
}

Task<Result<settings::AppSettings>> tls_profile_save(Context c, settings::TlsProfile profile) {
    auto domain = http::validate_tls_domain(profile.domain);
    if (!domain) co_return fail(std::move(domain.error()));
    auto check = [&profile]() -> Result<settings::TlsProfile> {
        settings::TlsProfile out;
        auto certificate = base::require_existing_file(profile.certificate_path);
        if (!certificate) return fail(std::move(certificate.error()));
        auto key = base::require_existing_file(profile.private_key_path);
        if (!key) return fail(std::move(key.error()));
        out.certificate_path = base::path_display(*certificate);
        out.private_key_path = base::path_display(*key);
        if (profile.root_ca_path && !base::is_blank(*profile.root_ca_path)) {
            auto root_ca = base::require_existing_file(*profile.root_ca_path);
            if (!root_ca) return fail(std::move(root_ca.error()));
            out.root_ca_path = base::path_display(*root_ca);
        }
        return out;
    };
    auto checked = co_await c.runtime->run_blocking(base::Work::file, std::move(check));
    if (!checked) co_return fail(std::move(checked.error()));
    checked->domain = std::move(*domain);
    app::AppState& state = *c.state;
    auto edit = [&state, stored = std::move(*checked)](settings::AppSettings& settings) mutable -> base::Status {
        http::put_tls_profile(settings, std::move(stored));
        empty_client_caches(state);
        return {};
    };
    co_return co_await app::edit_settings(*c.runtime, state, std::move(edit));
}

Task<Result<settings::AppSettings>> tls_profile_delete(Context c, std::string domain) {
    auto normal = http::validate_tls_domain(domain);
    if (!normal) co_return fail(std::move(normal.error()));
    app::AppState& state = *c.state;
    auto edit = [&state, normal = std::move(*normal)](settings::AppSettings& settings) -> base::Status {
        http::remove_tls_profile(settings, normal);
        empty_client_caches(state);
        return {};
    };
    co_return co_await app::edit_settings(*c.runtime, state, std::move(edit));
}

}  // namespace

void add_http_commands(CommandTable& table) {
    const CommandEntry entries[] = {
        command("request_send", S,
                args(text("root"), record<RequestArg>("request"), opt_text("environment"),
                     record<GlobalsArg>("globals"), record<RuntimeArg>("runtime"), text("sendId")),
                &request_send),
        command("request_cancel", S, args(text("sendId")), &request_cancel),
        command("cookies_get", S, args(text("url")), &cookies_get),
        command("cookie_set", S, args(text("url"), record<CookieInputArg>("cookie")), &cookie_set),
        command("cookie_delete", S, args(text("domain"), text("path"), text("name")), &cookie_delete),
        command("cookies_clear", S, args(text("url")), &cookies_clear),
        command("tls_profile_save", S, args(record<kv::settings::TlsProfile>("profile")), &tls_profile_save),
        command("tls_profile_delete", S, args(text("domain")), &tls_profile_delete),
    };
    for (const CommandEntry& entry : entries) table.add(entry);
}

}  // namespace kv::commands
