// One script run: the input's JSON, the source around the script, the failure table, the
// limits, fresh globals and the script API, all through real host processes.

#include "script/script_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json_write.hpp"
#include "script/script_hosts.hpp"
#include "script/script_stop.hpp"
#include "support/busy_script_host.hpp"

using namespace kv::script;

namespace {

const ScriptVariables run_no_variables;
const ScriptRequest run_plain_request{"http://h.test/{{path}}", "GET", {{"Accept", "*/*"}}, std::nullopt, "auto"};
const ScriptResponse run_a_response{201, {{"X-A", "1"}, {"x-a", "2"}}, R"({"id":7})", 12};

ScriptInput pre_input(const ScriptVariables& v = run_no_variables, const ScriptRequest& r = run_plain_request) {
    return ScriptInput{ScriptKind::pre, "req", &v, &r, nullptr};
}
ScriptInput post_input(const ScriptVariables& v = run_no_variables, const ScriptRequest& r = run_plain_request) {
    return ScriptInput{ScriptKind::post, "req", &v, &r, &run_a_response};
}

std::string run_first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The resident memory of all the shared pool's hosts, in bytes.
std::size_t script_hosts_resident_bytes() {
    std::size_t bytes = 0;
    for (const pid_t pid : ScriptHosts::shared().host_pids()) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) bytes += std::stoull(line.substr(6)) * 1024;
        }
    }
    return bytes;
}

std::size_t trace_lines(const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("\n    at "); at != std::string::npos; at = text.find("\n    at ", at + 1)) ++n;
    return n;
}

}  // namespace

TEST(ScriptInput, IsWrittenCompactlyInItsKeyOrder) {
    ScriptVariables v;
    v.runtime = {{"b", "2"}, {"a", "q\"\\\n\xe2\x80\xa8"}};
    v.globals = {{"g", "1"}};
    EXPECT_EQ(write_script_input_json(post_input(v)).value(),
              R"({"kind":"post","requestName":"req","variables":{"runtime":{"a":"q\"\\\n)"
              "\xe2\x80\xa8"
              R"(","b":"2"},"environment":{},"collection":{},"globals":{"g":"1"}},)"
              R"("request":{"url":"http://h.test/{{path}}","method":"GET","headers":{"Accept":"*/*"},"body":null,"bodyMode":"auto"},)"
              R"("response":{"status":201,"headers":[["X-A","1"],["x-a","2"]],"body":"{\"id\":7}","durationMs":12}})");
    ScriptInput empty{ScriptKind::pre, "", &run_no_variables, &run_plain_request, nullptr};
    std::string text = write_script_input_json(empty).value();
    EXPECT_TRUE(text.starts_with(R"({"kind":"pre","requestName":"","variables":{"runtime":{},"environment":{},)"));
    EXPECT_TRUE(text.ends_with(R"(,"response":null})"));
}

TEST(ScriptSource, WrapsTheScriptToTheByte) {
    auto source = script_source(R"({"a":"\""})", "return 1;").value();
    const std::string expected = std::string("var __input = \"{\\\"a\\\":\\\"\\\\\\\"\\\"}\";\n") +
                                 std::string(script_prelude) +
                                 "\n"
                                 "var __error = null;\n"
                                 "try {\n"
                                 "(function () {\n"
                                 "return 1;\n"
                                 "})();\n"
                                 "} catch (e) {\n"
                                 "  __error = e && e.name !== undefined && e.message !== undefined ? e.name + \": \" "
                                 "+ e.message : String(e);\n"
                                 "}\n"
                                 "__finish(__error);";
    EXPECT_EQ(source.whole(), expected);
    // The prelude keeps CR LF line ends, every one of them, the last included.
    ASSERT_TRUE(script_prelude.ends_with("\r\n"));
    for (std::size_t i = 0; i < script_prelude.size(); ++i) {
        if (script_prelude[i] == '\n') {
            ASSERT_EQ(script_prelude[i - 1], '\r') << "at byte " << i;
        }
    }
}

// The failure table and the wrapper's error texts, one row per way a run can end.
TEST(RunScript, EndsAsTheFailureTableSays) {
    struct Case {
        std::string script;
        std::string code;     // empty: the run succeeds
        std::string message;  // the first line of the message
        std::size_t log_lines;
    };
    const Case cases[] = {
        {"console.log('x'); return; console.log('y')", "", "", 1},
        {"console.log('before'); throw 'boom'", "script_error", "request pre-request: boom", 1},
        {"throw ''", "script_error", "request pre-request: ", 0},
        {"throw null", "script_error", "request pre-request: null", 0},
        {"throw 42", "script_error", "request pre-request: 42", 0},
        {"throw {name: 'X', message: 'y'}", "script_error", "request pre-request: X: y", 0},
        {"throw new Error('x')", "script_error", "request pre-request: Error: x", 0},
        {"null.x", "script_error", "request pre-request: TypeError: null has no properties", 0},
        {"setTimeout(function () {}, 1)", "script_error", "request pre-request: Error: setTimeout is not available in Kelvanore", 0},
        {"console.log('a'); var x = ;", "script_error", "request pre-request: SyntaxError: expected expression, got ';'", 0},
        {"console.log('a'); try { for (;;) {} } catch (e) {} finally { console.log('f') }", "script_error",
         "request pre-request: RuntimeLimitError: reached the maximum number of iteration loops on this execution", 0},
        {"function f(n) { try { return f(n + 1) } catch (e) { return n } } f(0)", "script_error",
         "request pre-request: RuntimeLimitError: reached the maximum number of recursive calls on this execution", 0},
        {"var f = n => n + f(n + 1); try { f(0) } catch (e) {}", "script_error",
         "request pre-request: RuntimeLimitError: reached the maximum number of recursive calls on this execution", 0},
        {"var o = {}; for (var i = 0, p = o; i < 200000; i++) p = p.a = {}; try { JSON.stringify(o) } catch (e) {}",
         "script_error", "request pre-request: RuntimeLimitError: reached the maximum stack size on this execution", 0},
        {"var o = {}; for (var i = 0, p = o; i < 200000; i++) p = p.a = {}; test('t', function () { JSON.stringify(o) })",
         "script_error", "request pre-request: RuntimeLimitError: reached the maximum stack size on this execution", 0},
        {"__error = 'set by the script'", "script_error", "request pre-request: set by the script", 0},
        {"Object.prototype.toJSON = function () { return 1 }", "internal_error", "cannot decode script output", 0},
    };
    for (const auto& c : cases) {
        auto result = run_script("request pre-request", c.script, pre_input());
        if (c.code.empty()) {
            ASSERT_TRUE(result) << c.script << ": " << result.error().error.message;
            EXPECT_EQ(result->log.size(), c.log_lines) << c.script;
            EXPECT_EQ(result->request, run_plain_request) << c.script;
            continue;
        }
        ASSERT_FALSE(result) << c.script;
        EXPECT_EQ(result.error().error.code, c.code) << c.script;
        EXPECT_EQ(run_first_line(result.error().error.message), c.message) << c.script;
        EXPECT_EQ(result.error().log.size(), c.log_lines) << c.script;
        EXPECT_LE(trace_lines(result.error().error.message), 50u) << c.script;
    }
}

TEST(RunScript, LimitErrorsCarryAtMostFiftyTraceLinesOfTheWholeSource) {
    auto deep = run_script("p", "function f() { return f() }\nf()", pre_input());
    ASSERT_FALSE(deep);
    EXPECT_EQ(trace_lines(deep.error().error.message), 50u);
    auto loop = run_script("p", "\n\nwhile (true) {}", pre_input());
    ASSERT_FALSE(loop);
    // The user's script starts well below line 1 of the source: positions count from its top.
    const auto& message = loop.error().error.message;
    auto at = message.find("\n    at script:");
    ASSERT_NE(at, std::string::npos) << message;
    EXPECT_GT(std::stoul(message.substr(at + 15)), 200u) << message;
}

// Each run has a fresh global: nothing a script defines or changes reaches the next run.
TEST(RunScript, NothingSurvivesARun) {
    ASSERT_TRUE(run_script("p", "leaked = 1; Array.prototype.extra = 2; JSON.stringify = null; pm.x = 1", pre_input()));
    auto next = run_script("p", "console.log(typeof leaked, typeof [].extra, typeof JSON.stringify, typeof pm.x)", pre_input());
    ASSERT_TRUE(next);
    ASSERT_EQ(next->log.size(), 1u);
    EXPECT_EQ(next->log[0].text, "undefined undefined function undefined");
}

// What a script sees of the global and of the script API, run after run on one host, pre-request
// and post-response runs in turn: the same names in the same order with the same kinds of
// property (the global's own, the prelude's and those the prelude's engine classes bring), the
// run's own input, and nothing of the run before.
TEST(RunScript, EveryRunSeesTheSameGlobalsInTheSameOrder) {
    const std::string probe = R"(function shape(o) {
    return Object.getOwnPropertyNames(o).map(function (k) {
        var d = Object.getOwnPropertyDescriptor(o, k);
        var kind = d.get || d.set ? (d.get ? "get" : "") + (d.set ? "set" : "") : typeof d.value;
        return k + ":" + kind + (d.writable ? "w" : "") + (d.enumerable ? "e" : "") + (d.configurable ? "c" : "");
    }).join(" ");
}
console.log(shape(globalThis));
[pm, pm.info, pm.request, pm.request.body, pm.response, pm.environment, req, res, bru, console].forEach(function (o) {
    console.log(shape(o));
});
console.log(JSON.stringify(pm.info), typeof leftover, Object.keys(globalThis).join(" "));
globalThis.leftover = 1;
pm.environment.set("seen", "yes");)";
    const std::vector<std::string> shapes = {
        "undefined:undefined Boolean:functionwc Date:functionwc Math:objectwc Number:functionwc RegExp:functionwc "
        "InternalError:functionwc AggregateError:functionwc EvalError:functionwc RangeError:functionwc "
        "ReferenceError:functionwc SyntaxError:functionwc TypeError:functionwc URIError:functionwc ArrayBuffer:functionwc "
        "Int8Array:functionwc Uint8Array:functionwc Int16Array:functionwc Uint16Array:functionwc Int32Array:functionwc "
        "Uint32Array:functionwc Float32Array:functionwc Float64Array:functionwc Uint8ClampedArray:functionwc "
        "BigInt64Array:functionwc BigUint64Array:functionwc BigInt:functionwc Proxy:functionwc WeakMap:functionwc "
        "Map:functionwc Set:functionwc DataView:functionwc Symbol:functionwc Intl:objectwc Reflect:objectwc "
        "WeakSet:functionwc Promise:functionwc NaN:number Infinity:number isNaN:functionwc isFinite:functionwc "
        "parseFloat:functionwc parseInt:functionwc Function:functionwc Object:functionwc eval:functionwc Array:functionwc "
        "globalThis:objectwc __input:undefinedwe pm:objectwe bru:objectwe req:objectwe res:objectwe console:objectwe "
        "test:functionwe expect:functionwe require:functionwe setTimeout:functionwe setInterval:functionwe JSON:objectwc "
        "escape:functionwc unescape:functionwc decodeURI:functionwc encodeURI:functionwc decodeURIComponent:functionwc "
        "encodeURIComponent:functionwc String:functionwc Error:functionwc __finish:function __error:objectwe",
        "info:objectwec variables:objectwec environment:objectwec collectionVariables:objectwec globals:objectwec "
        "request:objectwec response:objectwec test:functionwec expect:functionwec sendRequest:functionwec "
        "cookies:objectwec iterationData:objectwec",
        "requestName:stringwec eventName:stringwec",
        "headers:objectwec url:getsete method:getsete body:getsete",
        "update:functionwec raw:getsete mode:gete",
        "text:functionwec json:functionwec headers:objectwec code:gete status:gete responseTime:gete",
        "get:functionwec set:functionwec has:functionwec unset:functionwec toObject:functionwec",
        "getUrl:functionwec setUrl:functionwec getMethod:functionwec setMethod:functionwec getHeader:functionwec "
        "getHeaders:functionwec setHeader:functionwec setHeaders:functionwec getBody:functionwec setBody:functionwec "
        "getName:functionwec",
        "getStatus:functionwec getBody:functionwec getHeader:functionwec getHeaders:functionwec "
        "getResponseTime:functionwec status:gete body:gete",
        "getVar:functionwec setVar:functionwec hasVar:functionwec deleteVar:functionwec getEnvVar:functionwec "
        "setEnvVar:functionwec getCollectionVar:functionwec getGlobalEnvVar:functionwec setGlobalEnvVar:functionwec "
        "getRequestName:functionwec runRequest:functionwec sleep:functionwec getProcessEnv:functionwec",
        "log:functionwec info:functionwec warn:functionwec error:functionwec",
    };
    const std::string keys = "__input pm bru req res console test expect require setTimeout setInterval __error";
    const ScriptRequest other{"http://other.test/", "POST", {{"B", "2"}}, std::string("x"), "raw"};
    struct Run {
        ScriptInput input;
        const char* info;
    };
    const Run runs[] = {
        {pre_input(), R"({"requestName":"req","eventName":"prerequest"})"},
        {post_input(), R"({"requestName":"req","eventName":"test"})"},
        {ScriptInput{ScriptKind::pre, "second", &run_no_variables, &other, nullptr}, R"({"requestName":"second","eventName":"prerequest"})"},
        {pre_input(), R"({"requestName":"req","eventName":"prerequest"})"},
        {post_input(), R"({"requestName":"req","eventName":"test"})"},
    };
    for (const Run& run : runs) {
        auto result = run_script("p", probe, run.input);
        ASSERT_TRUE(result) << result.error().error.message;
        std::vector<std::string> lines;
        for (const LogLine& line : result->log) lines.push_back(line.text);
        std::vector<std::string> expected = shapes;
        expected.push_back(std::string(run.info) + " undefined " + keys);
        EXPECT_EQ(lines, expected) << run.info;
        EXPECT_EQ(result->changes, (std::vector<VariableChange>{{VariableScope::environment, "seen", "yes"}}));
        EXPECT_EQ(result->request.url, run.input.request->url);
    }
}

// Texts that need escaping reach the script unchanged and come back unchanged.
TEST(RunScript, TextsPassBothEscapingsUnchanged) {
    const std::string odd = "q\"uote\\back\nline\ttab \xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80 \x01";
    ScriptVariables v;
    v.environment = {{"odd", odd}};
    auto result = run_script("p", "console.log(pm.environment.get('odd')); pm.globals.set('copy', pm.variables.get('odd'))",
                             pre_input(v));
    ASSERT_TRUE(result) << result.error().error.message;
    ASSERT_EQ(result->log.size(), 1u);
    EXPECT_EQ(result->log[0].text, odd);
    ASSERT_EQ(result->changes.size(), 1u);
    EXPECT_EQ(result->changes[0], (VariableChange{VariableScope::globals, "copy", odd}));
}

// A zero character (U+0000) stands in scripts as written anywhere the language lets it: the whole
// text reaches the engine, and the code after it runs.
TEST(RunScript, AZeroCharacterAnywhereLeavesTheScriptWhole) {
    using namespace std::string_literals;
    struct Case {
        std::string script;
        std::string logged;
    };
    const Case cases[] = {
        {"console.log('a\0b'.length, 'a\0b'.charCodeAt(1));"s, "3 0"},
        {"console.log(\"a\0b\".length);"s, "3"},
        {"console.log(`a\0b${1}`.length);"s, "4"},
        {"console.log(/a\0b/.test('a' + String.fromCharCode(0) + 'b'));"s, "true"},
        {"// a comment \0 with a zero\nconsole.log('after the line comment');"s, "after the line comment"},
        {"/* \0 */ console.log('after the block comment');"s, "after the block comment"},
        {"(function () {\n  'use strict';\n  '\0';\n}());\nconsole.log('after the directive');"s, "after the directive"},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.script.find('\0'), std::string::npos);
        auto result = run_script("p", c.script, pre_input());
        ASSERT_TRUE(result) << c.script << ": " << result.error().error.message;
        ASSERT_EQ(result->log.size(), 1u) << c.script;
        EXPECT_EQ(result->log[0].text, c.logged) << c.script;
    }
}

// The script API: console, variables, request edits, response reads, tests and guards.
TEST(ScriptApi, BehavesAsDocumented) {
    ScriptVariables v;
    v.runtime = {{"both", "runtime"}};
    v.environment = {{"both", "environment"}, {"env", "e"}};
    v.globals = {{"g", "1"}};
    struct Case {
        ScriptKind kind;
        std::string script;
        std::string log;  // the console lines joined by "|"
    };
    const Case cases[] = {
        {ScriptKind::pre, "console.log('a', 1, null, undefined, {b: [1]}, true); console.warn()", "a 1 null undefined {\"b\":[1]} true|"},
        {ScriptKind::pre, "pm.environment.set('x', 5); console.log(pm.environment.get('x'), typeof pm.environment.get('x'))", "5 string"},
        {ScriptKind::pre, "console.log(pm.variables.get('both'), pm.variables.toObject().both, pm.variables.has('g'), bru.getVar('env'))",
         "runtime runtime true e"},
        {ScriptKind::pre, "pm.request.headers.upsert({key: 'accept', value: 'x'}); console.log(JSON.stringify(pm.request.headers.toObject()))",
         "{\"accept\":\"x\"}"},
        {ScriptKind::post, "try { pm.request.url = 'x' } catch (e) { console.log(e.message) } console.log(pm.request.url)",
         "the request can only be modified in a pre-request script|http://h.test/{{path}}"},
        {ScriptKind::post, "try { req.setBody('b') } catch (e) { console.log(e.message) }",
         "the request can only be modified in a pre-request script"},
        {ScriptKind::pre, "try { res.getStatus() } catch (e) { console.log(e.message) }",
         "the response is only available in a post-response script"},
        {ScriptKind::post,
         "console.log(pm.response.code, res.status, pm.response.responseTime, pm.response.headers.get('X-A'), "
         "pm.response.headers.toObject()['x-a'], pm.response.json().id, res.getBody().id, pm.info.eventName)",
         "201 201 12 1 2 7 7 test"},
        {ScriptKind::pre, "console.log(pm.info.eventName, pm.info.requestName, req.getName(), typeof __input)", "prerequest req req undefined"},
        // Keys are texts like any other, those of Object.prototype's own members included.
        {ScriptKind::pre,
         "pm.environment.set('__proto__', 'x'); pm.variables.set('constructor', 'c'); req.setHeader('__proto__', 'h');"
         " console.log(pm.environment.get('__proto__'), pm.environment.has('__proto__'), pm.environment.toObject().__proto__,"
         " pm.variables.get('__proto__'), pm.variables.toObject().constructor, req.getHeader('__proto__'), req.getHeaders().__proto__);"
         " req.setHeaders(JSON.parse('{\"__proto__\": 1}')); console.log(JSON.stringify(pm.request.headers.toObject()))",
         "x true x x c h h|{\"__proto__\":\"1\"}"},
        {ScriptKind::pre, "__finish = function () { return 'x' }; JSON.stringify = function () { return 'y' }; console.log('kept')", "kept"},
        {ScriptKind::pre,
         "['expect', 'require', 'setInterval'].forEach(function (n) { try { this[n]() } catch (e) { console.log(e.message) } });"
         "try { pm.cookies.set() } catch (e) { console.log(e.message) }",
         "expect is not available in Kelvanore|require is not available in Kelvanore|setInterval is not available in "
         "Kelvanore|pm.cookies is not available in Kelvanore"},
    };
    for (const auto& c : cases) {
        auto input = c.kind == ScriptKind::pre ? pre_input(v) : post_input(v);
        auto result = run_script("p", c.script, input);
        ASSERT_TRUE(result) << c.script << ": " << result.error().error.message;
        std::string log;
        for (std::size_t i = 0; i < result->log.size(); ++i) log += (i ? "|" : "") + result->log[i].text;
        EXPECT_EQ(log, c.log) << c.script;
    }
}

TEST(ScriptApi, RecordsChangesTestsAndRequestEdits) {
    auto result = run_script("p",
                             "pm.environment.set('x', {a: 1}); pm.environment.set('x', undefined); pm.globals.unset('nope');"
                             "test('outer', function () { test('inner', function () {}); throw new Error('bad') });"
                             "test('not a function', 5);"
                             "req.setMethod(' patch '); req.setBody([1, 2]); req.setHeader('X-New', 3);",
                             pre_input());
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(result->changes, (std::vector<VariableChange>{{VariableScope::environment, "x", "{\"a\":1}"},
                                                            {VariableScope::environment, "x", ""},
                                                            {VariableScope::globals, "nope", std::nullopt}}));
    ASSERT_EQ(result->tests.size(), 3u);
    EXPECT_EQ(result->tests[0], (TestResult{"inner", true, std::nullopt}));
    EXPECT_EQ(result->tests[1], (TestResult{"outer", false, "bad"}));
    EXPECT_FALSE(result->tests[2].passed);
    EXPECT_EQ(result->request.method, " PATCH ");
    EXPECT_EQ(result->request.body, "[1,2]");
    EXPECT_EQ(result->request.headers.at("X-New"), "3");

    ScriptRequest form = run_plain_request;
    form.body_mode = "formdata";
    auto ignored = run_script("p", "req.setBody('x')", pre_input(run_no_variables, form));
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->log, (std::vector<LogLine>{{"warn", "setBody is ignored for multipart form-data"}}));
    EXPECT_EQ(ignored->request.body, std::nullopt);
}

// A text of the script that ends in the middle of a surrogate pair (a string cut there, a lone
// half written as an escape) reaches the program as the engine's JSON writes it, "\ud83d";
// that half becomes U+FFFD, as any text without a UTF-8 form does, and the run keeps everything
// else it did.
TEST(RunScript, ALoneSurrogateInTheOutputBecomesTheReplacementCharacter) {
    const std::string replacement = "\xef\xbf\xbd";
    auto pre = run_script("request pre-request",
                          "console.log('\U0001F600 token'.slice(0, 1), '\\ude00' + 'x'); pm.request.url = '\\ud800';"
                          " pm.request.headers.upsert({key: 'X-Half', value: '\U0001F680'.slice(1)})",
                          pre_input());
    ASSERT_TRUE(pre) << pre.error().error.message;
    EXPECT_EQ(pre->log, (std::vector<LogLine>{{"log", replacement + " " + replacement + "x"}}));
    EXPECT_EQ(pre->request.url, replacement);
    EXPECT_EQ(pre->request.headers.at("X-Half"), replacement);
    auto post = run_script("request post-response",
                           "pm.environment.set('city', '\U0001F4CD Berlin'.slice(0, 1) + ' Berlin');"
                           " test('\U0001F600'.slice(1), function () {}); console.log('\U0001F600\U0001F600'.slice(1, 3))",
                           post_input());
    ASSERT_TRUE(post) << post.error().error.message;
    EXPECT_EQ(post->changes, (std::vector<VariableChange>{{VariableScope::environment, "city", replacement + " Berlin"}}));
    EXPECT_EQ(post->tests, (std::vector<TestResult>{{replacement, true, std::nullopt}}));
    EXPECT_EQ(post->log, (std::vector<LogLine>{{"log", replacement + replacement}}));
}

// A script's console output is outside input that travels to the program and the page: the log
// of one run holds at most 100,000 lines and 16,777,216 characters (UTF-16 units, as the script
// counts them). The line that crosses the bound keeps what fits, without half a pair; one line
// says that the log was cut; the script goes on, and its console calls do nothing more.
TEST(RunScript, TheLogIsBounded) {
    const LogLine cut{"warn", "the log was cut here: a script's console output keeps at most 100000 lines and 16777216 characters"};
    auto lines = run_script("p", "for (var i = 0; i < 100010; i++) console.log(i); test('after', function () {})", pre_input());
    ASSERT_TRUE(lines) << lines.error().error.message;
    ASSERT_EQ(lines->log.size(), 100001u);
    EXPECT_EQ(lines->log[99999], (LogLine{"log", "99999"}));
    EXPECT_EQ(lines->log.back(), cut);
    EXPECT_EQ(lines->tests.size(), 1u);

    // 300 MB of console output, as one script wrote it.
    auto big = run_script("p",
                          "var s = 'x'.repeat(1 << 20); for (var i = 0; i < 300; i++) console.log(s);"
                          " pm.environment.set('done', 'yes')",
                          pre_input());
    ASSERT_TRUE(big) << big.error().error.message;
    ASSERT_EQ(big->log.size(), 17u);
    EXPECT_EQ(big->log[15].text.size(), std::size_t{1} << 20);
    EXPECT_EQ(big->log.back(), cut);
    EXPECT_EQ(big->changes, (std::vector<VariableChange>{{VariableScope::environment, "done", "yes"}}));

    auto crossing = run_script("p",
                               "console.log('y'.repeat(16777213)); console.warn('\U0001F600\U0001F600');"
                               " console.error('gone'); req.setBody('b')",
                               pre_input(run_no_variables, ScriptRequest{"u", "GET", {}, std::nullopt, "formdata"}));
    ASSERT_TRUE(crossing) << crossing.error().error.message;
    ASSERT_EQ(crossing->log.size(), 3u);
    EXPECT_EQ(crossing->log[1], (LogLine{"warn", "\U0001F600"}));
    EXPECT_EQ(crossing->log[2], cut);
}

// A stop ends work the limits let run for long (here a loop inside another, in eval'd code), at
// once and uncatchably, and the host process is ready for the next run.
TEST(RunScript, AStopEndsTheRunAndTheHostStaysUsable) {
    for (auto reason : {StopReason::deadline, StopReason::cancel}) {
        ScriptStop stop;
        kv::test::start_a_script_host();
        const auto before = kv::test::script_host_cpu_ticks();
        std::atomic<bool> met_at_work{false};
        std::thread stopper([&] {
            // The stop comes once the loop is at work in its host.
            met_at_work = kv::test::wait_for_busy_script_hosts(before);
            stop.stop(reason);
        });
        auto result = run_script("request pre-request", "try { eval('for (;;) for (let i = 0; i < 999999; i++) {}') } finally { console.log('f') }", pre_input(),
                                 &stop);
        stopper.join();
        EXPECT_TRUE(met_at_work) << "the script was never seen at work";
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().error.code, "script_error");
        EXPECT_EQ(result.error().error.message, reason == StopReason::deadline ? "request pre-request: script timed out"
                                                                                : "request pre-request: script cancelled");
        EXPECT_TRUE(result.error().log.empty());
        EXPECT_TRUE(run_script("p", "return", pre_input()));
    }
}

// A JSON body of 50 MB, of records as APIs send them, parsed by a post-response test.
const ScriptResponse& fifty_megabytes_of_json() {
    static const ScriptResponse response = [] {
        std::string body = "{\"items\":[";
        for (int n = 0; body.size() < (50u << 20); ++n) {
            body += fmt::format(R"({{"id":{0},"name":"Item {0}","email":"user{0}@example.com","active":{1},"score":{0}.5,)"
                                R"("tags":["alpha","beta"],"address":{{"street":"{0} Main Street","city":"Springfield"}}}},)",
                                n, n % 2 == 0 ? "true" : "false");
        }
        body.back() = ']';
        body += '}';
        return ScriptResponse{200, {{"Content-Type", "application/json"}}, std::move(body), 5};
    }();
    return response;
}

void parses_fifty_megabytes() {
    const ScriptInput input{ScriptKind::post, "req", &run_no_variables, &run_plain_request, &fifty_megabytes_of_json()};
    auto result = run_script("request post-response",
                             "const items = pm.response.json().items;"
                             "test('all there', function () { if (items[items.length - 1].address.city !== 'Springfield') throw 1 });"
                             "console.log(items.length > 200000)",
                             input);
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(result->log, (std::vector<LogLine>{{"log", "true"}}));
    EXPECT_EQ(result->tests, (std::vector<TestResult>{{"all there", true, std::nullopt}}));
}

TEST(RunScript, APostResponseTestParsesFiftyMegabytesOfJson) { parses_fifty_megabytes(); }

// An allocating script ends uncatchably with the engine's out-of-memory text; the host is fit
// for the next run, a large one included.
TEST(RunScript, RunningOutOfMemoryEndsTheRunOnly) {
    auto result = run_script("request pre-request",
                             "var keep = []; try { for (;;) keep.push(new Array(1 << 20).fill(keep.length)) } catch (e) {"
                             " console.log('caught') }",
                             pre_input());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.message, "request pre-request: EnginePanic: out of memory");
    EXPECT_TRUE(run_script("p", "return", pre_input()));
    parses_fifty_megabytes();
}

TEST(RunScript, ALargeResponseStillRuns) {
    ScriptResponse big{200, {}, std::string(50u << 20, 'a'), 0};
    ScriptInput input{ScriptKind::post, "req", &run_no_variables, &run_plain_request, &big};
    auto result = run_script("p", "console.log(pm.response.text().length)", input);
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(result->log.at(0).text, std::to_string(50u << 20));
}

// A body whose JSON string form the caller made already goes to the host from those bytes: the
// run sees the same text and reports the same source positions as with the body itself, also
// where the body holds raw line and paragraph separators (lines of the input line).
TEST(RunScript, ABodyEscapedByTheCallerRunsAsTheBodyItself) {
    const std::vector<std::string> bodies = {"", "plain", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\n\"\\\x01\x7f \xc3\xa9",
                                             std::string(3u << 20, 'x') + "\xe2\x80\xa8"};
    const std::string logs = "console.log(pm.response.text().length, pm.response.text().slice(0, 20)); throw new Error('x')";
    const std::string recurses = "\nfunction f() { return f() }\nf()";
    for (const std::string& body : bodies) {
        std::string escaped;
        kv::base::append_json_string(escaped, body);
        ScriptResponse own{200, {{"A", "b"}}, body, 3};
        ScriptResponse made{200, {{"A", "b"}}, "", 3, escaped};
        const ScriptInput own_input{ScriptKind::post, "req", &run_no_variables, &run_plain_request, &own};
        const ScriptInput made_input{ScriptKind::post, "req", &run_no_variables, &run_plain_request, &made};
        EXPECT_EQ(write_script_input_json(made_input), write_script_input_json(own_input));
        for (const std::string& script : {logs, recurses}) {
            auto from_own = run_script("p", script, own_input);
            auto from_made = run_script("p", script, made_input);
            ASSERT_FALSE(from_own);
            ASSERT_FALSE(from_made);
            EXPECT_EQ(from_made.error().error.message, from_own.error().error.message);
            EXPECT_EQ(from_made.error().log, from_own.error().log);
        }
        // The positions of the trace count the input line's separators the same way.
        auto deep = run_script("p", recurses, made_input);
        ASSERT_FALSE(deep);
        EXPECT_NE(deep.error().error.message.find("script:"), std::string::npos) << deep.error().error.message.substr(0, 200);
        auto logged = run_script("p", logs, made_input);
        ASSERT_FALSE(logged);
        EXPECT_EQ(logged.error().log.size(), 1u);
    }
}

// A body handed to the host apart reads as its text: Latin-1 letters, letters beyond, surrogate
// pairs, a first letter beyond Latin-1 at the very end, each sequence at every place against the
// host's pieces of reading (the bodies span a few MiB, shifted by a few bytes). Bytes that are not
// UTF-8 (the program sends none) meet the engine's own decoding and its error.
TEST(RunScript, ABodyHandedOverApartReadsAsItsText) {
    struct Case {
        std::string pattern_js, pattern_utf8, tail_js, tail_utf8;
    };
    const Case cases[] = {
        {"x\\u00e9", "x\xc3\xa9", "", ""},
        {"\\u00e9\\u20ac", "\xc3\xa9\xe2\x82\xac", "", ""},
        {"\\ud83d\\ude00\\u00e9a", "\xf0\x9f\x98\x80\xc3\xa9" "a", "", ""},
        {"ab\\u00ff", "ab\xc3\xbf", "\\u20ac", "\xe2\x82\xac"},
        {"abc", "abc", "\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
    };
    const auto read_apart = [](const std::string& body, const std::string& script) {
        auto sealed = SealedText::of(body);
        EXPECT_TRUE(sealed);
        ScriptResponse apart{200, {}, "", 1};
        apart.body_fd = sealed->fd.get();
        apart.body_size = sealed->size;
        apart.body_lines = sealed->lines;
        const ScriptInput input{ScriptKind::post, "req", &run_no_variables, &run_plain_request, &apart};
        return run_script("p", script, input);
    };
    for (const Case& c : cases) {
        const std::size_t repeats = (5u << 19) / c.pattern_utf8.size();
        for (std::size_t shift = 0; shift < 4; ++shift) {
            std::string body(shift, 'p');
            for (std::size_t i = 0; i < repeats; ++i) body += c.pattern_utf8;
            body += c.tail_utf8;
            const std::string script = fmt::format(
                "var t = pm.response.text(), e = '{}' + '{}'.repeat({}) + '{}';"
                "console.log(t.length === e.length, t === e)",
                std::string(shift, 'p'), c.pattern_js, repeats, c.tail_js);
            auto result = read_apart(body, script);
            ASSERT_TRUE(result) << result.error().error.message;
            EXPECT_EQ(result->log, (std::vector<LogLine>{{"log", "true true"}})) << c.pattern_js << " shifted by " << shift;
        }
    }
    auto bad = read_apart(std::string(3u << 20, 'a') + "\xff" "b", "console.log(pm.response.text().length)");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().error.message, "p: TypeError: malformed UTF-8 character sequence at offset 3145728");
}

// Promise jobs are not run, and none is kept: a host that served many runs queueing jobs still
// has its memory for the next ones.
// Promise jobs are never run, and none is kept once its run has ended: run after run of a script
// that queues 50,000 of them, the host holds no more memory than after the first runs. Kept,
// they would hold about 17 MB more after each run (measured with the engine's own queue, which
// keeps them: 170 MB over these ten runs).
TEST(RunScript, QueuedPromiseJobsDoNotPileUpInTheHost) {
    const std::string queue_many =
        "var ran = false; for (let i = 0; i < 50000; i++) Promise.resolve(new Array(10)).then(function () { ran = true });"
        "console.log(ran)";
    std::size_t settled = 0;
    for (int run = 0; run < 12; ++run) {
        auto result = run_script("p", queue_many, pre_input());
        ASSERT_TRUE(result) << "run " << run << ": " << result.error().error.message;
        ASSERT_EQ(result->log.at(0).text, "false");
        // The runs go to the host that ran the script last; the others stay idle.
        if (run == 1) settled = script_hosts_resident_bytes();
    }
    // What a run leaves of its own (the sanitizers' bookkeeping among it) is far below this.
    EXPECT_LT(script_hosts_resident_bytes(), settled + (std::size_t{48} << 20));
}

// A large script runs as any other, again and again.
TEST(RunScript, AScriptTooLargeToKeepRuns) {
    const std::string script = "// " + std::string(300u << 10, 'x') + "\nconsole.log([1, 2].map(x => (x) * 2).join())";
    for (int run = 0; run < 2; ++run) {
        auto result = run_script("p", script, pre_input());
        ASSERT_TRUE(result) << result.error().error.message;
        EXPECT_EQ(result->log, (std::vector<LogLine>{{"log", "2,4"}}));
    }
}

// Libraries pasted whole into scripts are kept side by side, and each run of a kept one starts
// from a fresh global; so do scripts run after many others have taken their places.
TEST(RunScript, KeptLibrariesRunAsFreshOnes) {
    auto library = [](char name) {
        std::string text = fmt::format("globalThis.loads = (globalThis.loads || 0) + 1;\nvar {} = {{}};\n", name);
        for (int i = 0; text.size() < (300u << 10); ++i) {
            text += fmt::format("{0}.f{1} = function (list) {{ var t = 0; for (var j = 0; j < list.length; j++) t += list[j] * {1}; "
                                "return t; }};\n",
                                name, i);
        }
        return text + fmt::format("console.log(loads, {0}.f2([1, 2]), typeof {0}.f9);", name);
    };
    const std::string a = library('a'), b = library('b');
    for (int round = 0; round < 2; ++round) {
        for (const std::string* script : {&a, &b}) {
            auto result = run_script("p", *script, pre_input());
            ASSERT_TRUE(result) << result.error().error.message;
            EXPECT_EQ(result->log, (std::vector<LogLine>{{"log", "1 6 function"}})) << round;
        }
    }
    const std::string first = "console.log(typeof seen, 'first'); var seen = 1;";
    ASSERT_TRUE(run_script("p", first, pre_input()));
    for (int i = 0; i < 80; ++i) ASSERT_TRUE(run_script("p", fmt::format("console.log({})", i), pre_input()));
    auto again = run_script("p", first, pre_input());
    ASSERT_TRUE(again) << again.error().error.message;
    EXPECT_EQ(again->log, (std::vector<LogLine>{{"log", "undefined first"}}));
}

// A script run again (the host keeps what it made of recent scripts) ends exactly as it did the
// first time, also where the source before it takes more lines than before.
TEST(RunScript, ARepeatedScriptRunsAsAFreshOne) {
    for (const std::string script : {"console.log('a'); pm.globals.set('n', '1')", "var x = ;", "\n\nwhile (true) {}"}) {
        auto first = run_script("p", script, pre_input());
        auto again = run_script("p", script, pre_input());
        ASSERT_EQ(bool(first), bool(again)) << script;
        if (first) {
            EXPECT_EQ(first->log, again->log) << script;
            EXPECT_EQ(first->changes, again->changes) << script;
        } else {
            EXPECT_EQ(first.error().error.message, again.error().error.message) << script;
        }
    }
    // A line separator in a variable puts the script one line further down the source.
    auto line_of = [](const std::string& message) {
        auto at = message.find("\n    at script:");
        return at == std::string::npos ? 0ul : std::stoul(message.substr(at + 15));
    };
    ScriptVariables v;
    v.runtime = {{"a", "x\xe2\x80\xa8y"}};
    auto plain = run_script("p", "\n\nwhile (true) {}", pre_input());
    auto lower = run_script("p", "\n\nwhile (true) {}", pre_input(v));
    ASSERT_FALSE(plain);
    ASSERT_FALSE(lower);
    EXPECT_EQ(line_of(lower.error().error.message), line_of(plain.error().error.message) + 1) << lower.error().error.message;
    // So do the frames of the prelude's own functions, in runs taken in turn with and without
    // the line separator: each run's prelude starts on its own line.
    const std::string through_prelude = "req.setHeader('a', 'b');\npm.request.headers.each(function () { while (true) {} });";
    std::vector<std::string> messages;
    const ScriptVariables* const in_turn[] = {&run_no_variables, &v, &run_no_variables, &v};
    for (const ScriptVariables* variables : in_turn) {
        auto run = run_script("p", through_prelude, pre_input(*variables));
        ASSERT_FALSE(run);
        messages.push_back(run.error().error.message);
    }
    const auto prelude_frame = messages[0].find("\n    at each (script:");
    ASSERT_NE(prelude_frame, std::string::npos) << messages[0];
    const std::string frame = messages[0].substr(prelude_frame, messages[0].find(')', prelude_frame) - prelude_frame);
    const auto frame_line = std::stoul(frame.substr(frame.find("script:") + 7));
    EXPECT_EQ(messages[2], messages[0]);
    EXPECT_EQ(messages[3], messages[1]);
    EXPECT_NE(messages[1].find("\n    at each (script:" + std::to_string(frame_line + 1) + ":"), std::string::npos) << messages[1];
}
