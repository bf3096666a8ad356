// Scripts as people write them run the same with the host's limit instrumentation as without
// it: each script of realistic_scripts.txt, and each arrow form in each place it stands, gives
// the same console lines, tests, variable changes, request and error through the host as in
// the engine's own shell running the same prelude and wrapper uninstrumented (plain_run.js).

#include "script/script_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_folder.hpp"

using namespace kv::script;

namespace {

std::string parity_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The scripts of the file: each starts after a line "//// <what it shows>".
std::vector<std::string> realistic_scripts() {
    std::vector<std::string> scripts;
    std::istringstream lines(parity_read_file(std::string(KELVANORE_TEST_DATA) + "/script/realistic_scripts.txt"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("//// ")) {
            scripts.emplace_back();
            continue;
        }
        if (!scripts.empty()) scripts.back() += line + "\n";
    }
    return scripts;
}

// Every arrow form in every place an arrow stands: as an argument, a variable, a property, a
// class field, a default value, a conditional's branch, a template substitution, a returned value.
std::vector<std::string> arrow_scripts() {
    const std::vector<std::string> arrows = {
        "x => (x + 1) * 2", "x => (x.a || 0) > 1", "x => (x) ? 1 : 0", "x => ((x))", "s => (s).length",
        "(x) => (x)", "x => (x, x + 1)", "x => ({v: x})", "x => ({v: x}).v", "x => (x)\n  + 1", "x =>\n  (x) * 3",
        "x => /* c */ (x)", "x => // c\n  (x)", "x => [(x)]", "x => `(${x})`", "x => (/\\)/).test(x)", "x => (x) / 2 / (1)",
        "x => typeof (x)", "x => !(x)", "x => (y => (x + y))(1)", "({a}) => (a)", "([a = (1)]) => (a)", "(x = (1)) => (x)",
        "async x => (await x)", "async (x) => ((await (x)))", "x => ((x) => x)(x)", "x => (x)?.a", "x => (x) ?? 0",
        "x => (x) in {}", "x => void (x)",
        // Function expressions as the body: the tree places them at their name or star.
        "x => function f() { return x; }()", "x => function* () { yield x; }().next().value",
        "x => function* g() { yield (x); }().next().value", "x => async function n() {}.name",
        "x => async function () {}.name", "x => async function* g() {}.name", "x => function () { return x; }.call()",
        "(x, m) => function __require() { return m || x; }()", "x => /* c */ function f() { return x; }() + 1",
        "x => new function C() { this.v = x; }().v",
    };
    const std::vector<std::string> places = {
        "console.log(String([{a: 2}, 1].map(@)));",
        "const f = @; console.log(String(f({a: 3})), String(f(0)));",
        "const o = {m: @}; console.log(String(o.m({a: 4})));",
        "class C { f = @; static g = @; } console.log(String(new C().f({a: 5})), String(C.g(6)));",
        "function d(f = @) { return f({a: 7}); } console.log(String(d()));",
        "const f = true ? @ : null; console.log(String(f({a: 8})));",
        "console.log(`${(@)({a: 9})}`);",
        "function r() { return @; } console.log(String(r()({a: 10})));",
        // A function's source reads as written.
        "const f = @; console.log(f.toString()); console.log(`${[f]}`);",
    };
    std::vector<std::string> out;
    for (const std::string& place : places) {
        for (const std::string& arrow : arrows) {
            std::string script = place;
            for (auto at = script.find('@'); at != std::string::npos; at = script.find('@', at + arrow.size())) {
                script.replace(at, 1, arrow);
            }
            out.push_back(script);
        }
    }
    return out;
}

std::string describe(const Output& output) {
    nlohmann::json log = nlohmann::json::array(), tests = nlohmann::json::array(), changes = nlohmann::json::array();
    for (const auto& l : output.log) log.push_back({l.level, l.text});
    for (const auto& t : output.tests) tests.push_back({t.name, t.passed, t.error ? *t.error : "-"});
    for (const auto& c : output.changes) changes.push_back({static_cast<int>(c.scope), c.name, c.value ? *c.value : "-"});
    return nlohmann::json{{"log", log}, {"tests", tests}, {"changes", changes},
                          {"error", output.error ? *output.error : "-"}, {"url", output.request.url},
                          {"headers", output.request.headers}}
        .dump();
}

}  // namespace

TEST(InstrumentationParity, ScriptsRunAsTheyDoWithoutTheLimits) {
    std::vector<std::string> scripts = realistic_scripts();
    const std::size_t realistic = scripts.size();
    ASSERT_GT(realistic, 100u);
    for (std::string& arrow : arrow_scripts()) scripts.push_back(std::move(arrow));

    ScriptVariables variables;
    variables.environment = {{"host", "h.test"}};
    variables.runtime = {{"n", "1"}};
    const ScriptRequest request{"http://{{host}}/items", "POST", {{"Accept", "*/*"}}, "{\"a\":1}", "raw"};
    const ScriptInput input{ScriptKind::pre, "parity", &variables, &request, nullptr};
    const std::string input_json = write_script_input_json(input).value();

    kv::test::TempFolder folder;
    const std::string runs = (folder.path() / "runs.json").string();
    std::ofstream(runs, std::ios::binary) << nlohmann::json{{"input", input_json}, {"scripts", scripts}}.dump();
    // The shell words some errors as the host's engine does only without its newer messages.
    const std::string command = std::string(KELVANORE_JS_SHELL) + " --disable-property-error-message-fix " +
                                KELVANORE_TEST_DATA + "/script/plain_run.js " +
                                KELVANORE_TEST_DATA + "/../core/src/script/script_prelude.js " + runs;
    std::FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string printed;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, shell)) > 0;) printed.append(chunk, n);
    ASSERT_EQ(::pclose(shell), 0) << printed.substr(0, 2000);
    std::vector<std::string> plain;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) plain.push_back(nlohmann::json::parse(line).get<std::string>());
    ASSERT_EQ(plain.size(), scripts.size());

    std::size_t errors = 0;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        auto expected = read_output_text(plain[i]);
        ASSERT_TRUE(expected) << scripts[i] << "\n" << plain[i];
        auto instrumented = run_script_engine("p", scripts[i], input);
        ASSERT_TRUE(instrumented) << scripts[i] << "\n" << instrumented.error().message;
        EXPECT_EQ(describe(*instrumented), describe(*expected)) << scripts[i];
        if (i < realistic && expected->error) ++errors;
    }
    // The file's three failing scripts fail the same way, and the rest ran to their end.
    EXPECT_EQ(errors, 3u);
}
