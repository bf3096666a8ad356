#include "send/send_pipeline.hpp"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "script/script_phases.hpp"
#include "script/script_stop.hpp"

namespace kv::send {

using base::fail;

namespace {

base::AppError timed_out(std::string_view phase) {
    return base::app_error_from_string(
        "script_error", fmt::format("{}: script timed out after {} s", phase, script_time_limit.count()));
}

base::AppError crashed(std::string_view phase, std::string detail) {
    return base::app_error_from_parts("internal_error", fmt::format("{} script crashed", phase), std::move(detail));
}

// Tells a script job to stop when the send gives it up: at its deadline, when the wait is
// abandoned, or when the pipeline itself is dropped while the job runs.
class StopOnExit {
public:
    explicit StopOnExit(std::shared_ptr<script::ScriptStop> stop) : stop_(std::move(stop)) {}
    ~StopOnExit() {
        if (armed_) stop_->stop(script::StopReason::cancel);
    }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;

    // The job's wait is over: stop the job if it was given up, else leave it be.
    void settle(base::JobEnd end) {
        armed_ = false;
        if (end == base::JobEnd::timed_out) stop_->stop(script::StopReason::deadline);
        if (end == base::JobEnd::cancelled) stop_->stop(script::StopReason::cancel);
    }

private:
    std::shared_ptr<script::ScriptStop> stop_;
    bool armed_ = true;
};

base::JobLimits script_limits() {
    base::JobLimits limits;
    limits.deadline = script_time_limit;
    return limits;
}

// The error of the send when a script job did not run to its end: given up at its deadline, its
// wait abandoned, or crashed. Nothing when it is done.
std::optional<base::AppError> script_job_error(base::JobEnd end, std::string_view phase, std::string& failure) {
    switch (end) {
        case base::JobEnd::done: return std::nullopt;
        case base::JobEnd::timed_out: return timed_out(phase);
        case base::JobEnd::cancelled: return http::request_cancelled();
        case base::JobEnd::crashed: return crashed(phase, std::move(failure));
    }
    return std::nullopt;
}

// What the pre-request side gives: the request ready to send, or the reply of its failure.
using PreRequestSide = std::variant<script::PreparedSend, SendResponseDto>;

// Pre-request side: the job owns copies of everything it reads, so it may outlive the send; it
// takes the input's scopes and script and copies the request, whose captures the reply uses.
// Without a pre-request script it only resolves placeholders (and may read the credential
// store), so it goes to the file pool and never waits behind other sends' scripts.
base::Task<base::Result<PreRequestSide>> run_pre_request_side(const SendServices& services, SendInput& input) {
    const bool pre_scripts = script::has_script(input.collection_script.pre_request) ||
                             script::has_script(input.request.script.pre_request);
    const base::Work pre_work = pre_scripts ? base::Work::script : base::Work::file;
    auto pre_stop = std::make_shared<script::ScriptStop>();
    auto pre_job = [request = input.request, script = std::move(input.collection_script),
                    environment = std::move(input.environment), collection = std::move(input.collection_variables),
                    globals = std::move(input.globals), runtime_vars = std::move(input.runtime),
                    secrets = services.secrets, stop = pre_stop] {
        return script::run_script_phases(request, script, environment, collection, globals, runtime_vars, *secrets,
                                         *stop);
    };
    StopOnExit pre_guard(pre_stop);
    base::JobLimits pre_limits = script_limits();
    auto pre = co_await services.runtime.run_blocking(pre_work, std::move(pre_job), std::move(pre_limits));
    pre_guard.settle(pre.end);
    if (auto error = script_job_error(pre.end, "pre-request", pre.failure)) co_return fail(std::move(*error));
    if (!*pre.value) {
        script::ScriptPhaseFailure& failure = pre.value->error();
        co_return PreRequestSide(response_from_error(failure.error, std::move(failure.report)));
    }
    co_return PreRequestSide(std::move(**pre.value));
}

// The client of the URL's TLS profile. The default client's first use loads libcurl and reads
// the system's root store: on the file pool, once (start-up has usually done it ahead). The wait
// for it can be given up, so that a cancel ends the send at once; the job owns the client and
// runs on to its end.
base::Task<base::Result<http::SharedClient>> client_for_send(const SendServices& services, std::string_view url) {
    if (!services.default_client->prepared()) {
        auto set_up = [client = services.default_client] { return client->prepare(); };
        auto ready = co_await services.runtime.run_blocking(base::Work::file, std::move(set_up), base::JobLimits{});
        if (ready.end == base::JobEnd::cancelled) co_return fail(http::request_cancelled());
    }
    // A TLS profile's client is built and prepared at its first send, which reads the profile's
    // files and the root store: on the file pool too, kept in the cache for the lookup below.
    if (auto profile = http::profile_client_to_prepare(services.settings, services.tls_client_cache, url)) {
        auto build = [profile = *profile, fallback = services.default_client] {
            return http::build_prepared_profile_client(profile, fallback);
        };
        auto built = co_await services.runtime.run_blocking(base::Work::file, std::move(build), base::JobLimits{});
        if (built.end == base::JobEnd::cancelled) co_return fail(http::request_cancelled());
        if (built.value && !*built.value) co_return fail(std::move(built.value->error()));
        if (built.value) http::keep_profile_client(services.tls_client_cache, *profile, std::move(**built.value));
    }
    co_return http::cached_client_for_url(services.settings, services.tls_client_cache, services.default_client, url);
}

// Post-response side; without post-response scripts, or without a response for them, no script
// runs and the report is the pre side's as it is. The body's JSON string form is made once, for
// the scripts' input and the reply alike: the job borrows it and the body text, and hands both
// back with the report. A body that goes to the hosts apart needs that form for the reply alone:
// it is made on the file pool while the scripts run, rather than before them (a 30 MB body: 65-180
// ms of escaping ahead of the scripts, bench_request_send large, taskset -c 0,1, load 15 to 20).
base::Task<base::Result<script::ScriptReport>> run_post_response_side(base::Runtime& runtime,
                                                                      script::PreparedSend prepared,
                                                                      const SendOutcome& outcome,
                                                                      std::string& body_text, std::string& body_json) {
    if (prepared.post_phases.empty() || outcome.error) co_return std::move(prepared.report);
    const bool apart = body_text.size() >= script::body_apart_from;
    if (!apart) base::append_json_string(body_json, body_text);
    script::ScriptExchange seen{outcome.status, outcome.headers, std::move(body_text), outcome.error,
                                outcome.elapsed, std::move(body_json)};
    seen.body_is_text = true;
    auto post_stop = std::make_shared<script::ScriptStop>();
    auto post_job = [prepared = std::move(prepared), seen = std::move(seen), stop = post_stop,
                     files = runtime.executor(base::Work::file), apart]() mutable {
        // The escape reads the body while the scripts do; it ends before the job does, whatever
        // becomes of the scripts.
        std::optional<std::future<std::string>> made;
        if (apart) {
            auto escape = std::make_shared<std::packaged_task<std::string()>>([&seen] {
                std::string json;
                base::append_json_string(json, seen.body);
                return json;
            });
            made = escape->get_future();
            boost::asio::post(files, [escape] { (*escape)(); });
        }
        struct WaitForEscape {
            std::optional<std::future<std::string>>& made;
            ~WaitForEscape() {
                if (made && made->valid()) made->wait();
            }
        } wait{made};
        script::ScriptReport report = script::run_post_response_phases(std::move(prepared), seen, *stop);
        if (made) seen.body_json = made->get();
        return std::make_tuple(std::move(report), std::move(seen.body), std::move(seen.body_json));
    };
    StopOnExit post_guard(post_stop);
    base::JobLimits post_limits = script_limits();
    auto post = co_await runtime.run_blocking(base::Work::script, std::move(post_job), std::move(post_limits));
    post_guard.settle(post.end);
    if (auto error = script_job_error(post.end, "post-response", post.failure)) co_return fail(std::move(*error));
    body_text = std::move(std::get<1>(*post.value));
    body_json = std::move(std::get<2>(*post.value));
    co_return std::move(std::get<0>(*post.value));
}

// The reply of a send that went out: the response, the captures taken from it, the report.
SendResponseDto reply_of_exchange(SendOutcome outcome, std::uint64_t body_size, std::string body_text,
                                  std::string body_json, script::ScriptReport report,
                                  const model::StringMap& captures) {
    SendResponseDto reply;
    reply.body = std::move(body_text);
    reply.body_json = std::move(body_json);
    reply.captured = vars::apply_captures(captures, outcome.headers, reply.body);
    reply.status = outcome.status;
    reply.body_size = body_size;
    reply.headers = std::move(outcome.headers);
    reply.duration_ms = duration_ms(outcome.elapsed);
    if (outcome.error) reply.error_code = "network";
    reply.error = std::move(outcome.error);
    reply.script = std::move(report);
    return reply;
}

}  // namespace

std::string response_body_text(std::string bytes) { return base::lossy_utf8_in_place(std::move(bytes)); }

std::uint64_t duration_ms(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0) return 0;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = (elapsed - seconds).count();
    const unsigned __int128 ms =
        static_cast<unsigned __int128>(seconds.count()) * 1000 + static_cast<unsigned __int128>(nanos) / 1'000'000;
    constexpr std::uint64_t cap = ~std::uint64_t{0};
    return ms > cap ? cap : static_cast<std::uint64_t>(ms);
}

SendResponseDto response_from_error(const base::AppError& error, script::ScriptReport report) {
    SendResponseDto out;
    out.error = base::app_error_text(error);
    out.error_code = error.code;
    out.script = std::move(report);
    return out;
}

namespace {

// The reply's JSON; with `body_at`, the body's JSON text made already is left out, and `body_at`
// says where it belongs.
std::expected<std::string, std::string> write_send_response(const SendResponseDto& r, std::size_t* body_at) {
    base::JsonWriter w(base::JsonStyle::compact);
    w.begin_object();
    w.member("status", r.status);
    w.key("headers");
    w.begin_array();
    for (const auto& [name, value] : r.headers) {
        w.begin_array();
        w.string(name);
        w.string(value);
        w.end_array();
    }
    w.end_array();
    if (r.body_json.empty()) {
        w.member("body", r.body);
    } else if (body_at != nullptr) {
        w.key("body").json_text({});
        *body_at = w.size();
    } else {
        w.key("body").json_text(r.body_json);
    }
    w.member("bodySize", r.body_size);
    w.member("durationMs", r.duration_ms);
    w.member("error", r.error);
    w.member("errorCode", r.error_code);
    vars::write_captured_field_json(w, r.captured);
    script::write_script_report_field_json(w, r.script);
    w.end_object();
    return std::move(w).finish();
}

}  // namespace

std::expected<std::string, std::string> serialize_send_response(const SendResponseDto& r) {
    return write_send_response(r, nullptr);
}

std::expected<std::string, std::string> serialize_send_response(SendResponseDto&& r) {
    std::size_t body_at = 0;
    auto rest = write_send_response(r, &body_at);
    if (!rest || r.body_json.empty()) return rest;
    // The reply is made in the body's own buffer, which was given room to spare: the rest moves
    // in around the body, rather than the body being copied into fresh memory (a 30 MB body's
    // 40 MB of JSON: 13-195 ms of page faults on that copy, bench_request_send large with a
    // script, taskset -c 0,1, load 15).
    std::string out = std::move(r.body_json);
    out.insert(0, *rest, 0, body_at);
    out.append(*rest, body_at);
    return out;
}

base::Task<base::Result<SendResponseDto>> run_request(const SendServices& services, SendInput input) {
    auto pre = co_await run_pre_request_side(services, input);
    if (!pre) co_return fail(std::move(pre.error()));
    if (auto* failed = std::get_if<SendResponseDto>(&*pre)) co_return std::move(*failed);
    script::PreparedSend prepared = std::get<script::PreparedSend>(std::move(*pre));

    auto client = co_await client_for_send(services, prepared.request.url);
    if (!client) co_return fail(std::move(client.error()));

    auto exchange = execute_request(services.runtime, std::move(*client), prepared.request, input.root);
    base::Result<SendOutcome> sent = co_await std::move(exchange);
    if (!sent) co_return fail(std::move(sent.error()));
    SendOutcome outcome = std::move(*sent);

    // The body as text is made once, here, for the reply and for the scripts alike; bytes that
    // are valid text already become the text without a copy.
    const std::uint64_t body_size = outcome.body.size();
    std::string body_text = response_body_text(std::move(outcome.body));
    std::string body_json;
    auto report = co_await run_post_response_side(services.runtime, std::move(prepared), outcome, body_text, body_json);
    if (!report) co_return fail(std::move(report.error()));

    co_return reply_of_exchange(std::move(outcome), body_size, std::move(body_text), std::move(body_json),
                                std::move(*report), input.request.capture);
}

}  // namespace kv::send
