// Hidden test command test_script_send: one send's script sides as blocking jobs, registered with
// the other hidden commands (table_test.cpp).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_error_json.hpp"
#include "base/json_write.hpp"
#include "base/runtime.hpp"
#include "commands/command_spec.hpp"
#include "commands/table_test_records.hpp"
#include "model/model_json.hpp"
#include "model/request_parts_json.hpp"
#include "script/script_phases.hpp"

namespace kv::commands {
namespace {

// The response the post side of `test_script_send` runs against.
struct TestScriptResponse {
    // A field left out of the argument keeps the value given here, so an empty record stands for a
    // 200 with no headers, an empty body and no error.
    std::uint16_t status = 200;
    std::vector<TestHeader> headers;
    std::string body;
    std::uint64_t duration_ms = 0;
    std::optional<std::string> error;
};

// The resolved request (or the pre side's error) and the report.
struct ScriptSendReply {
    // A reply from test_script_send holds either the request or the error, never both; the report
    // is filled in both cases.
    std::optional<vars::ResolvedRequest> request;
    std::optional<base::AppError> error;
    script::ScriptReport report;
};

}  // namespace
}  // namespace kv::commands

// The specialisation has to sit in kv::base's scope and be seen before the argument list below
// first uses it, so kv::commands is closed above and opened again after it.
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
        // The request is moved out, which is why the reply is taken by value. With neither member
        // set, the object would hold just the report.
        if (reply.request) {
            w.member("request", request_of(std::move(*reply.request)));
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
    // Nothing cancels this timer when its side ends first, so the call can come late; the shared
    // handle keeps the stop object alive for it.
    stop->stop(reason);
}

// Runs the pre side as one blocking script job and, if it succeeds and a response was given, the
// post side as a second one. Each side has its own stop object, which timers set from outside
// while the job runs.
base::Task<base::Result<ScriptSendReply>> test_script_send(
    Context c, model::Request request, std::optional<model::Script> collection_script, OptVariables environment,
    OptVariables collection_variables, OptVariables globals, std::optional<model::StringMap> runtime,
    OptSecrets secrets, std::optional<TestScriptResponse> response, std::optional<std::uint64_t> deadline_ms,
    std::optional<std::uint64_t> cancel_after_ms) {
    const std::shared_ptr<vars::SecretStore> store = test_secret_store(secrets);
    // The deadline is per side: the post side starts again with the full time. The cancel time
    // below is counted once, from `started`, across both sides.
    const std::uint64_t deadline = deadline_ms.value_or(10000);
    auto started = std::chrono::steady_clock::now();
    auto pre_stop = std::make_shared<script::ScriptStop>();
    c.runtime->spawn(stop_after(*c.runtime, pre_stop, deadline, script::StopReason::deadline));
    if (cancel_after_ms) c.runtime->spawn(stop_after(*c.runtime, pre_stop, *cancel_after_ms, script::StopReason::cancel));
    // The job owns copies of its inputs and shares the store and the stop object. A missing
    // collection script or map becomes an empty one, while the environment stays optional, so a
    // missing environment can be told from an empty one.
    auto pre_job = [request = std::move(request), collection_script = collection_script.value_or(model::Script{}),
                    environment = std::move(environment), collection = collection_variables.value_or(model::VariableMap{}),
                    globals = globals.value_or(model::VariableMap{}), runtime = runtime.value_or(model::StringMap{}), store,
                    pre_stop] {
        return script::run_script_phases(request, collection_script, environment, collection, globals, runtime, *store,
                                         *pre_stop);
    };
    auto pre = co_await c.runtime->run_blocking(base::Work::script, std::move(pre_job));
    // A failed pre side still carries its report, and the post side is skipped even when a
    // response was given.
    if (!pre) co_return ScriptSendReply{std::nullopt, std::move(pre.error().error), std::move(pre.error().report)};
    if (!response) co_return ScriptSendReply{std::move(pre->request), std::nullopt, std::move(pre->report)};

    script::ScriptExchange exchange;
    exchange.status = response->status;
    for (auto& h : response->headers) exchange.headers.emplace_back(std::move(h.name), std::move(h.value));
    exchange.body = std::move(response->body);
    exchange.error = std::move(response->error);
    exchange.elapsed = std::chrono::milliseconds(response->duration_ms);
    // A fresh stop object is needed because the pre side's timers may still be pending; one that
    // fires now must not stop the post side.
    auto post_stop = std::make_shared<script::ScriptStop>();
    c.runtime->spawn(stop_after(*c.runtime, post_stop, deadline, script::StopReason::deadline));
    if (cancel_after_ms) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Takes the time already spent off the cancel time: with cancelAfterMs 500 and 120 ms
        // spent, 380 are left; with 600 spent the result is 0. Without the comparison the unsigned
        // subtraction would wrap to a huge delay.
        auto left = static_cast<std::uint64_t>(spent.count()) >= *cancel_after_ms
                        ? 0
                        : *cancel_after_ms - static_cast<std::uint64_t>(spent.count());
        c.runtime->spawn(stop_after(*c.runtime, post_stop, left, script::StopReason::cancel));
    }
    // Copied before `*pre` is moved into the job, since the reply still needs the request.
    vars::ResolvedRequest resolved = pre->request;
    // Must be mutable: in a const call operator, moving `prepared` would not bind as a move.
    auto post_job = [prepared = std::move(*pre), exchange = std::move(exchange), post_stop]() mutable {
        return script::run_post_response_phases(std::move(prepared), exchange, *post_stop);
    };
    auto report = co_await c.runtime->run_blocking(base::Work::script, std::move(post_job));
    co_return ScriptSendReply{std::move(resolved), std::nullopt, std::move(report)};
}

}  // namespace

void add_script_test_commands(CommandTable& table) {
    // The arguments follow the order of test_script_send's parameters after the context.
    // Environment, collection variables and globals share one type, so swapping two of them would
    // still compile but mix up the scopes.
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
