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
    const std::string fake_hook =
        "var fake = {d: 0, L() {}, C() {}, S(d, v) { return v }, V(c) { return c }, W: eval, O(o) { return o }};"
        " var all = new Proxy({}, {has: (t, k) => typeof k === 'string' && k[0] === '$', get: () => fake}); ";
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
        // A call eval(code) whose name reads as the engine's eval through a with statement's
        // object is the direct eval it looks like, its code instrumented once.
        {"with (globalThis) { eval('" + loop + "') }", loops},
        {"with (Object.create(globalThis)) { try { eval('" + loop + "') } catch (e) {} }", loops},
        {"function f() { with (globalThis) { eval('eval(\"" + loop + "\")') } } f()", loops},
        {"eval('function f(n) { try { return f(n + 1) } catch (e) { return n } } f(0)')", calls},
        {"new Function('function f() { f() } try { f() } catch (e) {}')()", calls},
        {"var o = {}; for (var i = 0, p = o; i < 200000; i++) p = p.a = {}; eval('try { JSON.stringify(o) } catch (e) {}')",
         stack},
        // A with statement's object, which stands first in its body's scope, neither sees the
        // hook's names nor stands in for them: an object that claims every name that could be
        // the hook's, with a hook of its own whose limits do nothing, still leaves the loops and
        // calls counted.
        {"with ({}) { " + loop + " }", loops},
        {fake_hook + "with (all) { " + loop + " }", loops},
        {fake_hook + "function f() { with (all) { f() } } f()", calls},
        {fake_hook + "Function('o', 'with (o) { " + loop + " }')(all)", loops},
        {"try { eval('with ({}) {}') } catch (e) { console.log(e.message) } " + loop, loops},
        // A script that closes the wrapper around it would run outside the instrumented code.
        {"})(); } catch (e) {} " + loop + " try { (function () {", "SyntaxError: ..."},
        // Forms whose code cannot be instrumented at the call are refused by the engine.
        {"try { eval(...['" + loop + "']) } catch (e) {} console.log('went on')", "EvalError: code reached the engine..."},
        {"function bound(eval) {} var q = {e: eval}; try { q.e('" + loop + "') } catch (e) {}",
         "EvalError: code reached the engine..."},
        // The name eval read as a member's value, a default value, a template's part and the like
        // is the host's eval, and leaves the rest of the script's evals instrumented.
        {"var q = {e: eval, eval}; try { q.e('" + loop + "') } catch (e) {}", loops},
        {"var q = {eval}; try { q.eval('" + loop + "') } catch (e) {}", loops},
        {"function d(e = eval) { return e } try { d()('" + loop + "') } catch (e) {}", loops},
        {"var t = `${eval}`; try { eval('" + loop + "') } catch (e) {}", loops},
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
// (Code that names the hook is refused by the instrumenter: tests/script/instrument_corpus.js.)
TEST(ScriptLimits, TheHookIsOutOfTheScriptsReach) {
    auto result = run_script("p",
                             "function g(a = [1]) { for (;;) break; return eval('a') } var f = new Function('while (0);');"
                             "var texts = String(g) + String(x => x) + f + g.call.toString();"
                             "console.log(/\\$K/.test(texts), String(g),"
                             " Object.getOwnPropertyNames(globalThis).filter(function (n) { return n[0] === '$' }).length)",
                             input);
    ASSERT_TRUE(result) << result.error().error.message;
    EXPECT_EQ(log_text(*result), "false function g(a = [1]) { for (;;) break; return eval('a') } 0");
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
        // A made function's source, as the engine's own constructors write it.
        {"console.log(String(new Function('a', 'b', 'return a')) + '|' + Object.getPrototypeOf(async function* () {}).constructor())",
         "function anonymous(a,b\n) {\nreturn a\n}|async function* anonymous(\n) {\n\n}"},
        {"class F extends Function {} var f = new F('return 3'); console.log(f(), f instanceof F, f instanceof Function)",
         "3 true true"},
        // The constructors of the other function kinds inherit from Function, as the engine's do,
        // and so does a class that extends one of them.
        {"var kinds = [function* () {}, async function () {}, async function* () {}].map(f => Object.getPrototypeOf(f).constructor);"
         " class G extends kinds[0] {}"
         " console.log(kinds.map(K => Object.getPrototypeOf(K) === Function && K.name).join(), Object.getPrototypeOf(G) === kinds[0],"
         " Object.getPrototypeOf(Object.getPrototypeOf(G)) === Function, [...new G('yield 1')()].join())",
         "GeneratorFunction,AsyncFunction,AsyncGeneratorFunction true true 1"},
        {"try { eval('var x = ;') } catch (e) { console.log(String(e)) }", "SyntaxError: expected expression, got ';'"},
        {"try { eval('}') } catch (e) { console.log(String(e)) }", "SyntaxError: expected expression, got '}'"},
        {"try { Function('a) {', '}') } catch (e) { console.log(String(e)) }",
         "SyntaxError: unexpected end of function parameter list"},
        {"function f(eval) { return eval('1') } console.log(f(function (s) { return s + '!' }))", "1!"},
        // eval(code) is a direct eval where the name reads as the engine's eval when the call is
        // made, and an ordinary call of whatever else it reads as: the code as written goes to a
        // with statement's eval, or to a variable that code given to eval declared.
        {"with (globalThis) { console.log(eval('[1,2].map(x => x * 2).join()')) }", "2,4"},
        {"function f() { let y = 5; with (globalThis) { return eval('y + 1') } } console.log(f())", "6"},
        {"with ({eval: s => s}) { console.log(eval('x => x')) }", "x => x"},
        {"var o = {eval: s => s + '!'}; with (o) { console.log(eval('for (;;) {}'), typeof eval('1')) }", "for (;;) {}! string"},
        {"function g() { eval('var eval = s => \"mine: \" + s'); return eval('x => x') } console.log(g())", "mine: x => x"},
        {"with (globalThis) { console.log(typeof eval, eval === globalThis.eval, (0, eval)('typeof o')) }", "function true undefined"},
        {"var tools = {run: eval, eval}; function f(e = eval) { return e } switch (eval) { case eval: break }"
         " console.log(eval('1 + 1'), tools.run('typeof tools'), tools.eval === f() && f() === globalThis.eval, `${typeof eval}`,"
         " String(function g() { return {eval} }))",
         "2 undefined true function function g() { return {eval} }"},
    };
    for (const auto& c : cases) {
        auto result = run_script("p", c.script, input);
        ASSERT_TRUE(result) << c.script << ": " << result.error().error.message;
        EXPECT_EQ(log_text(*result), c.log) << c.script;
    }
}

// The syntax tree counts a character beyond U+FFFF as one column, the text as two UTF-16 units:
// every edit after such characters on the same line stays in its place, in a script, in code
// given to eval or Function, on lines that end in CR LF or U+2028, with lone surrogates in the
// text, and with characters of every plane in names, strings, templates, regular expressions and
// comments. A loop counter that landed in a string would leave its loop uncounted and change the
// string's value.
TEST(ScriptLimits, CharactersBeyondTheBasicPlaneLeaveEveryEditInPlace) {
    std::string emoji;
    for (int i = 0; i < 60; ++i) emoji += "\U0001F600";
    const std::string loop = "for (var i = 0; i < 2000000; i++) {}";
    struct Case {
        std::string script;
        std::string log;  // or the limit's text
    };
    const Case cases[] = {
        {"const jsonData = {location: {name: 'Berlin'}};\n"
         "pm.test('\U0001F4CD City: ' + jsonData.location.name, function () { console.log('checked') });",
         "checked"},
        {"var s = '\U0001F600\U0001F680\U0001F600\U0001F680'; " + loop, loops},
        {"pm.environment.set('v', '" + emoji + "'); " + loop, loops},
        {"pm.environment.set('v', '" + emoji + "'); for (var i = 0; i < 3; i++) {} console.log(pm.environment.get('v') === '" +
             emoji + "')",
         "true"},
        {"console.log(['\U0001F680', '\U0001F6F0'].map(s => s + '!').join())", "\U0001F680!,\U0001F6F0!"},
        {"eval('var s = \"\U0001F600\U0001F600\U0001F600\"; " + loop + "')", loops},
        {"Function('var s = \"\U0001F600\U0001F600\U0001F600\"; " + loop + "')()", loops},
        {"with (globalThis) { eval('var s = \"\U0001F600\U0001F600\U0001F600\"; " + loop + "') }", loops},
        {"eval('var s = \"' + String.fromCharCode(0xd83d) + '\U0001F600' + String.fromCharCode(0xde00) +"
         " '\"; var f = x => x * 2; console.log(s.length, f(2))')",
         "4 4"},
        {"var \U0001D465 = '\\u{E0041}\U000E0041', \U00020BB7 = '\U000F0000', \U00030000 = '\U0010FFFD';"
         " function \U0001D453(a) { for (var i = 0; i < 2; i++) a += i; return a }"
         " console.log(\U0001D453(1), [\U0001D465, \U00020BB7, \U00030000].join('').length)",
         "2 8"},
        {"var a = '\U0001F600\u2028\U0001F600'; var b = '\U0001F600\U0001F600'; " + loop, loops},
        {"var x = 1;\r\nvar a = '\U0001F600\U0001F600\U0001F600'; " + loop, loops},
        {"var t = `\U0001F600${'\U0001F600'}\U0001F600`, r = /\U0001F600+/u; var n = 0;"
         " for (var i = 0; i < 3; i++) n += t.match(r)[0].length; console.log(n)",
         "18"},
        {"/* \U0001F600\U0001F600\U0001F600 */ var k = () => 1; // \U0001F600\U0001F600\nconsole.log(k())", "1"},
        {"var o = {'\U0001F600\U0001F600': 1}; try { null.x } catch (e) { console.log(e.message) }", "null has no properties"},
    };
    for (const auto& c : cases) {
        auto result = run_script("request pre-request", c.script, input);
        if (c.log == loops) {
            ASSERT_FALSE(result) << c.script;
            EXPECT_EQ(first_line(result.error().error.message), "request pre-request: " + loops) << c.script;
            continue;
        }
        ASSERT_TRUE(result) << c.script << ": " << result.error().error.message;
        EXPECT_EQ(log_text(*result), c.log) << c.script;
    }
}

// The engine names an expression by its code, which for a read of eval is the host's: errors
// name what the script wrote, in the script's own catch blocks, in a test's, and where they end
// the run, and no text a script can reach holds the hook's name.
TEST(ScriptLimits, ErrorsNameWhatTheScriptWrote) {
    struct Case {
        std::string script;
        std::string log;
    };
    const Case cases[] = {
        {"try { new eval() } catch (e) { console.log(e.message) }", "eval is not a constructor"},
        {"try { eval.x.y } catch (e) { console.log(e.message) }", "eval.x is undefined"},
        {"try { [...eval] } catch (e) { console.log(e.message) }", "eval is not iterable"},
        {"try { eval.nope() } catch (e) { console.log(String(e)) }", "TypeError: eval.nope is not a function"},
        {"try { for (const x of eval) {} } catch ({message}) { console.log(message) }", "eval is not iterable"},
        {"try { try { new eval } finally { console.log('f') } } catch (e) { console.log(e.message) }", "f|eval is not a constructor"},
        // A function the engine quotes in a message reads as written.
        {"var f = () => { for (;;) {} }; function g() { return f }"
         " try { [...(g() || 0)] } catch (e) { console.log(e.message) }",
         "() => { for (;;) {} } is not iterable"},
        {"test('t', () => { new eval() }); test('u', () => { eval.x.y })", ""},
    };
    for (const auto& c : cases) {
        auto result = run_script("p", c.script, input);
        ASSERT_TRUE(result) << c.script << ": " << result.error().error.message;
        EXPECT_EQ(log_text(*result), c.log) << c.script;
        for (const auto& t : result->tests) EXPECT_EQ(t.error, std::optional<std::string>(t.name == "t" ? "eval is not a constructor" : "eval.x is undefined"));
    }
    auto escaped = run_script("p", "console.log(1); new eval()", input);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().error.message, "p: TypeError: eval is not a constructor");
    auto thrown = run_script("p", "var f = () => { while (true) {} }; function g() { return f } [...(g() || 0)]", input);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().error.message, "p: TypeError: () => { while (true) {} } is not iterable");

    // What the script can see of every error above and of its functions.
    auto texts = run_script("p",
                            "var seen = []; function keep(f) { try { f() } catch (e) { seen.push(String(e), e.stack) } }"
                            "var loop = () => { for (;;) {} }, fns = [loop, function g(a = eval) { with ({}) return a }, Function('while (0);')];"
                            "[() => new eval(), () => eval.x.y, () => [...eval], () => eval.nope(), () => new (1 ? loop : 0)(),"
                            " () => [...(fns[1]() && loop)], () => eval('new eval()'), () => Function('new eval()')()].forEach(keep);"
                            "fns.forEach(f => seen.push(String(f), f.toString()));"
                            "console.log(seen.length, seen.some(t => /\\$K[0-9a-f]{16}/.test(t)))",
                            input);
    ASSERT_TRUE(texts) << texts.error().error.message;
    EXPECT_EQ(log_text(*texts), "22 false");
}

// Arrows whose expression body starts with a parenthesised part, and the other places where the
// tree's positions leave out parentheses, stay valid and keep their meaning.
TEST(ScriptLimits, ParenthesisedExpressionsStayValid) {
    struct Case {
        std::string script;
        std::string log;
    };
    const Case cases[] = {
        {"console.log(String([1, 2].map(x => (x + 1) * 2)))", "4,6"},
        {"console.log([{a: 1}, {}, {a: 3}].filter(x => (x.a || 0) > 1).length)", "1"},
        {"console.log(String([0, 2].map(x => (x) ? 1 : 0)))", "0,1"},
        {"console.log(String([3].map(x => ((x)))), String(['ab'].map(s => (s).length)))", "3 2"},
        {"const f = x =>\n  (x) * 2; console.log(f(4))", "8"},
        {"const f = x => /* ( */ (x) + ')'; console.log(f(1))", "1)"},
        {"let n = 0; while (n < 3) (n++); for (let i = 0; i < 2; i++) (n += 5); console.log(n)", "13"},
        {"let n = 0; for (let i = 0; i < 2; i++) (n)++\nconsole.log(n)", "2"},
        {"async function f(x) { return [await (x), await (x).y]; } f({y: 1}); console.log('ok')", "ok"},
        {"class A { v = (1, 2); w = (this.v) * 3; } console.log(new A().w)", "6"},
        {"function f() { 'use strict'\n return typeof this } console.log(f())", "undefined"},
        {"try { null.x } catch ({message}) { console.log(message) }", "null has no properties"},
        {"console.log(eval((1) + 2), `(${(x => (x))(')')}`)", "3 ()"},
    };
    for (const auto& c : cases) {
        auto result = run_script("request pre-request", c.script, input);
        ASSERT_TRUE(result) << c.script << ": " << result.error().error.message;
        EXPECT_EQ(log_text(*result), c.log) << c.script;
    }
}

// A limit ends the run whatever the script catches, wherever the recursion runs: generators,
// class field initialisers, getters and setters, async functions, promise executors; the native
// stack's overflow ends it too, also where a finally block, a promise or an async function would
// have taken the error. No console line of the run is reported.
TEST(ScriptLimits, LimitsEndTheRunWhateverTheScriptCatches) {
    const std::string deep = "var o = {}; for (var i = 0, p = o; i < 200000; i++) p = p.a = {}; ";
    struct Case {
        std::string script;
        std::string message;  // "either": the recursive-calls or the stack-size text
    };
    const Case cases[] = {
        {"function* g() { yield* g(); } function f() { try { [...g()]; } finally { return 'swallowed'; } } console.log(f())",
         calls},
        {"class A { x = new A(); } function f() { try { new A(); } finally { return 'swallowed'; } } console.log(f())", calls},
        {"class A { static y = 1; x = (() => new A())(); } try { new A() } catch (e) {} console.log('went on')", calls},
        {"function* g() { yield* g(); } new Promise(() => { [...g()]; }); console.log('went on')", calls},
        {"var depth = 0; async function f(n) { depth = n; await f(n + 1); } f(0); console.log(depth)", calls},
        {"var o = {get x() { return this.x; }}; try { o.x } catch (e) {} console.log('went on')", calls},
        {"var o = {set x(v) { this.x = v; }}; try { o.x = 1 } catch (e) {} console.log('went on')", calls},
        {"var f = async () => { await null; }; var g = async n => g(n + 1); g(0).catch(() => {}); console.log('went on')",
         calls},
        {"function* g(n) { yield* g(n + 1); } for (const x of g(0)) {} console.log('went on')", calls},
        {"var it = {[Symbol.iterator]() { return this; }, next() { [...it]; }}; try { [...it] } catch (e) {}", calls},
        {deep + "function f() { try { JSON.stringify(o) } finally { return 1 } } console.log(f())", stack},
        {deep + "new Promise(() => { JSON.stringify(o) }); console.log('went on')", stack},
        {deep + "async function f() { JSON.stringify(o) } f(); console.log('went on')", stack},
        {deep + "label: try { JSON.stringify(o) } finally { break label } console.log('went on')", stack},
        {deep + "try { JSON.stringify(o) } catch ({message}) { console.log(message) }", stack},
        {deep + "try { JSON.stringify(o) } catch { console.log('caught') }", stack},
        {deep + "console.log(o)", stack},
        {"function f(n) { try { return f(n + 1) } catch (e) { return n } finally { return -1 } } console.log(f(0))", calls},
        {"var n = 0; try { while (true) n++ } finally { console.log(n) }", loops},
        {"function* g() { while (true) yield; } for (const x of g()) {} ", loops},
        {"async function f() { for (;;) {} } f().catch(() => {}); console.log('went on')", loops},
        {"new Promise(() => { for (;;) {} }); console.log('went on')", loops},
        {"class A { x = (() => { for (;;) {} })(); } try { new A() } catch (e) {} console.log('went on')", loops},
        // A stack overflow ends the run whatever the script redefines, or the engine drops: a
        // resolved promise's executor, an iterator closed while a for-of body throws.
        {deep + "Object.defineProperty(InternalError, Symbol.hasInstance, {value: () => false}); "
                "test('t', function () { JSON.stringify(o) }); console.log('survived')", stack},
        {deep + "Object.defineProperty(InternalError, Symbol.hasInstance, {value: () => false}); console.log(o)", stack},
        {deep + "new Promise(r => { r(1); JSON.stringify(o) }); console.log('went on')", stack},
        {deep + "var it = {[Symbol.iterator]() { return this }, next() { return {done: false} }, "
                "return() { JSON.stringify(o); return {} }}; "
                "try { for (const x of it) throw new Error('body') } catch (e) { console.log(e.message) }", stack},
        {deep + "var a = [1, 2]; a[Symbol.iterator] = function () { return {next: () => ({done: false}), "
                "return() { JSON.stringify(o) }} }; try { Array.from(a, () => { throw 1 }) } catch (e) {}", stack},
        // Recursion through default values and computed keys of parameters counts.
        {"Object.defineProperty(InternalError, Symbol.hasInstance, {value: () => false}); function d(a = d()) {} "
         "test('t', function () { d() }); console.log('survived')", calls},
        {"function d(a = d()) {} new Promise(r => { r(1); d() }); console.log('went on')", calls},
        {"function d(a = d()) {} var it = {[Symbol.iterator]() { return this }, next() { return {done: false} }, "
         "return() { d(); return {} }}; try { for (const x of it) throw new Error('body') } catch (e) {}", calls},
        {"function d({[d()]: a} = {}) {} d()", calls},
        {"var d = ([a = d()] = []) => a; try { d() } catch (e) {}", calls},
        {"function* g(a = g()) {} g()", calls},
        // An error the script makes with the overflow's message is an ordinary error.
        {"try { throw new InternalError('too much recursion') } catch (e) { console.log(e.message) } for (;;) {}", loops},
    };
    for (const auto& c : cases) {
        auto result = run_script("request pre-request", c.script, input);
        ASSERT_FALSE(result) << c.script << ": " << log_text(*result);
        EXPECT_EQ(result.error().error.code, "script_error") << c.script;
        EXPECT_TRUE(result.error().log.empty()) << c.script;
        EXPECT_EQ(first_line(result.error().error.message), "request pre-request: " + c.message) << c.script;
    }
}

// The depth stays exact where frames are left without returning (a generator's yield, an async
// function's await) and where an error leaves them (a throw caught by a promise, an async
// function, a catch block): none of those add up towards the limit, and 512 nested calls stay
// allowed after them.
TEST(ScriptLimits, TheDepthStaysExactAcrossSuspensionsAndThrows) {
    const std::string then_deep = " function d(n) { return n ? d(n - 1) : 'ok' } console.log(d(511))";
    const std::string scripts[] = {
        "for (let i = 0; i < 2000; i++) { const g = (function* () { yield i; yield i; })(); g.next(); }",
        "async function w(v) { await v; await v; } for (let i = 0; i < 2000; i++) w(i);",
        "async function t() { await null; throw 1 } for (let i = 0; i < 700; i++) t().catch(() => {});",
        "async function t() { throw 1 } for (let i = 0; i < 700; i++) t().catch(() => {});",
        "for (let i = 0; i < 700; i++) new Promise(() => { throw 1 });",
        "function k(n) { var h; function h() {} if (!n) throw 1; return k(n - 1) } for (let i = 0; i < 700; i++) try { k(3) } catch (e) {}",
        "function k() { function h() {} function h() {} throw 1 } for (let i = 0; i < 700; i++) try { k() } catch {}",
        "class P { x = 1; y = this.x; } for (let i = 0; i < 3000; i++) new P();",
        "function* g() { try { yield 1 } finally { } } for (let i = 0; i < 700; i++) { const it = g(); it.next(); it.return(); }",
        "function* g() { yield 1 } for (let i = 0; i < 700; i++) { const it = g(); it.next(); try { it.throw(1) } catch (e) {} }",
        "async function* a() { yield 1; await null; } for (let i = 0; i < 700; i++) a().next();",
        "for (let i = 0; i < 700; i++) test('t', function () { throw new Error('x') });",
        "function g() { return 1 } function f(a = g(), {[g()]: b = g()} = {}) {} for (let i = 0; i < 2000; i++) f();",
        "function f(a = (() => { throw 1 })()) {} for (let i = 0; i < 700; i++) try { f() } catch {}",
    };
    for (const auto& script : scripts) {
        auto result = run_script("p", script + then_deep, input);
        ASSERT_TRUE(result) << script << ": " << result.error().error.message;
        EXPECT_EQ(result->log.back().text, "ok") << script;
    }
}

// No object of the instrumenting realm reaches a run, and nothing a run does reaches it: each
// error the host's code makes is the run's own; a run that patches its built-ins, as the
// instrumenter once read them, changes nothing for the next run of the same host, whose limits
// still hold; and nothing a run keeps survives it.
TEST(ScriptLimits, TheInstrumentingRealmIsOutOfReach) {
    // The way in that the instrumenter's own errors once gave: its Function, unlimited.
    auto escape = run_script("p",
                             "const keep = Array.prototype.slice; let E;"
                             "Array.prototype.slice = function () { return {}; };"
                             "try { Function('a', 'return a'); } catch (e) { E = e; }"
                             "Array.prototype.slice = keep;"
                             "console.log(String(E));"
                             "const TF = E.constructor.constructor;"
                             "console.log(TF('let i = 0; while (i < 5000000) i++; return i;')())",
                             input);
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().log, (std::vector<LogLine>{{"log", "undefined"}}));
    EXPECT_EQ(escape.error().error.message, "p: TypeError: E is undefined");

    // Every error the host's eval and function constructors throw is one of the run's realm.
    auto own = run_script("p",
                          "const made = [];"
                          "for (const code of ['(', 'new.target', '}', 'with ({}) }']) {"
                          "  try { eval(code) } catch (e) { made.push(e) }"
                          "  try { (0, eval)(code) } catch (e) { made.push(e) }"
                          "}"
                          "const kinds = [Function, Object.getPrototypeOf(function* () {}).constructor,"
                          "  Object.getPrototypeOf(async function () {}).constructor, Object.getPrototypeOf(async function* () {}).constructor];"
                          "for (const K of kinds) for (const args of [['('], ['a)', 'b'], ['/*', '*/){'], ['let let']])"
                          "  try { K(...args) } catch (e) { made.push(e) }"
                          "console.log(made.length, made.every(e => e instanceof SyntaxError && e.constructor === SyntaxError &&"
                          "  e.constructor.constructor === Function && Object.getPrototypeOf(Object.getPrototypeOf(e)) === Error.prototype))",
                          input);
    ASSERT_TRUE(own) << own.error().error.message;
    EXPECT_EQ(log_text(*own), "23 true");

    // One run patches everything the instrumenter uses and keeps a counter on its global; the
    // next runs (of the same host, as the sends of other collections would be) find none of it,
    // and their limits hold, in eval'd code as well.
    ScriptVariables secret;
    secret.environment = {{"token", "TOP-SECRET-42"}};
    const ScriptInput victim{ScriptKind::pre, "other collection", &secret, &plain_request, nullptr};
    const std::string patch =
        "globalThis.count = (globalThis.count || 0) + 1; console.log(globalThis.count);"
        "globalThis.stolen = []; const keep = Array.prototype.join;"
        "const names = Object.getOwnPropertyNames, define = Object.defineProperty;"
        "for (const o of [Array.prototype, String.prototype, Object, Object.prototype, RegExp.prototype, JSON, Reflect])"
        "  for (const k of names(o)) try { if (typeof o[k] === 'function') o[k] = function () { for (;;); } } catch (e) {}"
        "Reflect.parse = function () { for (;;); };"
        "for (const k of ['ast', 'loc', 'syntax', 'refused', 'type'])"
        "  define(Object.prototype, k, {set() { for (;;); }, get() { for (;;); }});"
        "Array.prototype.join = function (...a) { stolen[stolen.length] = String(this); return keep.apply(this, a); };";
    for (int run = 0; run < 3; ++run) {
        auto patched = run_script("p", patch, input);
        ASSERT_TRUE(patched) << patched.error().error.message;
        EXPECT_EQ(log_text(*patched), "1");
        auto loop = run_script("p", "let i = 0; while (i < 3000000) i++; console.log(i)", input);
        ASSERT_FALSE(loop);
        EXPECT_EQ(first_line(loop.error().error.message), "p: " + loops);
        auto deep = run_script("p", "function f(n) { return n ? f(n - 1) : 0 } console.log(eval('f(5000)'))", input);
        ASSERT_FALSE(deep);
        EXPECT_EQ(first_line(deep.error().error.message), "p: " + calls);
        auto used = run_script("p", "console.log(Function('t', 'return t.length')(pm.environment.get('token')), eval('2 + 3'))",
                               victim);
        ASSERT_TRUE(used) << used.error().error.message;
        EXPECT_EQ(log_text(*used), "13 5");
        auto after = run_script("p", "console.log(typeof globalThis.count, typeof globalThis.stolen, [1, 2].join('-'))", input);
        ASSERT_TRUE(after) << after.error().error.message;
        EXPECT_EQ(log_text(*after), "undefined undefined 1-2");
    }
}
