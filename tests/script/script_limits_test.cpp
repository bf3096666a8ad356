// The loop and recursion limits hold for code a script makes at run time (eval, Function and the
// other function constructors), and the limits' own state is out of the script's reach.

#include "script/script_run.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kv::script;

namespace {

const ScriptVariables no_variables;
const ScriptRequest plain_request{"http://h.test/", "GET", {}, std::nullopt, "auto"};
const ScriptInput input{ScriptKind::pre, "req", &no_variables, &plain_request, nullptr};

const std::string loops = "RuntimeLimitError: reached the maximum number of iteration loops on this execution";
const std::string calls = "RuntimeLimitError: reached the maximum number of recursive calls on this execution";
const std::string stack = "RuntimeLimitError: reached the maximum stack size on this execution";

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string log_text(const Output& output) {
    std::string log;
    for (std::size_t i = 0; i < output.log.size(); ++i) log += (i ? "|" : "") + output.log[i].text;
    return log;
}

}  // namespace

// Every way to run code made at run time is counted, or refused; the failure ends the run and
// no catch of the script sees it.
TEST(ScriptLimits, CodeMadeAtRunTimeIsCountedOrRefused) {
    // Loops that end, so that a run the limits miss ends too.
    const std::string two_million = "for (var i = 0; i < 2000000; i++) n++";
    const std::string loop = "for (var i = 0; i < 2000000; i++) {}";
    struct Case {
        std::string script;
        std::string message;  // the first line after the label; a prefix when it ends in "..."
    };
    const Case cases[] = {
        {"var n = 0; try { eval('" + two_million + "') } catch (e) {}", loops},
        {"globalThis.n = 0; try { (0, eval)('" + two_million + "') } catch (e) {}", loops},
        {"globalThis.n = 0; globalThis.eval('" + two_million + "')", loops},
        {"globalThis.n = 0; var e = eval; e('" + two_million + "')", loops},
        {"globalThis.n = 0; eval.call(null, '" + two_million + "')", loops},
        {"new Function('" + loop + "')()", loops},
        {"(function () {}).constructor('" + loop + "')()", loops},
        {"(() => 1).constructor.prototype.constructor('" + loop + "')()", loops},
        {"Object.getPrototypeOf(function* () {}).constructor('" + loop + "')().next()", loops},
        {"Object.getPrototypeOf(async function () {}).constructor('" + loop + "')()", loops},
        {"Object.getPrototypeOf(async function* () {}).constructor('" + loop + "')().next()", loops},
        {"eval('eval(\"" + loop + "\")')", loops},
        {"eval('function f(n) { try { return f(n + 1) } catch (e) { return n } } f(0)')", calls},
        {"new Function('function f() { f() } try { f() } catch (e) {}')()", calls},
        {"var o = {}; for (var i = 0, p = o; i < 200000; i++) p = p.a = {}; eval('try { JSON.stringify(o) } catch (e) {}')",
         stack},
        // The hook's name shows in the text of any function; code that names it does not run.
        {"function g() {} var name = /\\$K[0-9a-f]+/.exec(String(g))[0]; eval(name + '.d = -1e9')",
         "SyntaxError: the name $K..."},
        {"function g() {} var name = /\\$K[0-9a-f]+/.exec(String(g))[0]; Function(name + '_c0 = 0')",
         "SyntaxError: the name $K..."},
        // A with statement's object could stand in for the hook.
        {"with ({}) { " + loop + " }", "SyntaxError: the with statement is not supported in scripts"},
        {"try { eval('with ({}) {}') } catch (e) { console.log(e.message) } " + loop, loops},
        // A script that closes the wrapper around it would run outside the instrumented code.
        {"})(); } catch (e) {} " + loop + " try { (function () {", "SyntaxError: ..."},
        // Forms whose code cannot be instrumented at the call are refused by the engine.
        {"try { eval(...['" + loop + "']) } catch (e) {} console.log('went on')", "EvalError: code reached the engine..."},
        {"var q = {e: eval}; try { q.e('" + loop + "') } catch (e) {}", "EvalError: code reached the engine..."},
    };
    for (const auto& c : cases) {
        auto result = run_script("request pre-request", c.script, input);
        EXPECT_FALSE(result) << c.script;
        if (result) continue;
        EXPECT_EQ(result.error().error.code, "script_error") << c.script;
        EXPECT_TRUE(result.error().log.empty()) << c.script;
        const std::string message = first_line(result.error().error.message);
        const std::string expected = "request pre-request: " + c.message;
        if (expected.ends_with("...")) {
            EXPECT_TRUE(message.starts_with(expected.substr(0, expected.size() - 3))) << c.script << "\n" << message;
        } else {
            EXPECT_EQ(message, expected) << c.script;
        }
    }
}

// The hook is no property of the global: a script that learns its name cannot reach it.
TEST(ScriptLimits, TheHookIsOutOfTheScriptsReach) {
    auto result = run_script("p",
                             "function g() {} var name = /\\$K[0-9a-f]+/.exec(String(g))[0];"
                             "console.log(Object.getOwnPropertyNames(globalThis).filter(function (n) { return n[0] === '$' }).length,"
                             " typeof globalThis[name], name in globalThis)",
                             input);
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(log_text(*result), "0 undefined false");
}

// Instrumented eval and Function keep their meaning: scopes, results, names and syntax errors.
TEST(ScriptLimits, EvalAndFunctionKeepTheirMeaning) {
    struct Case {
        std::string script;
        std::string log;
    };
    const Case cases[] = {
        {"var x = 5; (function () { var y = 7; eval('var z = y * 2'); console.log(eval('x + 1'), z) })()", "6 14"},
        {"var y = 1; globalThis.y = 2; console.log((0, eval)('y'), globalThis.eval('typeof x'), eval('y'))", "2 undefined 1"},
        {"var o = {m() { return eval('super.toString === Object.prototype.toString') }}; console.log(o.m())", "true"},
        {"console.log(eval('1; for (var i = 0; i < 3; i++) i'), eval(5), eval(), eval('\"use strict\"; 2'))", "2 5 undefined 2"},
        {"var n = 0; eval('for (var i = 0; i < 1000000; i++) n++'); console.log(n)", "1000000"},
        // One text evaluated again and again: each evaluation's loop is a loop of its own.
        {"var n = 0; for (var k = 0; k < 3; k++) eval('for (var i = 0; i < 600000; i++) n++'); console.log(n)", "1800000"},
        {"console.log(new Function('a', 'b', 'return a + b')(2, 3), Function('return typeof anonymous')(), Function('return 1').name,"
         " (function () {}).constructor === Function, eval === globalThis.eval, Function('return this')() === globalThis)",
         "5 undefined anonymous true true true"},
        {"console.log(Object.getPrototypeOf(function* () {}).constructor('a', 'yield a * 2')(4).next().value)", "8"},
        {"class F extends Function {} var f = new F('return 3'); console.log(f(), f instanceof F, f instanceof Function)",
         "3 true true"},
        {"try { eval('var x = ;') } catch (e) { console.log(String(e)) }", "SyntaxError: expected expression, got ';'"},
        {"try { eval('}') } catch (e) { console.log(String(e)) }", "SyntaxError: expected expression, got '}'"},
        {"try { Function('a) {', '}') } catch (e) { console.log(String(e)) }",
         "SyntaxError: unexpected end of function parameter list"},
        {"function f(eval) { return eval('1') } console.log(f(function (s) { return s + '!' }))", "1!"},
    };
    for (const auto& c : cases) {
        auto result = run_script("p", c.script, input);
        ASSERT_TRUE(result) << c.script << ": " << result.error().error.message;
        EXPECT_EQ(log_text(*result), c.log) << c.script;
    }
}
