// Hidden test commands of variable resolution and captures: test_resolve_request and
// test_captures, registered with the other hidden commands (table_test.cpp).

#include "commands/command_spec.hpp"
#include "commands/table_test_records.hpp"
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/model_json.hpp"
#include "vars/capture.hpp"
#include "vars/resolve_request.hpp"

namespace kv::commands {

// The resolved request in the form of a Request, its other fields at their defaults.
template <>
struct ReplyForm<vars::ResolvedRequest> {
    static ReplyText write(vars::ResolvedRequest r) { return base::to_json_text(request_of(std::move(r))); }
};

template <>
struct ReplyForm<std::vector<vars::CapturedValue>> {
    static ReplyText write(std::vector<vars::CapturedValue> captured) { return base::to_json_text(captured); }
};

namespace {

// Resolves a request against the given maps (absent: an absent scope) and secrets (absent: the
// desktop's credential store), as blocking work since the credential store answers over D-Bus.
base::Task<base::Result<vars::ResolvedRequest>> test_resolve_request(Context c, model::Request request,
                                                                     OptVariables runtime, OptVariables environment,
                                                                     OptVariables collection, OptVariables globals,
                                                                     OptSecrets secrets) {
    auto job = [&]() -> base::Result<vars::ResolvedRequest> {
        const std::unique_ptr<vars::SecretStore> store = test_secret_store(secrets);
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

}  // namespace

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

}  // namespace kv::commands
