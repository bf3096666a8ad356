// Hidden commands for the program's own tests, registered only when KELVANORE_TEST_COMMANDS=1
// is set at start.

#include <chrono>

#include "base/runtime.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_parts.hpp"
#include "base/json_write.hpp"
#include "http/download.hpp"

// ---- resolution and captures -----------------------------------------------------------------
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/model_json.hpp"
#include "vars/capture.hpp"
#include "vars/keychain_secret_store.hpp"
#include "vars/memory_secret_store.hpp"
#include "vars/resolve_request.hpp"

namespace kv::commands {
namespace {

// One response header of `test_captures`, given as [name, value].
struct TestHeader {
    std::string name;
    std::string value;
};

}  // namespace
}  // namespace kv::commands

template <>
struct kv::base::Record<kv::commands::TestHeader> {
    using R = kv::commands::TestHeader;
    static constexpr std::string_view name = "TestHeader";
    static constexpr auto fields = std::make_tuple(required_field("name", &R::name), required_field("value", &R::value));
};

namespace kv::commands {

// The resolved request in the form of a Request, its other fields at their defaults.
template <>
struct ReplyForm<vars::ResolvedRequest> {
    static ReplyText write(vars::ResolvedRequest r) {
        model::Request request;
        request.name = std::move(r.name);
        request.method = r.method;
        request.url = std::move(r.url);
        request.headers = std::move(r.headers);
        request.auth = std::move(r.auth);
        request.params = std::move(r.params);
        request.body = std::move(r.body);
        request.body_mode = r.body_mode;
        request.form_data = std::move(r.form_data);
        return base::to_json_text(request);
    }
};

template <>
struct ReplyForm<std::vector<vars::CapturedValue>> {
    static ReplyText write(std::vector<vars::CapturedValue> captured) { return base::to_json_text(captured); }
};

namespace {

using OptVariables = std::optional<model::VariableMap>;
using OptSecrets = std::optional<std::map<std::string, std::string>>;

// Resolves a request against the given maps (absent: an absent scope) and secrets (absent: the
// desktop's credential store), as blocking work since the credential store answers over D-Bus.
base::Task<base::Result<vars::ResolvedRequest>> test_resolve_request(Context c, model::Request request,
                                                                     OptVariables runtime, OptVariables environment,
                                                                     OptVariables collection, OptVariables globals,
                                                                     OptSecrets secrets) {
    auto job = [&]() -> base::Result<vars::ResolvedRequest> {
        std::unique_ptr<vars::SecretStore> store;
        if (secrets) {
            store = std::make_unique<vars::MemorySecretStore>(
                std::vector<std::pair<std::string, vars::SecretValue>>(secrets->begin(), secrets->end()));
        } else {
            store = std::make_unique<vars::KeychainSecretStore>();
        }
        const vars::VariableScopes scopes{runtime ? &*runtime : nullptr, environment ? &*environment : nullptr,
                                          collection ? &*collection : nullptr, globals ? &*globals : nullptr};
        return vars::resolve_request(request, scopes, *store);
    };
    co_return co_await c.runtime->run_blocking(base::Work::file, std::move(job));
}

base::Task<base::Result<std::vector<vars::CapturedValue>>> test_captures(Context, model::StringMap captures,
                                                                          std::vector<TestHeader> headers,
                                                                          std::string body) {
    std::vector<vars::HeaderPair> pairs;
    pairs.reserve(headers.size());
    for (TestHeader& h : headers) pairs.emplace_back(std::move(h.name), std::move(h.value));
    co_return vars::apply_captures(captures, pairs, body);
}

void add_resolution_test_commands(CommandTable& table) {
    table.add(command("test_resolve_request", none,
                      args(record<model::Request>("request"), opt_record<model::VariableMap>("runtime"),
                           opt_record<model::VariableMap>("environment"), opt_record<model::VariableMap>("collection"),
                           opt_record<model::VariableMap>("globals"),
                           opt_record<std::map<std::string, std::string>>("secrets")),
                      &test_resolve_request));
    table.add(command("test_captures", none,
                      args(record<model::StringMap>("captures"), record<std::vector<TestHeader>>("headers"),
                           text("body")),
                      &test_captures));
}

}  // namespace
}  // namespace kv::commands
// ---- end of resolution and captures ----------------------------------------------------------

// ---- test_script_send: one send's script sides as blocking jobs -----------------------------
#include "base/app_error_json.hpp"
#include "model/request_parts_json.hpp"
#include "script/script_phases.hpp"

namespace kv::commands {
namespace {

// The response the post side of `test_script_send` runs against.
struct TestScriptResponse {
    std::uint16_t status = 200;
    std::vector<TestHeader> headers;
    std::string body;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error;
};

// The resolved request (or the pre side's error) and the report.
struct ScriptSendReply {
    std::optional<vars::ResolvedRequest> request;
    std::optional<base::AppError> error;
    script::ScriptReport report;
};

}  // namespace
}  // namespace kv::commands

template <>
struct kv::base::Record<kv::commands::TestScriptResponse> {
    using R = kv::commands::TestScriptResponse;
    static constexpr std::string_view name = "TestScriptResponse";
    static constexpr auto fields = std::make_tuple(
        defaulted_field("status", &R::status), defaulted_field("headers", &R::headers), defaulted_field("body", &R::body),
        defaulted_field("durationMs", &R::duration_ms), optional_field("error", &R::error));
};

namespace kv::commands {

template <>
struct ReplyForm<ScriptSendReply> {
    static ReplyText write(ScriptSendReply reply) {
        base::JsonWriter w(base::JsonStyle::compact);
        w.begin_object();
        if (reply.request) {
            vars::ResolvedRequest& r = *reply.request;
            model::Request request;
            request.name = std::move(r.name);
            request.method = r.method;
            request.url = std::move(r.url);
            request.headers = std::move(r.headers);
            request.auth = std::move(r.auth);
            request.params = std::move(r.params);
            request.body = std::move(r.body);
            request.body_mode = r.body_mode;
            request.form_data = std::move(r.form_data);
            w.member("request", request);
        } else if (reply.error) {
            w.key("error");
            base::app_error_write_json(w, *reply.error);
        }
        script::write_script_report_field_json(w, reply.report);
        w.end_object();
        return std::move(w).finish();
    }
};

namespace {

// Stops the side after `ms` unless it has ended; holds the handle so it outlives the side.
base::Task<void> stop_after(base::Runtime& runtime, std::shared_ptr<script::ScriptStop> stop, std::uint64_t ms,
                            script::StopReason reason) {
    co_await runtime.sleep_for(std::chrono::milliseconds(ms));
    stop->stop(reason);
}

base::Task<base::Result<ScriptSendReply>> test_script_send(
    Context c, model::Request request, std::optional<model::Script> collection_script, OptVariables environment,
    OptVariables collection_variables, OptVariables globals, std::optional<model::StringMap> runtime,
    OptSecrets secrets, std::optional<TestScriptResponse> response, std::optional<std::uint64_t> deadline_ms,
    std::optional<std::uint64_t> cancel_after_ms) {
    std::shared_ptr<vars::SecretStore> store;
    if (secrets) {
        store = std::make_shared<vars::MemorySecretStore>(
            std::vector<std::pair<std::string, vars::SecretValue>>(secrets->begin(), secrets->end()));
    } else {
        store = std::make_shared<vars::KeychainSecretStore>();
    }
    const std::uint64_t deadline = deadline_ms.value_or(10000);
    auto started = std::chrono::steady_clock::now();
    auto pre_stop = std::make_shared<script::ScriptStop>();
    c.runtime->spawn(stop_after(*c.runtime, pre_stop, deadline, script::StopReason::deadline));
    if (cancel_after_ms) c.runtime->spawn(stop_after(*c.runtime, pre_stop, *cancel_after_ms, script::StopReason::cancel));
    auto pre_job = [request = std::move(request), collection_script = collection_script.value_or(model::Script{}),
                    environment = std::move(environment), collection = collection_variables.value_or(model::VariableMap{}),
                    globals = globals.value_or(model::VariableMap{}), runtime = runtime.value_or(model::StringMap{}), store,
                    pre_stop] {
        return script::run_script_phases(request, collection_script, environment, collection, globals, runtime, *store,
                                         *pre_stop);
    };
    auto pre = co_await c.runtime->run_blocking(base::Work::script, std::move(pre_job));
    if (!pre) co_return ScriptSendReply{std::nullopt, std::move(pre.error().error), std::move(pre.error().report)};
    if (!response) co_return ScriptSendReply{std::move(pre->request), std::nullopt, std::move(pre->report)};

    script::ScriptExchange exchange;
    exchange.status = response->status;
    for (auto& h : response->headers) exchange.headers.emplace_back(std::move(h.name), std::move(h.value));
    exchange.body = std::move(response->body);
    exchange.error = std::move(response->error);
    exchange.elapsed = std::chrono::milliseconds(response->duration_ms);
    auto post_stop = std::make_shared<script::ScriptStop>();
    c.runtime->spawn(stop_after(*c.runtime, post_stop, deadline, script::StopReason::deadline));
    if (cancel_after_ms) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        auto left = static_cast<std::uint64_t>(spent.count()) >= *cancel_after_ms
                        ? 0
                        : *cancel_after_ms - static_cast<std::uint64_t>(spent.count());
        c.runtime->spawn(stop_after(*c.runtime, post_stop, left, script::StopReason::cancel));
    }
    vars::ResolvedRequest resolved = pre->request;
    auto post_job = [prepared = std::move(*pre), exchange = std::move(exchange), post_stop]() mutable {
        return script::run_post_response_phases(std::move(prepared), exchange, *post_stop);
    };
    auto report = co_await c.runtime->run_blocking(base::Work::script, std::move(post_job));
    co_return ScriptSendReply{std::move(resolved), std::nullopt, std::move(report)};
}

}  // namespace

void add_script_test_commands(CommandTable& table) {
    table.add(command("test_script_send", none,
                      args(record<model::Request>("request"), opt_record<model::Script>("collectionScript"),
                           opt_record<model::VariableMap>("environment"),
                           opt_record<model::VariableMap>("collectionVariables"), opt_record<model::VariableMap>("globals"),
                           opt_record<model::StringMap>("runtime"),
                           opt_record<std::map<std::string, std::string>>("secrets"),
                           opt_record<TestScriptResponse>("response"), opt_id("deadlineMs"), opt_id("cancelAfterMs")),
                      &test_script_send));
}

}  // namespace kv::commands
// ---- end of test_script_send -----------------------------------------------------------------

namespace kv::commands {

// ---- test_fetch_url_text: the text download through the program ----------------------------

namespace {
struct DownloadedText {
    std::string text;
};
}  // namespace

template <>
struct ReplyForm<DownloadedText> {
    static ReplyText write(DownloadedText downloaded) { return base::to_json_text(downloaded.text); }
};

namespace {

// Replies the downloaded text as a JSON string, or the download's error.
base::Task<base::Result<DownloadedText>> test_fetch_url_text(Context c, std::string url) {
    auto download = http::fetch_url_text(*c.runtime, std::move(url));
    base::Result<std::string> text = co_await std::move(download);
    if (!text) co_return base::fail(std::move(text.error()));
    co_return DownloadedText{std::move(*text)};
}

}  // namespace

namespace {

// Replies null after the given number of milliseconds, without holding a worker thread.
base::Task<base::Result<std::nullptr_t>> test_sleep(Context c, std::uint64_t ms) {
    co_await c.runtime->sleep_for(std::chrono::milliseconds(ms));
    co_return nullptr;
}

}  // namespace

void add_test_commands(CommandTable& table) {
    table.add(command("test_sleep", none, args(id("ms")), &test_sleep));
    add_resolution_test_commands(table);
    add_script_test_commands(table);
    table.add(command("test_fetch_url_text", none, args(text("url")), &test_fetch_url_text));
}

}  // namespace kv::commands
