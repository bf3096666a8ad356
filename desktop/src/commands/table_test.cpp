// Hidden commands for the program's own tests, registered only when KELVANORE_TEST_COMMANDS=1
// is set at start.

#include <chrono>

#include <fmt/format.h>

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

// Emits `count` events named `event` to the front end, in order, with payloads {"n": 0, 1, ...}.
base::Task<base::Result<std::nullptr_t>> test_emit(Context c, std::string event, std::uint64_t count) {
    for (std::uint64_t n = 0; n < count; ++n) c.app->emit(event, fmt::format("{{\"n\":{}}}", n));
    co_return nullptr;
}

}  // namespace

void add_test_commands(CommandTable& table) {
    table.add(command("test_sleep", none, args(id("ms")), &test_sleep));
    table.add(command("test_emit", H, args(text("event"), id("count")), &test_emit));
    add_resolution_test_commands(table);
    table.add(command("test_fetch_url_text", none, args(text("url")), &test_fetch_url_text));
}

}  // namespace kv::commands
