// The script phases of a send: scopes, secret exposure, change landing, request edits, the body
// a script sees, report order, failures and stops; real scripts in real host processes.

#include "script/script_phases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "script/script_hosts.hpp"
#include "support/busy_script_host.hpp"
#include "vars/memory_secret_store.hpp"

using namespace kv::script;
using kv::base::Value;
using kv::model::BodyMode;
using kv::model::Method;
using kv::model::Request;
using kv::model::Script;
using kv::model::VariableMap;
using kv::model::VariableSecret;
using kv::model::VariableValue;

namespace {

// A store that fails every read, as an unreachable credential store does.
class FailingStore final : public kv::vars::SecretStore {
public:
    kv::base::Result<std::optional<kv::vars::SecretValue>> get(std::string_view key) const override {
        ++reads;
        // The message carries the key, so a test that compares it in full also learns which key
        // was asked for.
        return kv::base::fail(kv::base::app_error_from_string("keychain_error", "cannot read keychain key '" + std::string(key) + "'"));
    }
    kv::base::Status set(std::string_view, std::string_view) override { return {}; }
    mutable int reads = 0;
};

// The pair is keyed by the keychain key, not by the variable name. A variable "token" holding
// VariableSecret{"kc-token"} leads to this entry, while scripts and placeholders say "token".
std::vector<std::pair<std::string, kv::vars::SecretValue>> token_secret() { return {{"kc-token", "s3cret"}}; }

// The URL needs a variable "path" and the header a variable "token". A test that wants the pre
// side to succeed must define both, or replace or clear the headers, because an undefined variable
// fails the resolution even when the scripts ran well.
Request request_with(std::string pre, std::string post = "") {
    Request r;
    r.name = "req";
    r.url = "http://h.test/{{path}}";
    r.headers = {{"X-Token", "{{token}}"}};
    r.script.pre_request = std::move(pre);
    r.script.post_response = std::move(post);
    return r;
}

// The inputs of one send, kept together so that a test can change one and run the phases again.
// Several tests fill it by position in braces, so a new or moved member shifts their values.
struct ScriptPhasesSend {
    Request request;
    Script collection;
    // nullopt means that no environment is selected, and a script's environment change then lands
    // in the runtime map. An empty map is a selected environment without variables.
    std::optional<VariableMap> environment;
    VariableMap collection_variables;
    VariableMap globals;
    kv::model::StringMap runtime;
};

std::expected<PreparedSend, ScriptPhaseFailure> pre_side(const ScriptPhasesSend& s, const kv::vars::SecretStore& secrets,
                                                         const ScriptStop& stop) {
    return run_script_phases(s.request, s.collection, s.environment, s.collection_variables, s.globals, s.runtime, secrets,
                             stop);
}
// For runs that nothing interrupts: the stop is local and nobody triggers it.
std::expected<PreparedSend, ScriptPhaseFailure> pre_side(const ScriptPhasesSend& s, const kv::vars::SecretStore& secrets) {
    ScriptStop stop;
    return pre_side(s, secrets, stop);
}

ScriptExchange a_response() {
    ScriptExchange e;
    e.status = 200;
    e.headers = {{"Set", "1"}};
    // The byte 0xff is not valid UTF-8, so a script that reads this body sees "ok" followed by
    // U+FFFD.
    e.body = "ok\xff";
    // 3 ms plus 999,999 ns is one nanosecond short of 4 ms. Scripts must read 3, which shows that
    // the time is cut to whole milliseconds and not rounded.
    e.elapsed = std::chrono::milliseconds(3) + std::chrono::nanoseconds(999'999);
    return e;
}

// Joins level and text, so one comparison covers the order of the lines, their levels and the
// failures of post-response scripts, which appear as "error" lines.
std::vector<std::string> log_texts(const ScriptReport& report) {
    std::vector<std::string> out;
    for (const auto& l : report.log) out.push_back(l.level + ":" + l.text);
    return out;
}

}  // namespace

TEST(ScriptPhases, WithoutScriptsNothingRunsAndTheRequestIsResolved) {
    // Blank text counts as no script: spaces, a newline and a tab before the request, a single
    // space after the collection's response. The two variables satisfy the placeholders in the URL
    // and the header.
    ScriptPhasesSend s{request_with("  \n\t", ""), Script{"", " "}, std::nullopt, {{"path", std::string("p")}}, {}, {{"token", "t"}}};
    kv::vars::MemorySecretStore secrets;
    auto prepared = pre_side(s, secrets);
    ASSERT_TRUE(prepared) << prepared.error().error.message;
    EXPECT_EQ(prepared->request.url, "http://h.test/p");
    EXPECT_EQ(prepared->request.headers.at("X-Token"), "t");
    EXPECT_TRUE(prepared->post_phases.empty());
    EXPECT_EQ(prepared->report, ScriptReport{});
    EXPECT_EQ(script_report_json_text(prepared->report), R"({"changes":[],"log":[],"tests":[]})");
}

// Pre-request scripts see placeholders as typed, post-response scripts see them resolved;
// changes land in the scopes the next phase and the resolution read; the report keeps phase order.
TEST(ScriptPhases, ChangesLandAndTheReportKeepsPhaseOrder) {
    ScriptPhasesSend s;
    // The request's script runs after the collection's, so its lookup of "path" must already give
    // "from-script", while the URL it logs still shows {{path}}.
    s.request = request_with("console.log('request pre', pm.request.url, pm.variables.get('path'))",
                             "console.log('request post', pm.request.url, pm.request.headers.get('x-token'))");
    // The runtime "token" set here fills the X-Token header during resolution, and the request's
    // post-response script later reads "tk" from it under a lower-case name.
    s.collection = Script{"console.log('collection pre'); pm.environment.set('path', 'from-script'); pm.variables.set('token', 'tk');"
                          "test('c', function () {})",
                          "console.log('collection post', pm.response.text(), pm.response.responseTime); throw new Error('post failed')"};
    // This value has to lose. The runtime map is looked up before the collection's variables,
    // otherwise the URL would end in "stored".
    s.collection_variables = {{"path", std::string("stored")}};
    kv::vars::MemorySecretStore secrets;
    auto prepared = pre_side(s, secrets);
    ASSERT_TRUE(prepared) << prepared.error().error.message;
    // No environment is selected: the "environment" change went to the runtime map.
    EXPECT_EQ(prepared->request.url, "http://h.test/from-script");
    EXPECT_EQ(prepared->scopes.runtime.at("path"), VariableValue(std::string("from-script")));
    ASSERT_EQ(prepared->post_phases.size(), 2u);
    ScriptStop stop;
    // The prepared send is moved in with the report of the pre side, and the report that comes
    // back holds the lines, changes and tests of both sides. Nothing may read `prepared` after
    // this call.
    auto report = run_post_response_phases(std::move(*prepared), a_response(), stop);
    // The error thrown by the collection's post-response script becomes a log line and the
    // request's script still runs. On the pre side a throw ends the send instead.
    EXPECT_EQ(log_texts(report), (std::vector<std::string>{
                                     "log:collection pre",
                                     "log:request pre http://h.test/{{path}} from-script",
                                     "log:collection post ok\xef\xbf\xbd 3",
                                     "error:collection post-response: Error: post failed",
                                     "log:request post http://h.test/from-script tk",
                                 }));
    EXPECT_EQ(report.changes.size(), 2u);
    EXPECT_EQ(report.tests.size(), 1u);
    // The change is reported under the scope the script named, "environment", although its value
    // landed in the runtime map.
    EXPECT_TRUE(script_report_json_text(report).starts_with(
        R"({"changes":[{"scope":"environment","name":"path","value":"from-script"},{"scope":"runtime","name")"));
}

// A secret is shown to a script only when the script's text names the variable, byte for byte.
TEST(ScriptPhases, SecretsReachOnlyScriptsThatNameThem) {
    struct Case {
        std::string script;
        std::string seen;
    };
    // In the first row the code builds the name from two pieces, but the comment "// token" holds
    // it whole, and that is enough to show the secret. The third row has the same code without the
    // comment and gets undefined. "Token" differs in one letter's case and does not count.
    // "missing" is named, but its key kc-none is not in the store: the script reads undefined and
    // the send goes on.
    const Case cases[] = {
        {"// token\nconsole.log(String(pm.variables.get('tok' + 'en')))", "s3cret"},
        {"console.log(String(pm.variables.get('tokens')), String(pm.environment.get('token')))", "undefined s3cret"},
        {"console.log(String(pm.variables.get('tok' + 'en')))", "undefined"},
        {"console.log(String(pm.variables.get('Token')))", "undefined"},
        {"console.log(String(pm.variables.get('missing')))", "undefined"},
    };
    for (const auto& c : cases) {
        ScriptPhasesSend s;
        s.request = request_with(c.script);
        s.request.headers.clear();
        s.environment = VariableMap{{"token", VariableSecret{"kc-token"}}, {"missing", VariableSecret{"kc-none"}}};
        s.collection_variables = {{"path", std::string("p")}};
        kv::vars::MemorySecretStore secrets(token_secret());
        auto prepared = pre_side(s, secrets);
        ASSERT_TRUE(prepared) << c.script << ": " << prepared.error().error.message;
        ASSERT_EQ(prepared->report.log.size(), 1u) << c.script;
        EXPECT_EQ(prepared->report.log[0].text, c.seen) << c.script;
    }

    // A secret named only by the request's post-response script is read before anything is
    // sent; a failing store then fails the send.
    ScriptPhasesSend s;
    s.request = request_with("", "console.log(pm.environment.get('token'))");
    // With the X-Token header gone, the post-response script is the one remaining reason to read
    // the secret. Otherwise resolving the header could cause the failure expected below.
    s.request.headers.clear();
    s.environment = VariableMap{{"token", VariableSecret{"kc-token"}}};
    s.collection_variables = {{"path", std::string("p")}};
    FailingStore failing;
    auto failed = pre_side(s, failing);
    ASSERT_FALSE(failed);
    // The store's error comes through as it is, without the phase name that script errors get in
    // front.
    EXPECT_EQ(failed.error().error.message, "cannot read keychain key 'kc-token'");
    kv::vars::MemorySecretStore secrets(token_secret());
    auto prepared = pre_side(s, secrets);
    ASSERT_TRUE(prepared);
    // The cache is keyed by the keychain key. It travels inside the prepared send because
    // run_post_response_phases is given no store to read from.
    EXPECT_EQ(prepared->secret_cache.at("kc-token"), "s3cret");
    ScriptStop stop;
    auto report = run_post_response_phases(std::move(*prepared), a_response(), stop);
    EXPECT_EQ(log_texts(report), std::vector<std::string>{"log:s3cret"});
}

// Method, header and body edits of pre-request scripts, and the body text scripts see.
TEST(ScriptPhases, RequestEditsApplyByBodyMode) {
    struct Case {
        BodyMode mode;
        std::optional<Value> body;
        std::string script;
        // Empty means that the row does not check the log.
        std::string seen;              // what the script logged of the body it was given
        std::optional<Value> result;   // the resolved body
    };
    kv::base::ValueMap mapping{{Value("a"), Value(1)}, {Value("b"), Value(true)}};
    // In auto mode a text that parses as JSON becomes the parsed value, and any other text stays a
    // string. Raw mode keeps even JSON as text, and an empty text or null removes the body. A
    // urlencoded text is split at "&" and at line ends and trimmed, so "a=1& b=2\nc" reads as the
    // lines a=1, b=2 and "c=". A mapping in auto mode reads as compact JSON and, left unedited,
    // stays the mapping it was. A form-data body reads as null and is left as it was.
    const Case cases[] = {
        {BodyMode::auto_, std::nullopt, "console.log(String(req.getBody()))", "null", std::nullopt},
        // the members in the order the script wrote them
        {BodyMode::auto_, Value("x"), "req.setBody('{\"b\":1,\"a\":2}')", "",
         Value(kv::base::ValueMap{{Value("b"), Value(1)}, {Value("a"), Value(2)}})},
        {BodyMode::auto_, Value("x"), "req.setBody('not json')", "", Value("not json")},
        {BodyMode::raw, Value("x"), "req.setBody('{\"b\":1}')", "", Value("{\"b\":1}")},
        {BodyMode::raw, Value("x"), "req.setBody('')", "", std::nullopt},
        {BodyMode::raw, Value("x"), "pm.request.body.raw = null", "", std::nullopt},
        {BodyMode::urlencoded, Value("a=1& b=2\nc"), "console.log(JSON.stringify(pm.request.body.raw))", "\"a=1\\nb=2\\nc=\"",
         std::nullopt},
        {BodyMode::urlencoded, Value(mapping), "console.log(JSON.stringify(pm.request.body.raw))", "\"a=1\\nb=true\"",
         std::nullopt},
        {BodyMode::auto_, Value(mapping), "console.log(pm.request.body.raw)", "{\"a\":1,\"b\":true}", Value(mapping)},
        {BodyMode::formdata, Value("x"), "console.log(String(pm.request.body.raw))", "null", Value("x")},
    };
    for (const auto& c : cases) {
        ScriptPhasesSend s;
        s.request = request_with(c.script);
        s.request.headers.clear();
        s.request.body_mode = c.mode;
        s.request.body = c.body;
        s.collection_variables = {{"path", std::string("p")}};
        kv::vars::MemorySecretStore secrets;
        auto prepared = pre_side(s, secrets);
        ASSERT_TRUE(prepared) << c.script << ": " << prepared.error().error.message;
        if (!c.seen.empty()) {
            ASSERT_EQ(prepared->report.log.size(), 1u) << c.script;
            EXPECT_EQ(prepared->report.log[0].text, c.seen) << c.script;
        }
        // The resolved body is not compared for urlencoded rows, so the nullopt in their last
        // column does not mean that the body is gone.
        if (c.mode != BodyMode::urlencoded) {
            EXPECT_EQ(prepared->request.body, c.result) << c.script;
        }
    }
}

// A script that logs or stores half of a surrogate pair (a string cut in the middle of an emoji)
// loses nothing of its send: the pre side goes on to the resolved request, the post side keeps
// its changes and tests, and the half reads as U+FFFD.
TEST(ScriptPhases, HalfASurrogatePairLosesNothing) {
    ScriptPhasesSend s;
    // An emoji beyond U+FFFF takes two UTF-16 units in a script's string, so slice(0, 1) keeps the
    // first half alone.
    s.request = request_with("console.log('\U0001F600 token'.slice(0, 1)); pm.variables.set('path', 'p')",
                             "pm.environment.set('last', '\U0001F4CD'.slice(0, 1)); test('city', function () {})");
    s.environment = VariableMap{};
    s.runtime = {{"token", "t"}};
    kv::vars::MemorySecretStore secrets;
    auto prepared = pre_side(s, secrets);
    ASSERT_TRUE(prepared) << prepared.error().error.message;
    EXPECT_EQ(prepared->request.url, "http://h.test/p");
    ScriptStop stop;
    auto report = run_post_response_phases(std::move(*prepared), a_response(), stop);
    EXPECT_EQ(log_texts(report), (std::vector<std::string>{"log:\xef\xbf\xbd"}));
    ASSERT_EQ(report.changes.size(), 2u);
    // Index 0 is the "path" change of the pre-request script; the post-response change comes after
    // it.
    EXPECT_EQ(report.changes[1].value, std::optional<std::string>("\xef\xbf\xbd"));
    EXPECT_EQ(report.tests, (std::vector<TestResult>{{"city", true, std::nullopt}}));
}

// Failures of the pre side: what is reported, what the report keeps, and that later phases do
// not run. Script-set headers that could not be sent safely fail like an unknown method.
TEST(ScriptPhases, PreSideFailuresKeepTheReportSoFar) {
    struct Case {
        std::string collection_pre;
        std::string request_pre;
        std::string message;
        std::vector<std::string> log;
        std::size_t changes;
    };
    // In the second row the method is upper-cased before it is judged, hence 'FETCH', and the
    // change and the log line made before the failure are kept. The doubled backslashes leave the
    // escapes to the script engine, so the header values really hold CR LF and a zero character.
    // In the last row the script succeeds and the resolution after it fails: the message names no
    // phase, but the log is still there.
    const Case cases[] = {
        {"console.log('c'); throw 'boom'", "console.log('never')", "collection pre-request: boom", {"log:c"}, 0},
        {"console.log('c')", "pm.variables.set('v', 1); console.log('r'); req.setMethod('fetch')",
         "request pre-request: unknown method 'FETCH'", {"log:c", "log:r"}, 1},
        {"", "req.setHeader('Bad Name', 'v')", "request pre-request: invalid header name 'Bad Name'", {}, 0},
        {"", "req.setHeader('X-Ok', 'a\\r\\nInjected: 1')", "request pre-request: invalid value for header 'X-Ok'", {}, 0},
        {"", "req.setHeaders({'X-Nul': 'a\\u0000'})", "request pre-request: invalid value for header 'X-Nul'", {}, 0},
        {"", "console.log('r')", "variable 'path' is not defined", {"log:r"}, 0},
    };
    for (const auto& c : cases) {
        ScriptPhasesSend s;
        s.request = request_with(c.request_pre);
        // The stored name has a space too, yet the messages must name the header the script set,
        // not this one.
        s.request.headers = {{"Bad Stored", "{{path}}"}};
        s.collection.pre_request = c.collection_pre;
        // Rows that expect the variable error leave "path" undefined, and without headers the URL
        // is its one user. All other rows define it, so that their own failure is the one
        // reported.
        if (c.message.starts_with("variable")) s.request.headers.clear();
        else s.collection_variables = {{"path", std::string("p")}};
        kv::vars::MemorySecretStore secrets;
        auto failed = pre_side(s, secrets);
        ASSERT_FALSE(failed) << c.request_pre;
        EXPECT_EQ(failed.error().error.message, c.message);
        EXPECT_EQ(log_texts(failed.error().report), c.log) << c.request_pre;
        EXPECT_EQ(failed.error().report.changes.size(), c.changes) << c.request_pre;
    }
    // A header the script left alone is not judged, and a method with spaces is trimmed.
    ScriptPhasesSend s;
    s.request = request_with("req.setMethod(' patch ')");
    s.request.headers = {{"Bad Stored", "v"}};
    s.collection_variables = {{"path", std::string("p")}};
    kv::vars::MemorySecretStore secrets;
    auto prepared = pre_side(s, secrets);
    ASSERT_TRUE(prepared) << prepared.error().error.message;
    EXPECT_EQ(prepared->request.method, Method::patch);
}

TEST(ScriptPhases, PostSideSkipsScriptsWithoutAResponse) {
    ScriptPhasesSend s;
    s.request = request_with("console.log('pre')", "console.log('post')");
    s.collection_variables = {{"path", std::string("p")}, {"token", std::string("t")}};
    kv::vars::MemorySecretStore secrets;
    auto prepared = pre_side(s, secrets);
    ASSERT_TRUE(prepared);
    ScriptExchange failed = a_response();
    // The status and body of a good response stay in place, so the error text alone must decide
    // that the post-response script is skipped.
    failed.error = "connection refused";
    ScriptStop stop;
    // The pre side's log is still returned, and neither the skipped script nor the connection
    // error adds a line.
    EXPECT_EQ(log_texts(run_post_response_phases(std::move(*prepared), failed, stop)), std::vector<std::string>{"log:pre"});
}

// A stop ends the running script at once and no further phase starts, on both sides.
TEST(ScriptPhases, AStopEndsTheSide) {
    ScriptPhasesSend s;
    // The loops are nested and inside eval'd code so that the engine's iteration limit does not
    // end the script before the stop arrives.
    s.collection = Script{"console.log('c'); eval('for (;;) for (let i = 0; i < 999999; i++) {}')", "eval('for (;;) for (let i = 0; i < 999999; i++) {}')"};
    s.request = request_with("console.log('never')", "console.log('never')");
    s.collection_variables = {{"path", std::string("p")}, {"token", std::string("t")}};
    kv::vars::MemorySecretStore secrets;
    {
        ScriptStop stop;
        kv::test::start_a_script_host();
        // Read before the stopper thread and the script start, so that the loop's own work cannot
        // be part of the starting value.
        const auto before = kv::test::script_host_cpu_ticks();
        std::atomic<bool> met_at_work{false};
        // pre_side blocks until the script ends, so the stop has to come from another thread. It
        // is sent whatever the wait returns; a loop that was never seen then fails the check below
        // instead of running on.
        std::thread stopper([&] {
            // The stop comes once the collection's loop is at work in its host.
            met_at_work = kv::test::wait_for_busy_script_hosts(before);
            stop.stop(StopReason::cancel);
        });
        auto failed = pre_side(s, secrets, stop);
        // The join comes before any ASSERT, because an early return would destroy a thread that is
        // still joinable and end the whole test program. It also makes met_at_work final.
        stopper.join();
        EXPECT_TRUE(met_at_work) << "the pre-request script was never seen at work";
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().error.message, "collection pre-request: script cancelled");
        // Even the line logged before the loop is gone: a stopped run gives back no output, unlike
        // a script that throws.
        EXPECT_TRUE(failed.error().report.log.empty());
    }
    // Without pre-request scripts the pre side gets through, and the prepared send carries the two
    // post-response scripts to the second half.
    s.collection.pre_request.clear();
    s.request.script.pre_request.clear();
    auto prepared = pre_side(s, secrets);
    ASSERT_TRUE(prepared);
    ScriptStop stop;
    kv::test::start_a_script_host();
    const auto before = kv::test::script_host_cpu_ticks();
    std::atomic<bool> met_at_work{false};
    std::thread stopper([&] {
        met_at_work = kv::test::wait_for_busy_script_hosts(before);
        stop.stop(StopReason::deadline);
    });
    auto report = run_post_response_phases(std::move(*prepared), a_response(), stop);
    stopper.join();
    EXPECT_TRUE(met_at_work) << "the post-response script was never seen at work";
    // On this side a stop is an error line in the report, not a failed result. Unlike after a
    // throw, the request's script does not run: its "never" is missing.
    EXPECT_EQ(log_texts(report), std::vector<std::string>{"error:collection post-response: script timed out"});
}

// A large body reaches the scripts apart from their input: every accessor gives it as before,
// one text for the run, and its raw line separators still count as lines of the input, so that a
// script's lines are where they were.
TEST(ScriptPhases, ALargeBodyReadsAsASmallOne) {
    const std::string reads =
        "var t = pm.response.text(), j = pm.response.json();"
        "console.log(t.length, t === pm.response.text(), j.length, j[1].name, res.getBody().length, res.body[1].id);"
        "console.log(new Error().lineNumber)";
    // Each run logs three lines: the collection's line number, the values read by the request's
    // script, and that script's line number.
    ScriptPhasesSend s{request_with("", reads), Script{"", "console.log(new Error().lineNumber)"}, std::nullopt,
           {{"path", std::string("p")}}, {}, {{"token", "t"}}};
    // Needs at least two records, since the script reads j[1]. The first name ends in a raw
    // U+2028, three bytes that count as a line end; every later name has a two-byte letter.
    auto body_of = [](std::size_t records) {
        std::string body = "[{\"id\":0,\"name\":\"a\xe2\x80\xa8\"}";
        for (std::size_t i = 1; i < records; ++i) body += ",{\"id\":" + std::to_string(i) + ",\"name\":\"caf\xc3\xa9\"}";
        return body + "]";
    };
    std::vector<std::vector<std::string>> logs;
    for (std::size_t records : {2u, 20'000u}) {
        kv::vars::MemorySecretStore secrets;
        auto prepared = pre_side(s, secrets);
        ASSERT_TRUE(prepared) << prepared.error().error.message;
        ScriptExchange exchange = a_response();
        exchange.body = body_of(records);
        ScriptStop stop;
        logs.push_back(log_texts(run_post_response_phases(std::move(*prepared), exchange, stop)));
        ASSERT_EQ(logs.back().size(), 3u) << testing::PrintToString(logs.back());
        // The script counts UTF-16 units, not bytes. Two records make 48 bytes; U+2028 takes two
        // off and the one accented letter another, which leaves 45.
        EXPECT_EQ(logs.back()[1], fmt::format("log:{} true {} caf\xc3\xa9 {} 1", exchange.body.size() - (records - 1) - 2, records,
                                              records));
    }
    // Line numbers of both phases are those of the small body, where the input is one line
    // plus the one separator.
    EXPECT_EQ(logs[0][0], logs[1][0]);
    EXPECT_EQ(logs[0][2], logs[1][2]);
}

// A script that does not read a large body does not pay for it: its host neither receives the
// bytes nor builds them into a string (its peak memory stays where it was).
TEST(ScriptPhases, ALargeBodyIsNotHeldByAScriptThatDoesNotReadIt) {
    ScriptPhasesSend s{request_with("", "pm.test('status', () => { if (pm.response.code !== 200) throw new Error('s'); })"), Script{},
           std::nullopt, {{"path", std::string("p")}}, {}, {{"token", "t"}}};
    auto post = [&](std::string body) {
        kv::vars::MemorySecretStore secrets;
        auto prepared = pre_side(s, secrets);
        // A lambda that returns a value cannot use ASSERT. The empty report has no tests, so the
        // callers' size checks fail instead.
        if (!prepared) return ScriptReport{};
        ScriptExchange exchange = a_response();
        exchange.body = std::move(body);
        ScriptStop stop;
        return run_post_response_phases(std::move(*prepared), exchange, stop);
    };
    // Runs first so that a host exists and its start-up memory is already part of the starting
    // value.
    ASSERT_EQ(post("{}").tests.size(), 1u);
    auto peak_kib = [] {
        long sum = 0;
        for (pid_t pid : ScriptHosts::shared().host_pids()) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(status, line);) {
                // VmHWM is the peak resident size in kB. stol skips the blanks after the colon and
                // stops before the unit.
                if (line.starts_with("VmHWM:")) sum += std::stol(line.substr(6));
            }
        }
        return sum;
    };
    // Writing 5 to clear_refs resets a process's peak to its current size. Without this, a higher
    // peak left by an earlier test could hide the growth measured here.
    for (pid_t pid : ScriptHosts::shared().host_pids()) std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const long before = peak_kib();
    auto report = post("[\"" + std::string(24u << 20, 'x') + "\"]");
    ASSERT_EQ(report.tests.size(), 1u);
    EXPECT_TRUE(report.tests[0].passed);
    // The limit is 8 MiB in KiB, and the body is 24 MiB, so a host that held it even once would go
    // well past the limit.
    EXPECT_LT(peak_kib() - before, 8 << 10);
}

TEST(ScriptReportJson, WritesNullsForAbsentValues) {
    // The members are changes, log and tests, in this order. A change without a value and a passed
    // test without an error must both be written as null, not left out.
    ScriptReport report{{{VariableScope::globals, "g", std::nullopt}, {VariableScope::collection, "c", "v"}},
                        {{"custom", "t"}},
                        {{"ok", true, std::nullopt}, {"bad", false, "why"}}};
    EXPECT_EQ(script_report_json_text(report),
              R"({"changes":[{"scope":"globals","name":"g","value":null},{"scope":"collection","name":"c","value":"v"}],)"
              R"("log":[{"level":"custom","text":"t"}],)"
              R"("tests":[{"name":"ok","passed":true,"error":null},{"name":"bad","passed":false,"error":"why"}]})");
}

TEST(OutputText, IsReadByTheRecordRules) {
    // Every text below holds this valid request, so each error comes from the lists or from what
    // follows the object.
    const std::string request = R"("request":{"url":"u","method":"GET","headers":{},"bodyMode":"raw"})";
    // A field the reader does not know and a blank after the object are both accepted.
    EXPECT_TRUE(read_output_text("{" + request + R"(,"changes":[],"log":[],"tests":[],"extra":1} )"));
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{" + request + R"(,"changes":[],"log":[]})", "missing field `tests`"},
        {"{" + request + R"(,"changes":[{"scope":"local","name":"n"}],"log":[],"tests":[]})",
         "unknown variant `local`, expected one of `runtime`, `environment`, `collection`, `globals`"},
        {"{" + request + R"(,"changes":[],"changes":[],"log":[],"tests":[]})", "duplicate field `changes`"},
        {"{" + request + R"(,"changes":[],"log":[],"tests":[]} x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto output = read_output_text(c.text);
        ASSERT_FALSE(output) << c.text;
        // Only the start is compared; the message may go on after it.
        EXPECT_TRUE(output.error().starts_with(c.error)) << output.error();
    }
}
