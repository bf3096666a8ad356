// Resolution through the program reads secrets from the real Secret Service: one stored by
// secret_set, one stored by another tool (secret-tool), and none for a key without an entry.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/program.hpp"

using json = nlohmann::json;
using kv::test::Sandbox;

namespace {

// The session's bus, so that the program reaches the same keyring as this test.
kv::test::Environment session_bus() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return {{"DBUS_SESSION_BUS_ADDRESS", bus ? std::optional<std::string>(bus) : std::nullopt},
            {"KELVANORE_TEST_COMMANDS", "1"}};
}

json invoke(const Sandbox& box, const std::string& command, const json& args) {
    auto result = box.invoke(command, args.dump(), session_bus());
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.err;
    return json::parse(result.out);
}

}  // namespace

TEST(ResolveFromKeychain, SecretsOfSecretSetAndOfAnotherToolFillPlaceholders) {
    Sandbox box;
    {
        FILE* pipe = ::popen("secret-tool store --label=other-tool service kelvanore account resolve-tool", "w");
        ASSERT_NE(pipe, nullptr);
        std::fputs("from-tool{{x}}", pipe);
        ASSERT_EQ(::pclose(pipe), 0);
    }
    EXPECT_EQ(invoke(box, "secret_set", {{"key", " resolve-set "}, {"value", "S3t"}}), nullptr);

    const json variables = {{"a", {{"keychain", "resolve-set"}}},
                            {"b", {{"keychain", "resolve-tool"}}},
                            {"c", {{"keychain", "resolve-missing"}}},
                            {"x", "never"}};
    const json ok = invoke(box, "test_resolve_request",
                           {{"request", {{"name", "r"}, {"method", "GET"}, {"url", "{{a}}|{{ b }}"}}},
                            {"environment", variables}});
    EXPECT_EQ(ok.value("url", json()), "S3t|from-tool{{x}}") << ok;

    const json missing = invoke(box, "test_resolve_request",
                                {{"request", {{"name", "r"}, {"method", "GET"}, {"url", "{{a}}{{c}}"}}},
                                 {"environment", variables}});
    EXPECT_EQ(missing, (json{{"code", "secret_not_found"}, {"message", "no secret stored for 'resolve-missing'"},
                             {"detail", nullptr}}));
}
