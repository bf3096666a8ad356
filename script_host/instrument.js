// The limit instrumenter of kelvanore-script-host. It runs in the host's tool global (which has
// Reflect.parse), never in a run's own global, and rewrites code so that the run enforces the
// loop and recursion limits and cannot catch the stack-size error:
//   - every loop gets a counter of its own instance: `{let H_cN=0; LOOP}`, and its body starts
//     with `if(++H_cN>1e6)H.L(1);`;
//   - every ordinary function body starts with `if(++H.d>512)H.L(2);try{` and ends with
//     `}finally{H.d--}` (after its directive prologue); generators and async functions, whose
//     bodies suspend, are not counted;
//   - every try statement saves the depth and restores it in its catch and finally blocks, and
//     every catch block first hands its exception to H.C, which ends the run on a stack overflow;
//   - code given to eval goes through the hook first: a direct call `eval(x)` becomes
//     `eval(H.V((x)))`, which instruments x and keeps the call direct (so the code still sees the
//     caller's scope), and every other read of the name eval becomes H.W, the instrumenting
//     global eval. Where the name eval may be bound or assigned by the code itself, nothing is
//     rewritten, and code that then reaches the engine's eval uninstrumented is refused by the
//     host.
// H is the run's hook, a lexical binding of the run's global that no property reaches. Code that
// names it (or the counters derived from its name), or that uses `with` (whose object could
// stand in for it), is refused, so instrumented code is the only code that can touch it. No line
// break is ever inserted, so the engine's line numbers stay those of the source as written.
//
// Called as (mode, hook, source, kind):
//   "script": source is a user's script, parsed as the body of the wrapper function it runs in,
//             so that a top-level return parses;
//   "eval": source is code given to eval; parsed as a script, or else as a method body (where
//           new.target and super may stand);
//   "function": source is the list of texts given to one of the function constructors (kind 0
//               Function, 1 generator, 2 async, 3 async generator); they are checked by that
//               constructor of the tool global, then joined the way the engine joins them.
// Answers the instrumented text, or {syntax: message} for code that does not parse, or
// {refused: message} for code that may not run.
(function () {
    "use strict";
    var constructors = [Function, Object.getPrototypeOf(function* () {}).constructor,
                        Object.getPrototypeOf(async function () {}).constructor,
                        Object.getPrototypeOf(async function* () {}).constructor];
    var prefixes = ["function", "function*", "async function", "async function*"];

    function parsed(text) {
        try {
            return {ast: Reflect.parse(text, {loc: true})};
        } catch (e) {
            if (e instanceof SyntaxError) return {syntax: e.message};
            throw e;
        }
    }

    return function (mode, hook, source, kind) {
        var head = "", tail = "", text, result;
        if (mode === "script") {
            head = "(function () {\n";
            tail = "\n})();";
            text = head + source + tail;
            result = parsed(text);
        } else if (mode === "eval") {
            text = source;
            result = parsed(text);
            if (result.syntax !== undefined) {
                var first = result.syntax;
                head = "({m(){\n";
                tail = "\n}})";
                text = head + source + tail;
                result = parsed(text);
                if (result.syntax !== undefined) result.syntax = first;
            }
        } else {
            try {
                constructors[kind].apply(null, source);
            } catch (e) {
                if (e instanceof SyntaxError) return {syntax: e.message};
                throw e;
            }
            var params = source.slice(0, source.length - 1).join(",");
            var body = source.length > 0 ? source[source.length - 1] : "";
            text = "({anonymous: " + prefixes[kind] + " (" + params + "\n) {\n" + body + "\n}}).anonymous";
            result = parsed(text);
        }
        if (result.syntax !== undefined) return result;
        return rewrite(result.ast, text, head, tail, hook);
    };

function rewrite(ast, text, head, tail, hook) {
    // Offsets of the line starts, with the engine's line terminators.
    var starts = [0];
    for (var i = 0; i < text.length; i++) {
        var c = text.charCodeAt(i);
        if (c === 10 || c === 0x2028 || c === 0x2029) {
            starts.push(i + 1);
        } else if (c === 13) {
            if (text.charCodeAt(i + 1) === 10) i++;
            starts.push(i + 1);
        }
    }
    function at(pos) { return starts[pos.line - 1] + pos.column; }
    function isSpace(ch) { return /\s/.test(ch); }

    // Edits: insertions (end === at) or replacements, each with an ordering key, so that at one
    // offset closing text of inner constructs comes before closing text of outer ones, opening
    // text of outer constructs before that of inner ones, and replacements after both.
    var edits = [];
    function open(pos, depth, s) { edits.push({at: pos, end: pos, text: s, key: 1e7 + depth}); }
    function close(pos, depth, s) { edits.push({at: pos, end: pos, text: s, key: 1e7 - depth}); }
    function replace(from, to, s) { edits.push({at: from, end: to, text: s, key: 3e7}); }

    var count = 0;
    function fresh(kind) { return hook + "_" + kind + (count++); }
    var enter = "if(++" + hook + ".d>512)" + hook + ".L(2);try{";
    var leave = "}finally{" + hook + ".d--}";

    function loop(node, wrapStart, depth) {
        var name = fresh("c");
        open(wrapStart, depth, "{let " + name + "=0;");
        close(at(node.loc.end), depth, "}");
        var check = "if(++" + name + ">1e6)" + hook + ".L(1);";
        var body = node.body;
        if (body.type === "BlockStatement") {
            open(at(body.loc.start) + 1, depth + 1, check);
        } else {
            open(at(body.loc.start), depth + 1, "{" + check);
            close(at(body.loc.end), depth + 1, "}");
        }
    }

    function counted(fn) {
        return !fn.generator && !fn.async && at(fn.loc.start) >= head.length;
    }

    function functionBody(fn, depth) {
        var body = fn.body;
        if (body.type === "BlockStatement") {
            var p = at(body.loc.start) + 1;
            for (var k = 0; k < body.body.length; k++) {
                var s = body.body[k];
                if (s.type !== "ExpressionStatement" || s.expression.type !== "Literal" ||
                    typeof s.expression.value !== "string") break;
                p = at(s.loc.end);
            }
            var end = at(body.loc.end) - 1;
            if (p === end) {
                open(p, depth + 1, enter + leave);
            } else {
                open(p, depth + 1, enter);
                close(end, depth + 1, leave);
            }
            return;
        }
        // An expression body: find "=>" before it, past white space and opening parentheses,
        // and as many closing parentheses after it; then it becomes a block that returns it.
        var b = at(body.loc.start);
        var e = at(body.loc.end);
        var q = b;
        var parens = 0;
        while (q > 0 && (isSpace(text[q - 1]) || text[q - 1] === "(")) {
            if (text[q - 1] === "(") parens++;
            q--;
        }
        var first = q;
        while (first < b && isSpace(text[first])) first++;
        var ok = q >= 2 && text[q - 2] === "=" && text[q - 1] === ">";
        var r = e;
        for (var n = 0; ok && n < parens; n++) {
            while (r < text.length && isSpace(text[r])) r++;
            if (text[r] !== ")") ok = false;
            else r++;
        }
        if (ok) {
            open(first, depth + 1, "{" + enter + "return ");
            close(r, depth + 1, leave + "}");
        } else {
            // A comment stands in the way: count the call around the value instead.
            open(b, depth + 1, hook + ".X(" + hook + ".E(),(");
            close(e, depth + 1, "))");
        }
    }

    function tryStatement(node, wrapStart, depth) {
        var saved = fresh("s");
        open(wrapStart, depth, "{let " + saved + "=" + hook + ".d;");
        close(at(node.loc.end), depth, "}");
        var restore = hook + ".d=" + saved + ";";
        var handler = node.handler;
        if (handler) {
            var body = at(handler.body.loc.start) + 1;
            var param = handler.param;
            if (param === null) {
                var name = fresh("e");
                var kw = text.lastIndexOf("catch", body - 1);
                replace(kw, kw + 5, "catch(" + name + ")");
                open(body, depth + 1, restore + hook + ".C(" + name + ");");
            } else if (param.type === "Identifier") {
                open(body, depth + 1, restore + hook + ".C(" + param.name + ");");
            } else {
                var bound = fresh("e");
                var from = at(param.loc.start);
                var to = at(param.loc.end);
                replace(from, to, bound);
                open(body, depth + 1, restore + hook + ".C(" + bound + ");let " + text.slice(from, to) + "=" + bound + ";");
            }
        }
        if (node.finalizer) open(at(node.finalizer.loc.start) + 1, depth + 1, restore);
    }

    var loops = {ForStatement: 1, ForInStatement: 1, ForOfStatement: 1, WhileStatement: 1, DoWhileStatement: 1};
    var functions = {FunctionDeclaration: 1, FunctionExpression: 1, ArrowFunctionExpression: 1};

    // Where a read of the name eval may be replaced by the hook's global eval (parent type and
    // key): places that only read the value. Names of members, properties, methods and labels
    // are not references at all. Any other place may bind or assign the name.
    var evalReads = {
        "CallExpression:arguments": 1, "NewExpression:arguments": 1, "OptionalCallExpression:arguments": 1,
        "NewExpression:callee": 1, "OptionalCallExpression:callee": 1, "TaggedTemplate:callee": 1,
        "SequenceExpression:expressions": 1, "VariableDeclarator:init": 1, "AssignmentExpression:right": 1,
        "ReturnStatement:argument": 1, "ArrayExpression:elements": 1, "ConditionalExpression:test": 1,
        "ConditionalExpression:consequent": 1, "ConditionalExpression:alternate": 1,
        "LogicalExpression:left": 1, "LogicalExpression:right": 1, "BinaryExpression:left": 1,
        "BinaryExpression:right": 1, "UnaryExpression:argument": 1, "MemberExpression:object": 1,
        "OptionalMemberExpression:object": 1, "SpreadExpression:expression": 1,
        "ExpressionStatement:expression": 1, "ArrowFunctionExpression:body": 1, "YieldExpression:argument": 1,
        "IfStatement:test": 1,
    };
    var evalNames = {"Property:key": 1, "ClassMethod:name": 1, "LabeledStatement:label": 1,
                     "BreakStatement:label": 1, "ContinueStatement:label": 1};
    var directEvals = [];
    var evalReadNodes = [];
    var evalBound = false;

    // An explicit stack instead of recursion: a deeply nested script cannot overflow the walk.
    var stack = [[ast, 0, -1, null, ""]];
    while (stack.length > 0) {
        var top = stack.pop();
        var node = top[0], depth = top[1], wrap = top[2], parent = top[3], parentKey = top[4];
        if (node === null || typeof node !== "object") continue;
        if (Array.isArray(node)) {
            for (var j = node.length - 1; j >= 0; j--) stack.push([node[j], depth, -1, parent, parentKey]);
            continue;
        }
        var childWrap = -1;
        var start = node.loc ? at(node.loc.start) : 0;
        if (node.type === "Identifier") {
            var name = node.name;
            if (name.slice(0, hook.length) === hook) return {refused: "the name " + name + " is reserved"};
            if (name === "eval" && start >= head.length) {
                var place = (parent ? parent.type : "") + ":" + parentKey;
                if (place === "CallExpression:callee") {
                    directEvals.push(parent);
                } else if (evalReads[place] === 1 || (place === "MemberExpression:property" && parent.computed)) {
                    evalReadNodes.push(node);
                } else if (evalNames[place] !== 1 && !(place === "MemberExpression:property" && !parent.computed)) {
                    evalBound = true;
                }
            }
        } else if (node.type === "WithStatement") {
            return {refused: "the with statement is not supported in scripts"};
        } else if (node.type === "LabeledStatement") {
            childWrap = wrap >= 0 ? wrap : start;
        } else if (loops[node.type] === 1 && start >= head.length) {
            loop(node, wrap >= 0 ? wrap : start, depth);
        } else if (node.type === "TryStatement" && start >= head.length) {
            tryStatement(node, wrap >= 0 ? wrap : start, depth);
        } else if (functions[node.type] === 1 && counted(node)) {
            functionBody(node, depth);
        }
        if (node.type === "CallExpression") node.depth = depth;
        var keys = Object.keys(node);
        for (var m = keys.length - 1; m >= 0; m--) {
            var key = keys[m];
            if (key === "loc" || key === "type" || key === "depth") continue;
            var child = node[key];
            if (child !== null && typeof child === "object") {
                var labelled = node.type === "LabeledStatement" && key === "body";
                stack.push([child, depth + 2, labelled ? childWrap : -1, node, key]);
            }
        }
    }

    if (!evalBound) {
        for (var v = 0; v < directEvals.length; v++) {
            var call = directEvals[v];
            var args = call.arguments;
            // A spread argument list is left alone: its code reaches the engine uninstrumented
            // and is refused there.
            if (args.length === 0 || args.some(function (a) { return a.type === "SpreadExpression"; })) continue;
            open(at(args[0].loc.start), call.depth + 1, hook + ".V((");
            close(at(args[0].loc.end), call.depth + 1, "))");
        }
        for (var r = 0; r < evalReadNodes.length; r++) {
            var read = evalReadNodes[r];
            replace(at(read.loc.start), at(read.loc.end), hook + ".W");
        }
    }

    edits.sort(function (x, y) { return x.at - y.at || x.key - y.key; });
    var out = [];
    var cursor = head.length;
    var stop = text.length - tail.length;
    for (var t = 0; t < edits.length; t++) {
        var ed = edits[t];
        if (ed.at < cursor || ed.at > stop) continue;
        out.push(text.slice(cursor, ed.at), ed.text);
        cursor = ed.end;
    }
    out.push(text.slice(cursor, stop));
    return out.join("");
}
})()
