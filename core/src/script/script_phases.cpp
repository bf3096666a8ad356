/*
 * Runs the scripts around one send: run_script_phases before it and run_post_response_phases after
 * the exchange, with a PreparedSend carrying the state between them. The first half copies the
 * request and the variable scopes, lets the collection's and then the request's pre-request script
 * edit the copies, and resolves the result. It also fills the secret cache for the post-response
 * scripts, as the second half is not given the store. Changes, log lines and tests gather in one
 * ScriptReport. A failure before the send ends the phases and hands back the report so far; after
 * it, a failure becomes a log line.
 */
#include "script/script_phases.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/http_grammar.hpp"
#include "base/json_read.hpp"
#include "base/json_structured.hpp"
#include "base/json_text.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "model/request_json.hpp"
#include "script/script_hosts.hpp"
#include "script/script_run.hpp"
#include "vars/no_secret_store.hpp"

namespace kv::script {

namespace {

std::string method_name(model::Method m) { return std::string(base::enum_name(m)); }
std::string body_mode_name(model::BodyMode m) { return std::string(base::enum_name(m)); }

// Empties the three lists of the output, so anything that still needs output.changes must use them
// before this call.
void append(ScriptReport& report, Output&& output) {
    for (auto& c : output.changes) report.changes.push_back(std::move(c));
    for (auto& l : output.log) report.log.push_back(std::move(l));
    for (auto& t : output.tests) report.tests.push_back(std::move(t));
}

void append_log(ScriptReport& report, std::vector<LogLine>&& log) {
    for (auto& l : log) report.log.push_back(std::move(l));
}

// The headers a script added or changed must be sendable: a token name, a value without CR, LF
// or NUL. Headers it left alone are not judged.
base::Status check_script_headers(std::string_view label, const model::StringMap& given, const model::StringMap& returned) {
    // Walks only the returned headers, so removing one always passes.
    for (const auto& [name, value] : returned) {
        auto before = given.find(name);
        if (before != given.end() && before->second == value) continue;
        if (!base::is_field_name(name)) {
            return base::fail(script_error_for_phase(label, fmt::format("invalid header name '{}'", name)));
        }
        if (!base::fits_header_line(value)) {
            return base::fail(script_error_for_phase(label, fmt::format("invalid value for header '{}'", name)));
        }
    }
    return {};
}

ScriptRequest script_request_of(const model::Request& request) {
    return ScriptRequest{request.url, method_name(request.method), request.headers,
                         body_text_for_script(request.body, request.body_mode), body_mode_name(request.body_mode)};
}

// Applies a pre-request script's edits to the working request.
base::Status apply_request_edits(std::string_view label, model::Request& request, const ScriptRequest& given,
                                 ScriptRequest&& returned) {
    // Method and headers are checked before the first assignment, so a refused edit leaves the
    // request as it was.
    auto method = model::parse_method(returned.method);
    if (!method) return base::fail(script_error_for_phase(label, fmt::format("unknown method '{}'", returned.method)));
    if (auto checked = check_script_headers(label, given.headers, returned.headers); !checked) return checked;
    request.url = std::move(returned.url);
    request.method = *method;
    request.headers = std::move(returned.headers);
    const auto& r = returned.body;
    const auto& g = given.body;
    // Form data also lands here: body_text_for_script gives a script no text for it, so when the
    // script sets none the stored form survives.
    if (!r && !g) {
        // unchanged
    } else if (!r) {
        request.body.reset();
    } else if (g && *r == *g) {
        // unchanged: a stored structured or urlencoded body keeps its form
    } else if (r->empty()) {
        request.body.reset();
    } else if (request.body_mode == model::BodyMode::auto_ || request.body_mode == model::BodyMode::graphql) {
        // Read as the script wrote it: the members keep the order of the text sent.
        auto parsed = base::parse_json_structured(*r);
        // Text that does not parse is no error here; it is stored as a plain string.
        if (parsed) request.body = std::move(*parsed);
        else request.body = base::Value(*r);
    } else {
        // The other modes keep the script's text unparsed, so an edited urlencoded body turns from
        // its stored form into a string.
        request.body = base::Value(*r);
    }
    return {};
}

// The pairs a=1 and b=2 give "a=1\nb=2": no line feed at the end, and nothing is escaped.
std::string joined_pairs(const std::vector<vars::NameValue>& pairs) {
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out += '\n';
        out += pairs[i].first;
        out += '=';
        out += pairs[i].second;
    }
    return out;
}

// Rounds down and holds at the largest value instead of wrapping; zero or negative time gives 0.
// For example, 1,234,567,890 ns splits into 1 s and 234,567,890 ns, which gives 1000 + 234 = 1234.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0) return 0;
    auto secs = static_cast<std::uint64_t>(elapsed.count() / 1'000'000'000);
    auto nanos = static_cast<std::uint64_t>(elapsed.count() % 1'000'000'000);
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    if (secs > max / 1000) return max;
    std::uint64_t ms = secs * 1000;
    std::uint64_t extra = nanos / 1'000'000;
    return ms > max - extra ? max : ms + extra;
}

}  // namespace

bool has_script(std::string_view text) { return !base::trim_unicode_space(text).empty(); }

// The view points into this object, so it must be used before the scopes are moved or destroyed. A
// send without an environment gives a null pointer there.
vars::VariableScopes SendScopes::view() const {
    return vars::VariableScopes{&runtime, environment ? &*environment : nullptr, &collection, &globals};
}

// The text form of a body as scripts see it; nullopt when there is no body, when it is form data,
// or when it cannot be written as JSON.
std::optional<std::string> body_text_for_script(const std::optional<base::Value>& body, model::BodyMode mode) {
    if (!body) return std::nullopt;
    switch (mode) {
    case model::BodyMode::formdata: return std::nullopt;
    case model::BodyMode::urlencoded: return joined_pairs(vars::urlencoded_pairs(body));
    default: break;
    }
    // A string body goes out as it stands, without the quotes JSON would put around it.
    if (body->is<std::string>()) return body->as<std::string>();
    auto text = base::to_json_text(*body);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Copies plain values over and replaces secret references by their text, but only for secrets
// whose name occurs in the script. That keeps the store from being asked for secrets the script
// does not mention.
base::Result<model::StringMap> scope_to_script_map(const model::VariableMap& map, std::string_view script,
                                                   SecretCache& cache, const vars::SecretStore& secrets) {
    model::StringMap out;
    for (const auto& [name, value] : map) {
        if (const auto* plain = std::get_if<std::string>(&value)) {
            out.emplace(name, *plain);
            continue;
        }
        const auto& key = std::get<model::VariableSecret>(value).keychain;
        // This is a plain substring search: a secret named "key" is also read for a script that
        // only says "monkey", while a name the script pieces together at run time is not found and
        // its variable is left out.
        if (script.find(name) == std::string_view::npos) continue;
        // The cache goes by keychain key, not variable name, so two variables that share a key
        // cost one read of the store.
        if (auto cached = cache.find(key); cached != cache.end()) {
            out.emplace(name, cached->second);
            continue;
        }
        auto found = secrets.get(key);
        if (!found) return base::fail(std::move(found.error()));
        // A key with no stored value is not an error: the variable is missing from the map, and
        // nothing is cached for it.
        if (!*found) continue;
        // The cache takes its copy first, because the next line moves the text away.
        cache.emplace(key, **found);
        out.emplace(name, std::move(**found));
    }
    return out;
}

// Builds the four maps one after the other and returns the first error. The shared cache spares a
// second read when scopes refer to the same key.
base::Result<ScriptVariables> script_variables_input(const SendScopes& scopes, std::string_view script,
                                                     SecretCache& cache, const vars::SecretStore& secrets) {
    ScriptVariables variables;
    auto runtime = scope_to_script_map(scopes.runtime, script, cache, secrets);
    if (!runtime) return base::fail(std::move(runtime.error()));
    variables.runtime = std::move(*runtime);
    if (scopes.environment) {
        auto environment = scope_to_script_map(*scopes.environment, script, cache, secrets);
        if (!environment) return base::fail(std::move(environment.error()));
        variables.environment = std::move(*environment);
    }
    auto collection = scope_to_script_map(scopes.collection, script, cache, secrets);
    if (!collection) return base::fail(std::move(collection.error()));
    variables.collection = std::move(*collection);
    auto globals = scope_to_script_map(scopes.globals, script, cache, secrets);
    if (!globals) return base::fail(std::move(globals.error()));
    variables.globals = std::move(*globals);
    return variables;
}

// Carries one script's change into the working scopes, where later scripts and the resolving of
// the request see it. A change without a value removes the name.
void apply_variable_change(SendScopes& scopes, const VariableChange& change) {
    model::VariableMap* target = &scopes.runtime;
    switch (change.scope) {
    case VariableScope::runtime: break;
    case VariableScope::environment:
        // With no environment in use, the change falls back to the runtime scope instead of being
        // lost.
        if (scopes.environment) target = &*scopes.environment;
        break;
    case VariableScope::collection: target = &scopes.collection; break;
    case VariableScope::globals: target = &scopes.globals; break;
    }
    // Setting a name that held a secret reference replaces the reference with plain text, in these
    // working scopes only.
    if (change.value) {
        (*target)[change.name] = model::VariableValue(*change.value);
    } else if (auto it = target->find(change.name); it != target->end()) {
        target->erase(it);
    }
}

// The caller's request and variables stay untouched, as the scripts work on copies. On failure the
// report still holds what the scripts did up to then.
std::expected<PreparedSend, ScriptPhaseFailure> run_script_phases(
    const model::Request& request, const model::Script& collection_script,
    const std::optional<model::VariableMap>& environment, const model::VariableMap& collection_variables,
    const model::VariableMap& globals, const model::StringMap& runtime, const vars::SecretStore& secrets,
    const ScriptStop& stop) {
    ScriptReport report;
    SecretCache cache;
    SendScopes scopes;
    for (const auto& [name, text] : runtime) scopes.runtime.emplace(name, model::VariableValue(text));
    scopes.environment = environment;
    scopes.collection = collection_variables;
    scopes.globals = globals;
    model::Request working = request;

    // Moves the report out, so its result must be returned at once.
    auto failed = [&](base::AppError error) {
        return std::unexpected(ScriptPhaseFailure{std::move(error), std::move(report)});
    };

    // Array order is run order: the collection's script comes before the request's, which
    // therefore sees the collection script's edits and variables.
    const ScriptPhase pre[] = {{std::string(collection_pre_request), collection_script.pre_request},
                               {std::string(request_pre_request), request.script.pre_request}};
    const ScriptPhase post[] = {{std::string(collection_post_response), collection_script.post_response},
                                {std::string(request_post_response), request.script.post_response}};

    for (const auto& phase : pre) {
        if (!has_script(phase.script)) continue;
        if (auto why = stop.reason()) return failed(base::app_error_from_string("script_error", stop_message(phase.label, *why)));
        auto variables = script_variables_input(scopes, phase.script, cache, secrets);
        if (!variables) return failed(std::move(variables.error()));
        // Kept unchanged beside the script's version, so that apply_request_edits can tell an edit
        // from a value handed back as it was.
        const ScriptRequest given = script_request_of(working);
        ScriptInput input{ScriptKind::pre, working.name, &*variables, &given, nullptr};
        auto output = run_script(phase.label, phase.script, input, &stop);
        if (!output) {
            append_log(report, std::move(output.error().log));
            return failed(std::move(output.error().error));
        }
        // Must come before append, which moves the changes out of the output. Both precede the
        // check of the edits, so a refused edit still leaves the script's log and changes in the
        // report.
        for (const auto& change : output->changes) apply_variable_change(scopes, change);
        ScriptRequest returned = std::move(output->request);
        append(report, std::move(*output));
        if (auto edited = apply_request_edits(phase.label, working, given, std::move(returned)); !edited) {
            return failed(std::move(edited.error()));
        }
    }

    // Every stored secret a post-response script names is read now, through the store; the
    // post side sees only this cache.
    for (const auto& phase : post) {
        // The maps are thrown away; the call is made to fill the cache. It uses the scopes as the
        // pre-request scripts left them, so a secret they replaced with plain text is not read.
        auto variables = script_variables_input(scopes, phase.script, cache, secrets);
        if (!variables) return failed(std::move(variables.error()));
    }

    // Comes after the pre-request scripts, so variables they set count, and before the scopes are
    // moved into the result, since the view points into them.
    auto resolved = vars::resolve_request(working, scopes.view(), secrets);
    if (!resolved) return failed(std::move(resolved.error()));

    PreparedSend prepared;
    prepared.scopes = std::move(scopes);
    prepared.request = std::move(*resolved);
    prepared.request_name = request.name;
    for (const auto& phase : post) {
        // Blank scripts are dropped here, so an empty list tells the post side that there is
        // nothing to run.
        if (has_script(phase.script)) prepared.post_phases.push_back(phase);
    }
    prepared.report = std::move(report);
    prepared.secret_cache = std::move(cache);
    return prepared;
}

// Has no error result, as the exchange has already taken place: a phase that fails adds an error
// line to the log.
ScriptReport run_post_response_phases(PreparedSend prepared, const ScriptExchange& exchange, const ScriptStop& stop) {
    ScriptReport report = std::move(prepared.report);
    // Without a response the post-response scripts do not run, and the report of the pre-request
    // side is returned alone.
    if (prepared.post_phases.empty() || exchange.error) return report;

    const bool escaped = !exchange.body_json.empty();
    const bool is_text = escaped || exchange.body_is_text;
    // Text is left out for now, as it may go apart or is already there in JSON form; only bytes
    // not known to be text are converted here.
    ScriptResponse response{exchange.status, exchange.headers, is_text ? std::string() : base::lossy_utf8(exchange.body),
                            whole_milliseconds(exchange.elapsed), exchange.body_json};
    // A large body goes to the hosts in a sealed memory file, made once for both phases: a script
    // that never reads it pays for neither its copy to the host nor its string there.
    std::optional<SealedText> sealed;
    if (exchange.body.size() >= body_apart_from) {
        sealed = SealedText::of(is_text ? std::string_view(exchange.body) : std::string_view(response.body));
        // When no memory file can be made, the body travels within the input as a smaller one
        // would.
        if (sealed) {
            // Only the descriptor number is passed on; sealed owns it and lives to the end of the
            // function, so it stays open for both phases.
            response.body_fd = sealed->fd.get();
            response.body_size = sealed->size;
            response.body_lines = sealed->lines;
            // The swap frees the converted text's memory, where clear() could keep it allocated
            // while the scripts run.
            std::string().swap(response.body);
        }
    }
    // A text without its JSON form that does not go apart is written into the input itself.
    if (!sealed && !escaped && exchange.body_is_text) response.body = exchange.body;
    const auto& resolved = prepared.request;
    ScriptRequest request{resolved.url, method_name(resolved.method), resolved.headers, std::nullopt,
                          body_mode_name(resolved.body_mode)};
    // The resolved pairs of a urlencoded request are in form_data, so they are taken from there
    // and joined in the form the pre-request scripts saw.
    if (resolved.body_mode == model::BodyMode::urlencoded) {
        std::vector<vars::NameValue> pairs;
        for (const auto& part : resolved.form_data) pairs.emplace_back(part.name, part.value);
        request.body = joined_pairs(pairs);
    } else {
        request.body = body_text_for_script(resolved.body, resolved.body_mode);
    }

    const vars::NoSecretStore no_secrets;
    for (const auto& phase : prepared.post_phases) {
        if (auto why = stop.reason()) {
            report.log.push_back(LogLine{"error", stop_message(phase.label, *why)});
            break;
        }
        auto variables = script_variables_input(prepared.scopes, phase.script, prepared.secret_cache, no_secrets);
        // Only this phase is skipped; the next one still gets its turn.
        if (!variables) {
            report.log.push_back(LogLine{"error", variables.error().message});
            continue;
        }
        ScriptInput input{ScriptKind::post, prepared.request_name, &*variables, &request, &response};
        auto output = run_script(phase.label, phase.script, input, &stop);
        if (!output) {
            append_log(report, std::move(output.error().log));
            report.log.push_back(LogLine{"error", output.error().error.message});
            // After an ordinary failure the next script still runs. After a stop it must not, and
            // leaving here also avoids a second stop line in the log.
            if (stop.stopped()) break;
            continue;
        }
        // Lets the request's script see what the collection's script set. These scopes end with
        // this call, so the caller learns of the changes from the report.
        for (const auto& change : output->changes) apply_variable_change(prepared.scopes, change);
        append(report, std::move(*output));
    }
    return report;
}

}  // namespace kv::script
