// Compiling a collection's mock settings: chaos and latency checks, the environment, and where
// the real API is (explicit upstream or detected from the requests and base URL variables).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mock/rules.hpp"
#include "support/temp_folder.hpp"
#include "vars/memory_secret_store.hpp"

using kv::mock::MockMode;
using kv::test::TempFolder;

namespace {

// Shared by every compile and validate call here. Nothing is ever stored in it, so an expected
// error can only come from settings, variables, environments or URLs.
const kv::vars::MemorySecretStore no_secrets;

// A collection folder: collection.yaml with `meta_tail` after its name, and request files.
struct Folder : TempFolder {
    // `meta_tail` is pasted in unchanged, so it must start at column zero with a top-level key and
    // end its own last line.
    explicit Folder(const std::string& meta_tail = "") { write("collection.yaml", "name: Demo\n" + meta_tail); }
    void request(const std::string& file, const std::string& url, const std::string& method = "GET") const {
        // The single quotes keep a URL such as `{{base_url}}/z` a YAML string; unquoted, its
        // leading brace would open a mapping. A URL with a single quote in it would end the string
        // early.
        write(file, "name: " + file + "\nmethod: " + method + "\nurl: '" + url + "'\n");
    }
};

kv::base::Result<kv::mock::CompiledMockRules> compile(const Folder& folder, MockMode mode,
                                                      std::optional<std::string> environment = std::nullopt,
                                                      std::uint16_t port = 4010) {
    return kv::mock::load_mock_config({folder.path(), std::move(environment), mode, port}, {}, no_secrets);
}

// Folds success and failure into one string, so that a table row needs a single expected text. The
// error's `detail` is left out.
std::string message_of(const kv::base::Result<kv::mock::CompiledMockRules>& r) {
    return r ? std::string("ok") : r.error().code + ": " + r.error().message;
}

}  // namespace

TEST(MockRules, ValidateUpstream) {
    kv::model::VariableMap vars{{"base_url", kv::model::VariableValue{std::string("http://api.test/v1/")}}};
    kv::vars::VariableScopes scopes;
    // The scopes hold a pointer, so `vars` must outlive every call that uses `scopes`.
    scopes.collection = &vars;
    const struct {
        const char* text;
        std::uint16_t port;
        const char* result;  // the URL, or "code: message"
    } cases[] = {
        {"https://API.Example.com/rest/?q=1#f", 4010, "https://api.example.com/rest"},
        {"https://example.com", 4010, "https://example.com"},
        {"  {{base_url}}  ", 4010, "http://api.test/v1"},
        {"http://localhost:4010", 4010, "mock_config_error: upstream points to this mock server; set it to the real API"},
        {"http://127.0.0.1:4011/", 4010, "http://127.0.0.1:4011"},
        {"http://localhost", 80, "mock_config_error: upstream points to this mock server; set it to the real API"},
        {"https://app.localhost.", 443, "mock_config_error: upstream points to this mock server; set it to the real API"},
        {"http://[::ffff:127.0.0.2]:4010", 4010, "mock_config_error: upstream points to this mock server; set it to the real API"},
        {"http://0.0.0.0:4010", 4010, "mock_config_error: upstream points to this mock server; set it to the real API"},
        {"http://[::1]:4010", 4010, "mock_config_error: upstream points to this mock server; set it to the real API"},
        {"http://10.0.0.1:4010", 4010, "http://10.0.0.1:4010"},
        {"ftp://example.com", 4010, "mock_config_error: upstream must be an http(s) URL with a host"},
        {"example.com/api", 4010, "mock_config_error: upstream is not a valid URL"},
        {"{{missing}}", 4010, "var_not_found: variable 'missing' is not defined"},
    };
    for (const auto& c : cases) {
        const auto r = kv::mock::validate_upstream(c.text, scopes, no_secrets, c.port);
        EXPECT_EQ(r ? *r : r.error().code + ": " + r.error().message, c.result) << c.text;
    }
    // The table compares only code and message, so the parser's additional detail for an invalid
    // URL is checked separately.
    const auto relative = kv::mock::validate_upstream("example.com/api", scopes, no_secrets, 4010);
    ASSERT_FALSE(relative);
    ASSERT_TRUE(relative.error().detail);
    EXPECT_FALSE(relative.error().detail->empty());
}

TEST(MockRules, SettingsChecksInOrder) {
    // The limits are inclusive: chaos 100, latency 0 and a range with equal ends all pass. The
    // last row breaks both settings and expects the chaos message, which fixes the order of the
    // checks.
    const struct {
        const char* meta;
        const char* result;
    } cases[] = {
        {"mock:\n  chaos: 100\n  latency_ms: 0\n", "ok"},
        {"mock:\n  chaos: 101\n", "mock_config_error: chaos must be between 0 and 100"},
        {"mock:\n  latency_ms: {min: 100, max: 100}\n", "ok"},
        {"mock:\n  latency_ms: {min: 200, max: 100}\n", "mock_config_error: latency_ms range min must be <= max"},
        {"mock:\n  chaos: 150\n  latency_ms: {min: 200, max: 100}\n", "mock_config_error: chaos must be between 0 and 100"},
    };
    for (const auto& c : cases) {
        Folder folder(c.meta);
        // Mock mode does not demand an upstream, so these folders without any base URL can still
        // give "ok".
        EXPECT_EQ(message_of(compile(folder, MockMode::mock)), c.result) << c.meta;
    }
}

TEST(MockRules, EnvironmentNamedExactlyInEveryMode) {
    Folder folder;
    // The file is called `dev` but the environment inside is `Dev`. Only the inner name, in its
    // exact case, selects it, so asking for "dev" fails even though the file name matches.
    folder.write("environments/dev.yaml", "name: Dev\nvariables:\n  base_url: https://dev.test\n");
    EXPECT_EQ(message_of(compile(folder, MockMode::mock, "dev")), "environment_not_found: environment 'dev' does not exist");
    const auto rules = compile(folder, MockMode::hybrid, "Dev");
    ASSERT_TRUE(rules) << message_of(rules);
    // The folder has no requests and no upstream setting, so this value can only come from the
    // selected environment's `base_url`.
    EXPECT_EQ(rules->upstream, "https://dev.test");
}

TEST(MockRules, UpstreamDetection) {
    const std::string several =
        "mock_config_error: Several base URL variables are defined, but no request identifies its API. Add a request "
        "URL or set Upstream in Collection settings.";
    const std::string nothing =
        "mock_config_error: No real API base URL found. Set Upstream in Collection settings (e.g. {{base_url}}), or "
        "define a base URL in your requests or selected environment.";
    struct Case {
        const char* name;
        std::string meta;
        std::vector<std::pair<std::string, std::string>> requests;  // file, url
        std::string result;                                         // upstream, "none", or the error
        // Number of requests expected to have an upstream of their own. It is not compared when
        // compiling fails.
        std::size_t request_upstreams = 0;
    };
    const Case cases[] = {
        {"explicit upstream wins, no detection", "mock:\n  upstream: https://api.test/rest/\n",
         {{"a.yaml", "https://other.test/x"}}, "https://api.test/rest", 0},
        {"blank upstream setting detects", "mock:\n  upstream: '   '\n", {{"a.yaml", "https://api.test/x"}},
         "https://api.test", 1},
        {"same host with and without the default port", "", {{"a.yaml", "https://api.test/x"}, {"b.yaml", "https://api.test:443/y"}},
         "https://api.test", 2},
        {"different hosts: per request", "variables:\n  base_url: https://third.test\n",
         {{"a.yaml", "https://api.test/x"}, {"b.yaml", "https://api.test:443/y"}, {"c.yaml", "{{base_url}}/z"}}, "none", 3},
        {"variables alone, equal", "variables:\n  base_url: https://api.test/\n  BASE_URL: https://API.test\n",
         {{"a.yaml", "/x"}}, "https://api.test", 0},
        {"variables alone, different", "variables:\n  base_url: https://a.test\n  BASE_URL: https://b.test\n",
         {{"a.yaml", "/x"}}, several, 0},
        {"nothing found", "", {{"a.yaml", "/x"}}, nothing, 0},
        {"undefined base variable", "", {{"a.yaml", "{{base_url}}/x"}}, "var_not_found: variable 'base_url' is not defined", 0},
        {"request pointing at the mock itself", "", {{"a.yaml", "http://localhost:4010/x"}},
         "mock_config_error: upstream points to this mock server; set it to the real API", 0},
    };
    for (const Case& c : cases) {
        // Both modes that can forward to the real API must detect the same upstream or report the
        // same error.
        for (const MockMode mode : {MockMode::hybrid, MockMode::passthrough}) {
            Folder folder(c.meta);
            for (const auto& [file, url] : c.requests) folder.request(file, url);
            const auto rules = compile(folder, mode);
            if (!rules) {
                // A row that expected an upstream also fails here, since the error text cannot
                // equal its URL. The `continue` is needed because a failed result has no rules to
                // read.
                EXPECT_EQ(message_of(rules), c.result) << c.name;
                continue;
            }
            EXPECT_EQ(rules->upstream.value_or("none"), c.result) << c.name;
            EXPECT_EQ(rules->request_upstreams.size(), c.request_upstreams) << c.name;
        }
    }
}

TEST(MockRules, MockModeNeverReportsUpstreamProblems) {
    // Neither this variable nor the request's `base_url` is defined. In hybrid mode an undefined
    // base variable is an error; in mock mode both are passed over and leave the upstream fields
    // empty.
    Folder folder("mock:\n  upstream: '{{nowhere}}'\n");
    folder.request("a.yaml", "{{base_url}}/x");
    const auto rules = compile(folder, MockMode::mock);
    ASSERT_TRUE(rules) << message_of(rules);
    EXPECT_FALSE(rules->upstream);
    EXPECT_TRUE(rules->request_upstreams.empty());
}

TEST(MockRules, ExplicitUpstreamPathBecomesBasePrefixInEveryMode) {
    Folder folder("mock:\n  upstream: https://api.test/rest/\n");
    folder.request("a.yaml", "/users");
    folder.request("b.yaml", "https://api.test/items");
    for (const MockMode mode : {MockMode::mock, MockMode::hybrid}) {
        const auto rules = compile(folder, mode);
        ASSERT_TRUE(rules) << message_of(rules);
        // Must stop the test on a mismatch, because the next lines index both routes. They take
        // `a.yaml` to come first.
        ASSERT_EQ(rules->routes.size(), 2u);
        EXPECT_EQ(rules->routes[0].base_prefixes, std::vector<std::string>{"/rest"});
        EXPECT_TRUE(rules->routes[1].base_prefixes.empty());
    }
}
