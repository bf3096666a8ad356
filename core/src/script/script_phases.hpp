#pragma once
// The script phases of one send: the collection's and the request's pre-request scripts before
// the exchange (run_script_phases, which also resolves the request), their post-response scripts
// after it (run_post_response_phases). Each side is meant to run as one blocking job; the send
// pipeline holds a ScriptStop for it and calls stop() at its deadline, on cancel, or when it
// abandons the send. Script variable changes live only inside the send: they come back in the
// ScriptReport, and the front end persists them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/value.hpp"
#include "model/collection_meta.hpp"
#include "model/request.hpp"
#include "script/script_records.hpp"
#include "script/script_stop.hpp"
#include "vars/resolve_request.hpp"
#include "vars/secret_store.hpp"

namespace kv::script {

inline constexpr std::string_view collection_pre_request = "collection pre-request";
inline constexpr std::string_view request_pre_request = "request pre-request";
inline constexpr std::string_view collection_post_response = "collection post-response";
inline constexpr std::string_view request_post_response = "request post-response";

// One phase: its label and its script text.
struct ScriptPhase {
    std::string label;
    std::string script;

    bool operator==(const ScriptPhase&) const = default;
};

// Whether a script text holds a script: not empty once Unicode white space is trimmed.
bool has_script(std::string_view text);

// The variables of one send; the environment map only when the send selects one.
struct SendScopes {
    model::VariableMap runtime;
    std::optional<model::VariableMap> environment;
    model::VariableMap collection;
    model::VariableMap globals;

    vars::VariableScopes view() const;
};

// Credential-store key to secret text, of the secrets found during one send.
using SecretCache = std::map<std::string, vars::SecretValue, std::less<>>;

// What the pre side hands to the exchange and then to the post side.
struct PreparedSend {
    SendScopes scopes;
    vars::ResolvedRequest request;
    std::string request_name;
    std::vector<ScriptPhase> post_phases;  // those with a script, in order
    ScriptReport report;
    SecretCache secret_cache;
};

// A failed pre side: nothing may be sent; the report holds what the phases gathered.
struct ScriptPhaseFailure {
    base::AppError error;
    ScriptReport report;
};

// The response as the post-response scripts are given it.
struct ScriptExchange {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in response order
    std::string body;                                          // bytes as received
    std::optional<std::string> error;                          // a transport failure: no response
    std::chrono::nanoseconds elapsed{0};
    // The body's JSON string form, when the caller has made it (then `body` is valid UTF-8):
    // the scripts' input carries these bytes rather than a conversion and escape of its own.
    std::string body_json = {};
    // `body` is valid UTF-8 already, its JSON form not made: a body from body_apart_from on
    // then goes to the hosts as it is, without a converted copy.
    bool body_is_text = false;
};

// From this size a response body goes to the hosts apart from the scripts' input (below it, the
// memory file's few calls cost more than its bytes in the input).
inline constexpr std::size_t body_apart_from = std::size_t{64} << 10;

// The pre side: scopes, the collection's and the request's pre-request scripts, the secrets the
// post-response scripts name, then every placeholder of the edited request.
std::expected<PreparedSend, ScriptPhaseFailure> run_script_phases(
    const model::Request& request, const model::Script& collection_script,
    const std::optional<model::VariableMap>& environment, const model::VariableMap& collection_variables,
    const model::VariableMap& globals, const model::StringMap& runtime, const vars::SecretStore& secrets,
    const ScriptStop& stop);

// The post side: the post-response scripts against the response; never fails. A script that
// fails adds its console lines and one "error" line; a stop adds its message as an "error" line
// and ends the side.
ScriptReport run_post_response_phases(PreparedSend prepared, const ScriptExchange& exchange, const ScriptStop& stop);

// The four text maps a script sees: plain values, and a secret only when the script text names
// the variable (then read through the cache, else the store, and cached).
base::Result<ScriptVariables> script_variables_input(const SendScopes& scopes, std::string_view script,
                                                     SecretCache& cache, const vars::SecretStore& secrets);
base::Result<model::StringMap> scope_to_script_map(const model::VariableMap& map, std::string_view script,
                                                   SecretCache& cache, const vars::SecretStore& secrets);

// Sets or removes one name in the scope the change names ("environment" without an environment:
// runtime).
void apply_variable_change(SendScopes& scopes, const VariableChange& change);

// The body text a script sees for a stored body, or nothing.
std::optional<std::string> body_text_for_script(const std::optional<base::Value>& body, model::BodyMode mode);

}  // namespace kv::script
