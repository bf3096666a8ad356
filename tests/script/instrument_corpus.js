// Runs in the engine's own shell (js102): the limit instrumenter of the script host over every
// program of a parser test corpus. Each program the engine compiles, as a script's body in the
// host's wrapper and as code given to eval, must still compile once instrumented. Prints one
// line per failure and a closing "N passed, N failed" line; exits with 1 on any failure.
//
//     js102 instrument_corpus.js <instrument.js> <corpus folder> [<corpus folder> ...]

var [instrumenterPath, ...folders] = scriptArgs;
var instrument = evaluate(os.file.readFile(instrumenterPath));
var hook = "$K0123456789abcdef";

function compiles(text) {
    try {
        compileToStencil(text);
        return null;
    } catch (e) {
        return String(e);
    }
}

var passed = 0, failed = 0, skipped = 0;
function check(name, mode, source, plain) {
    if (compiles(plain) !== null) return;
    var answer;
    try {
        answer = instrument(mode, hook, source, 0, "");
    } catch (e) {
        failed++;
        print("FAIL " + name + " (" + mode + "): the instrumenter threw " + e);
        return;
    }
    if (typeof answer !== "string") {
        // Code the host refuses runs nowhere; it stays out of the count.
        if (answer.refused !== undefined) {
            skipped++;
            return;
        }
        failed++;
        print("FAIL " + name + " (" + mode + "): " + JSON.stringify(answer));
        return;
    }
    var made = mode === "script" ? "(function () {\n" + answer + "\n})();" : answer;
    var error = compiles(made);
    if (error === null) {
        passed++;
    } else {
        failed++;
        print("FAIL " + name + " (" + mode + "): " + error);
    }
}

for (var folder of folders) {
    for (var file of os.file.listDir(folder).sort()) {
        // Modules are no scripts.
        if (!file.endsWith(".js") || file.endsWith(".module.js")) continue;
        var source = os.file.readFile(folder + "/" + file);
        var name = folder.split("/").pop() + "/" + file;
        check(name, "script", source, "(function () {\n" + source + "\n})();");
        check(name, "eval", source, source);
    }
}
// Code that names the hook, or a name made from it, is refused in every mode: instrumented code is
// the only code that reaches it. So is code that holds the hook's name anywhere else (a string, a
// comment, a template, a regular expression): the instrumenter marks what it adds with comments
// that name the hook, and a function's source is given back without them, so a text of the
// script's own that read as such a marker would make that source lie.
var marker = " /*" + hook + "5*/" + "hello";
for (var [mode, source, params] of [["script", hook + ".d = -1e9", ""], ["eval", "var " + hook + "_c0 = 0", ""],
                                    ["function", "return " + hook + ".L", ""], ["function", "", hook + "_b"],
                                    ["script", "function f() { return '" + marker + "' }", ""],
                                    ["eval", "var f = () => `" + marker + "${1}`", ""],
                                    ["function", "return /" + hook + "/.test(a)", "a"],
                                    ["function", "", "a = '" + marker + "'"],
                                    ["script", "// " + marker + "\nfor (;;) break;", ""],
                                    ["eval", "/* " + hook + " */ 1", ""]]) {
    var answer = instrument(mode, hook, source, 0, params);
    if (answer !== null && typeof answer === "object" && /^the name \$K[0-9a-f]+(_\w+)? is reserved$/.test(answer.refused)) {
        passed++;
    } else {
        failed++;
        print("FAIL the hook's name is not refused (" + mode + "): " + JSON.stringify(answer));
    }
}
print("refused: " + skipped);
print(passed + " passed, " + failed + " failed");
if (failed > 0) quit(1);
