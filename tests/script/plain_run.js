// Runs in the engine's own shell (js102): each script of a list as a run of the script host would
// run it, but without the host's instrumentation: a fresh global, the input, the prelude, and the
// script in the host's wrapper. Prints, for each script in order, one line: the JSON string of
// the text its __finish returned, or of "uncaught: <error>" when the run failed outside it.
//
//     js102 plain_run.js <script_prelude.js> <runs.json>
// runs.json: {"input": "<the input's JSON text>", "scripts": ["...", ...]}

var [preludePath, runsPath] = scriptArgs;
var prelude = os.file.readFile(preludePath);
var runs = JSON.parse(os.file.readFile(runsPath));

var wrapperStart = "\nvar __error = null;\ntry {\n(function () {\n";
var wrapperEnd = "\n})();\n} catch (e) {\n" +
    "  __error = e && e.name !== undefined && e.message !== undefined ? e.name + \": \" + e.message : String(e);\n" +
    "}\n__finish(__error);";

var lines = [];
for (var script of runs.scripts) {
    var global = newGlobal();
    global.__input = runs.input;
    var result;
    try {
        global.evaluate(prelude);
        result = String(global.evaluate(wrapperStart + script + wrapperEnd));
    } catch (e) {
        result = "uncaught: " + String(e);
    }
    lines.push(JSON.stringify(result));
}
// Printed once all ran: promise jobs, which the host never runs, run only when this script ends.
print(lines.join("\n"));
