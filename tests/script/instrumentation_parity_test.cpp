// Scripts as people write them run the same with the host's limit instrumentation as without
// it: each script of realistic_scripts.txt, and each arrow form in each place it stands, gives
// the same console lines, tests, variable changes, request and error through the host as in
// the engine's own shell running the same prelude and wrapper uninstrumented (plain_run.js).

#include "script/script_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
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

// Random scripts of the text people paste: identifiers, strings, template parts, comments and
// regular expressions drawn from characters of every plane (identifiers from those the language
// lets stand in names, planes 0 to 3 and 14), lone surrogates as escapes and in code made at
// run time, around every construct the instrumenter changes, the statements on one line or on
// lines ended by LF, CR LF or U+2028. Deterministic for a seed.
class PlaneScripts {
public:
    explicit PlaneScripts(std::uint32_t seed) : random_(seed) {}

    std::string script() {
        names_.clear();
        std::string out;
        const int statements = 4 + pick(10);
        for (int i = 0; i < statements; ++i) {
            if (i > 0) out += separator();
            out += statement();
        }
        return out;
    }

private:
    int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

    static void append(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A character of any plane, none that a string, template, regular expression or comment
    // would read as its own syntax.
    std::uint32_t any_character() {
        static const std::uint32_t bmp[] = {'a', 'Z', '7', ' ', '-', 0xE9, 0x3A9, 0x4E2D, 0x2603, 0xFFFD, 0x200D, 0x0301};
        static const std::uint32_t astral[] = {0x1F600, 0x1F4CD, 0x1F680, 0x1F3F4, 0x1D465, 0x10400, 0x13000};
        const int plane = pick(17);
        if (plane == 0) return bmp[pick(sizeof bmp / sizeof bmp[0])];
        if (plane == 1) return astral[pick(sizeof astral / sizeof astral[0])];
        const std::uint32_t low = plane == 14 ? 0x0001 + static_cast<std::uint32_t>(pick(0x7F)) : static_cast<std::uint32_t>(pick(0xFFFE));
        return static_cast<std::uint32_t>(plane) << 16 | low;
    }
    std::string text(int most = 6) {
        std::string out;
        for (int i = 0, n = 1 + pick(most); i < n; ++i) append(out, any_character());
        return out;
    }
    // A string's content: characters of every plane, now and then a lone surrogate's escape.
    std::string string_text() {
        std::string out = text();
        if (pick(4) == 0) out += pick(2) ? "\\ud83d" : "\\udc00";
        return out + text(3);
    }
    // A name declared by the statement that asks for it, for the statements after it.
    std::string name() {
        std::string out = word() + "_" + std::to_string(names_.size());
        names_.push_back(out);
        return out;
    }
    std::string word() {
        static const std::uint32_t starts[] = {'a', 'q', 0xE9, 0x3A9, 0x4E2D, 0x1D465, 0x10400, 0x13000, 0x20BB7, 0x30000};
        static const std::uint32_t continues[] = {'0', '_', 0x301, 0x1D7CE, 0xE0100, 0xE01EF};
        std::string out;
        append(out, starts[pick(sizeof starts / sizeof starts[0])]);
        for (int i = 0, n = pick(3); i < n; ++i) {
            append(out, pick(2) ? continues[pick(sizeof continues / sizeof continues[0])] : starts[pick(sizeof starts / sizeof starts[0])]);
        }
        return out;
    }
    std::string known_name() { return names_.empty() ? "pm.info.requestName" : names_[static_cast<std::size_t>(pick(static_cast<int>(names_.size())))]; }
    std::string separator() {
        switch (pick(6)) {
        case 0: return "\n";
        case 1: return "\r\n";
        case 2: return "\xe2\x80\xa8";
        case 3: return " /* " + text() + " */ ";
        case 4: return " // " + text() + "\n";
        default: return " ";
        }
    }

    std::string statement() {
        const std::string s = string_text(), t = string_text();
        switch (pick(17)) {
        case 0: {
            const std::string n = name();
            return "var " + n + " = '" + s + "'; console.log(" + n + ".length, [..." + n + "].length);";
        }
        case 1: {
            const std::string n = name();
            return "const " + n + " = (a) => a + '" + s + "'; console.log(" + n + "('" + t + "'));";
        }
        case 2: return "{ let acc = 0; for (let i = 0; i < 3; i++) { /* " + text() + " */ acc += '" + s + "'.length; } console.log(acc); }";
        case 3: {
            const std::string n = name();
            return "function " + n + "(k) { return k < 1 ? '" + s + "' : " + n + "(k - 1) + '" + t + "'; } console.log(" + n + "(2));";
        }
        case 4: return "console.log(`" + text() + "${" + known_name() + "}" + text() + "${'" + s + "'}\xe2\x80\xa8" + text() + "`);";
        case 5: {
            const std::string r = text(2);
            return "console.log(/" + r + "/u.test('" + s + r + "'), '" + s + "'.replace(/" + r + "/gu, '<>'), /" + r + "+/.test('" + t + "'));";
        }
        case 6: return "try { throw new Error('" + s + "') } catch (e) { console.log(e.message.length, e.message) }";
        case 7: return "console.log(eval(\"var x = '" + s + "'; var n = 0; for (var c of x) n++; n\"), eval('`" + t + "`'));";
        case 8: return "console.log(Function('a', \"return a + '" + s + "'\")('" + t + "'), new Function('/* " + text() + " */ return 1')());";
        case 9: return "console.log(['" + s + "', '" + t + "'].map((v) => v.length).join(), ['" + s + "'].map(v => [...v].length)[0]);";
        case 10: return "pm.environment.set('" + word() + "', '" + s + "'); pm.variables.set('k', '" + t + "');";
        case 11: return "test('" + s + "', () => { if ('" + t + "'.length < 0) throw new Error('" + t + "') });";
        case 12: {
            const std::string n = name();
            return "class " + n + " { f = '" + s + "'; m() { let r = ''; do { r += this.f } while (r.length < 3); return r } } console.log(new " + n +
                   "().m().length);";
        }
        case 13: return "console.log(JSON.stringify({'" + s + "': '" + t + "'}), '" + s + "'.slice(0, 1), '" + t + "'.slice(-1));";
        case 14: return "function* g" + std::to_string(names_.size()) + "() { yield '" + s + "'; yield* [...'" + t + "'] } console.log([...g" +
                        std::to_string(names_.size()) + "()].length);";
        case 15: return "with ({w: '" + s + "'}) { console.log(eval(\"w + '" + t + "'\"), (() => w)()) }";
        default:
            return "console.log(eval(\"'\" + String.fromCharCode(0xd83d) + \"' + '" + s + "'\").length, Function('s', \"return s + '\" + "
                   "String.fromCharCode(0xdc00) + \"'.repeat(2)\")('" + t + "').length);";
        }
    }

    std::mt19937 random_;
    std::vector<std::string> names_;
};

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

// What __finish returned for each script run in the engine's own shell without the limits.
void plain_runs(const std::string& input_json, const std::vector<std::string>& scripts, std::vector<std::string>& plain) {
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
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) plain.push_back(nlohmann::json::parse(line).get<std::string>());
}

const ScriptVariables& parity_variables() {
    static const ScriptVariables variables = [] {
        ScriptVariables v;
        v.environment = {{"host", "h.test"}};
        v.runtime = {{"n", "1"}};
        return v;
    }();
    return variables;
}
const ScriptRequest parity_request{"http://{{host}}/items", "POST", {{"Accept", "*/*"}}, "{\"a\":1}", "raw"};
const ScriptInput parity_input{ScriptKind::pre, "parity", &parity_variables(), &parity_request, nullptr};

}  // namespace

TEST(InstrumentationParity, ScriptsRunAsTheyDoWithoutTheLimits) {
    std::vector<std::string> scripts = realistic_scripts();
    const std::size_t realistic = scripts.size();
    ASSERT_GT(realistic, 100u);
    for (std::string& arrow : arrow_scripts()) scripts.push_back(std::move(arrow));
    const ScriptInput& input = parity_input;
    std::vector<std::string> plain;
    plain_runs(write_script_input_json(input).value(), scripts, plain);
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

// Generated scripts of text of every plane run as they do without the limits, to the last
// console line, test, variable change and error. KELVANORE_TEST_SEED gives other scripts.
TEST(InstrumentationParity, GeneratedScriptsOfEveryPlaneRunAsWithoutTheLimits) {
    std::uint32_t seed = 20240611;
    if (const char* given = std::getenv("KELVANORE_TEST_SEED")) seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    PlaneScripts make(seed);
    std::vector<std::string> scripts;
    for (int i = 0; i < 300; ++i) scripts.push_back(make.script());
    std::vector<std::string> plain;
    plain_runs(write_script_input_json(parity_input).value(), scripts, plain);
    ASSERT_EQ(plain.size(), scripts.size()) << "seed " << seed;
    std::size_t completed = 0;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        auto expected = read_output_text(plain[i]);
        ASSERT_TRUE(expected) << "seed " << seed << ", script " << i << ":\n" << scripts[i] << "\n" << plain[i];
        auto instrumented = run_script_engine("p", scripts[i], parity_input);
        ASSERT_TRUE(instrumented) << "seed " << seed << ", script " << i << ":\n" << scripts[i] << "\n" << instrumented.error().message;
        EXPECT_EQ(describe(*instrumented), describe(*expected)) << "seed " << seed << ", script " << i << ":\n" << scripts[i];
        if (!expected->error) ++completed;

    }
    // The scripts are code that runs: an error is a fault of the generator, not a result.
    EXPECT_EQ(completed, scripts.size()) << "seed " << seed;
}
