// test_script_send through one `kelvanore --bridge` session: the sides run as blocking jobs in
// the program, with its own script hosts, deadline and cancel.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "support/bridge_session.hpp"
#include "support/temp_folder.hpp"

namespace {

const kv::test::Environment script_bridge_test_commands{{"KELVANORE_TEST_COMMANDS", "1"}};

using nlohmann::json;
using namespace std::chrono_literals;

// The URL holds {{path}}, so a send that gets past its pre-request side needs a variable of that
// name: the tests set it in the pre-request script or pass it in collectionVariables. With post
// left out, that side's script is empty.
json script_bridge_request(std::string pre, std::string post = "") {
    return json{{"name", "req"},     {"method", "GET"},   {"url", "http://h.test/{{path}}"},
                {"headers", json::object()}, {"auth", nullptr}, {"params", json::object()},
                {"body", nullptr},   {"examples", json::array()},
                {"script", {{"pre_request", pre}, {"post_response", post}}}};
}

}  // namespace

TEST(TestScriptSend, RunsBothSidesThroughTheProgram) {
    kv::test::BridgeClient b(script_bridge_test_commands);
    // The secret takes two steps: the environment's entry names keychain item k, and secrets gives
    // k the value s3, which the script then logs as plain text.
    auto sent = b.call("test_script_send",
                       {{"request", script_bridge_request("pm.environment.set('path', 'p'); console.log(pm.environment.get('secret'))",
                                            "test('status', function () { if (pm.response.code !== 201) throw new Error('no') });"
                                            "console.log(pm.response.headers.get('a'), pm.variables.get('path'))")},
                        {"collectionScript", {{"pre_request", "console.log('collection')"}}},
                        {"environment", {{"secret", {{"keychain", "k"}}}}},
                        {"secrets", {{"k", "s3"}}},
                        {"response", {{"status", 201}, {"headers", json::array({json::array({"a", "1"}), json::array({"a", "2"})})}, {"body", "{}"}}}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    // The pre-request script sets path to p, and the URL shows it, so variables are filled in
    // after that script has run.
    EXPECT_EQ(sent["ok"]["request"]["url"], "http://h.test/p");
    // The log keeps run order: the collection's script, then the request's, then the post-response
    // side. Header a comes twice, with 1 and 2, and get gives the first, hence "1 p".
    EXPECT_EQ(sent["ok"]["script"],
              json::parse(R"({"changes":[{"scope":"environment","name":"path","value":"p"}],
                 "log":[{"level":"log","text":"collection"},{"level":"log","text":"s3"},{"level":"log","text":"1 p"}],
                 "tests":[{"name":"status","passed":true,"error":null}]})"));

    // A script that throws is still an answered call: the error sits inside ok, next to the line
    // logged before the throw.
    auto failed = b.call("test_script_send", {{"request", script_bridge_request("console.log('x'); throw new TypeError('t')")}});
    EXPECT_EQ(failed["ok"], json::parse(R"({"error":{"code":"script_error","message":"request pre-request: TypeError: t","detail":null},
                 "script":{"changes":[],"log":[{"level":"log","text":"x"}],"tests":[]}})"));
}

// An endless script ends at its deadline or cancel; the program's next send works.
TEST(TestScriptSend, DeadlineAndCancelStopEndlessScripts) {
    kv::test::BridgeClient b(script_bridge_test_commands);
    auto timed_out = b.call("test_script_send", {{"request", script_bridge_request("for (;;) { for (let i = 0; i < 999999; i++) {} }")},
                                                 {"deadlineMs", 300}});
    EXPECT_EQ(timed_out["ok"]["error"]["message"], "request pre-request: script timed out") << timed_out.dump();
    // The endless loop is made by eval on the post-response side, so the cancel must also reach
    // code made at run time.
    auto cancelled = b.call("test_script_send",
                            {{"request", script_bridge_request("", "eval('while (true) for (let i = 0; i < 999999; i++) {}')")},
                             {"collectionVariables", {{"path", "p"}}},
                             {"response", {{"status", 200}}},
                             {"cancelAfterMs", 300}});
    // Stopped after the response, the script leaves an error line in the log, where the
    // pre-request side gave an error object.
    EXPECT_EQ(cancelled["ok"]["script"]["log"],
              json::parse(R"([{"level":"error","text":"request post-response: script cancelled"}])"))
        << cancelled.dump();
    // Sent through the same client, so it shows the session outlives both stopped scripts.
    auto next = b.call("test_script_send", {{"request", script_bridge_request("console.log('next')")}, {"collectionVariables", {{"path", "p"}}}});
    EXPECT_EQ(next["ok"]["script"]["log"][0]["text"], "next") << next.dump();
}
