// The limit instrumenter of kelvanore-script-host. It runs in the host's tool global, a realm of
// its own that no run ever reaches: the host hands it texts and takes texts back, and nothing
// else crosses. It rewrites code so that the run enforces the loop and recursion limits and
// cannot catch the stack-size error:
//   - every loop gets a counter of its own instance: `{let H_cN=0; LOOP}`, and its body starts
//     with `if(++H_cN>1e6)H.L(1);`;
//   - every ordinary or async function body (arrows included; an expression body becomes a block
//     that returns it) starts with `let H_b=H.d;if(++H.d>512)H.L(2);try{` and ends with
//     `}finally{H.d=H_b}` (after its directive prologue); an async function gives its depth back
//     at each await, `await H.S(H_b,(x))`, since its frame is left there;
//   - a parameter's default value or computed key, which runs before the body, counts as one call
//     deeper while it runs: `(++H.d>512&&H.L(2),H.S(H.d-1,(x)))`;
//   - a class field's initializer, which runs as a function of its own, is counted the same way
//     inside an arrow called at once (an anonymous function or class keeps its own name, and
//     runs nothing when it is made);
//   - generator bodies are counted by the host at each resumption (their next, return and throw);
//   - every catch block first hands its exception to H.C, which ends the run on a stack overflow;
//     an exception on its way through a finally block is handed to H.C first as well;
//   - code given to eval goes through the hook first: a direct call `eval(x)` becomes
//     `eval(H.V(eval,(x)))`, which instruments x when the name eval reads as the engine's eval
//     there, and keeps the call direct (so the code still sees the caller's scope); where the name
//     reads as another function (a with statement's object, or a variable that code given to
//     eval declared), that function is given x as written. Every other read of the name eval
//     becomes H.W, the instrumenting global eval. Where the name eval may be bound or assigned by
//     the code itself, nothing is rewritten, and code that then reaches the engine's eval
//     uninstrumented is refused by the host.
//   - the object of a with statement, which could otherwise stand in for the hook inside its
//     body, becomes `H.O((x))`: the object behind a proxy that has none of the hook's names (and
//     whose eval, where it is the run's global eval, reads as the engine's, as it would without
//     the limits).
// H is the run's hook, a lexical binding of the run's global that no property reaches. Code that
// names it (or the names derived from it), or holds its name anywhere in its text, is refused, so
// instrumented code is the only code that can touch it. No line break is ever inserted, so the
// engine's line numbers stay those of the source as written; each added piece follows a comment
// that names the hook, so that a function's source as written can be given back (see edited).
//
// The tree's columns count code points and the text's offsets count UTF-16 units; every place
// the tree names is turned into an offset of the text by `at`, which counts the two apart.
//
// The engine's syntax tree gives no position to the parentheses around an expression, so the
// text is first read as tokens far enough to tell code from strings, templates, regular
// expressions and comments, and each parenthesis is matched with its partner; every insertion
// next to an expression is placed by those.
//
// Called as (mode, hook, source, kind, params), all texts but kind:
//   "script": source is a user's script, parsed as the body of the wrapper function it runs in,
//             so that a top-level return parses;
//   "eval": source is code given to eval; parsed as a script, or else as a method body (where
//           new.target and super may stand);
//   "function": source is the body and params the joined parameter texts given to one of the
//               function constructors (kind 0 Function, 1 generator, 2 async, 3 async
//               generator); they are checked by that constructor of this global.
// Answers the instrumented text, or {syntax: message} for code that does not parse, or
// {refused: message} for code that may not run.
(function () {
    "use strict";
    var parse = Reflect.parse;
    var constructors = [Function, Object.getPrototypeOf(function* () {}).constructor,
                        Object.getPrototypeOf(async function () {}).constructor,
                        Object.getPrototypeOf(async function* () {}).constructor];
    var prefixes = ["function", "function*", "async function", "async function*"];

    function parsed(text) {
        try {
            return {ast: parse(text, {loc: true})};
        } catch (e) {
            if (e instanceof SyntaxError) return {syntax: e.message};
            throw e;
        }
    }

    // Code whose text holds the hook's name anywhere (a string, a comment, a regular expression
    // included) is refused as code that names it: the pieces added to instrumented code are
    // marked by comments that name the hook (see edited), and no text of a script
    // may read as one of them.
    function naming(hook, text) {
        var at = text.indexOf(hook);
        if (at < 0) return null;
        var end = at + hook.length;
        while (end < text.length && /[\w$]/.test(text[end])) end++;
        return {refused: "the name " + text.slice(at, end) + " is reserved"};
    }

    // For the walk (collect): loops, counted functions, and the keys of a node that hold no syntax.
    var loopTypes = {ForStatement: 1, ForInStatement: 1, ForOfStatement: 1, WhileStatement: 1, DoWhileStatement: 1};
    var functionTypes = {FunctionDeclaration: 1, FunctionExpression: 1, ArrowFunctionExpression: 1};
    var skippedKeys = {loc: 1, type: 1, depth: 1, wrap: 1, tops: 1, inner: 1, vars: 1, returns: 1, evals: 1, inExpression: 1};
    // Places (parent type:key) where a read of eval may become the hook's global eval: they only
    // read it. Names of members, properties, methods and labels are none; elsewhere it may be bound.
    var evalReadPlaces = {
        "CallExpression:arguments": 1, "NewExpression:arguments": 1, "OptionalCallExpression:arguments": 1,
        "NewExpression:callee": 1, "OptionalCallExpression:callee": 1, "TaggedTemplate:callee": 1,
        "SequenceExpression:expressions": 1, "VariableDeclarator:init": 1, "AssignmentExpression:right": 1,
        "ReturnStatement:argument": 1, "ArrayExpression:elements": 1, "ConditionalExpression:test": 1,
        "ConditionalExpression:consequent": 1, "ConditionalExpression:alternate": 1, "LogicalExpression:left": 1,
        "LogicalExpression:right": 1, "BinaryExpression:left": 1, "BinaryExpression:right": 1,
        "UnaryExpression:argument": 1, "MemberExpression:object": 1, "OptionalMemberExpression:object": 1,
        "SpreadExpression:expression": 1, "ExpressionStatement:expression": 1, "ArrowFunctionExpression:body": 1,
        "YieldExpression:argument": 1, "IfStatement:test": 1, "TemplateLiteral:elements": 1,
        "ThrowStatement:argument": 1, "SwitchStatement:discriminant": 1, "SwitchCase:test": 1,
        "WhileStatement:test": 1, "DoWhileStatement:test": 1, "ForStatement:test": 1, "ForInStatement:right": 1,
        "ForOfStatement:right": 1, "ComputedName:name": 1, "FunctionDeclaration:defaults": 1,
        "FunctionExpression:defaults": 1, "ArrowFunctionExpression:defaults": 1,
    };
    var evalNamePlaces = {"Property:key": 1, "ClassMethod:name": 1, "LabeledStatement:label": 1,
                          "BreakStatement:label": 1, "ContinueStatement:label": 1};
    // Initializers that run nothing that could recurse: not counted as a call (editParameters).
    var inertTypes = {Literal: 1, Identifier: 1, ThisExpression: 1, FunctionExpression: 1, ArrowFunctionExpression: 1};

    return function (mode, hook, source, kind, params) {
        var head = "", tail = "", text, result;
        var named = naming(hook, source) || (mode === "function" ? naming(hook, params) : null);
        if (named !== null) return named;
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
                constructors[kind](params, source);
            } catch (e) {
                if (e instanceof SyntaxError) return {syntax: e.message};
                throw e;
            }
            // Named by the property, so that the name binds nothing inside; the empty piece that
            // gives back "anonymous" makes its source read as the engine's constructors write it,
            // "function anonymous(a\n) {\n...\n}".
            text = "({anonymous: " + prefixes[kind] + "  /*" + hook + "0:anonymous*/(" + params + "\n) {\n" + source + "\n}}).anonymous";
            result = parsed(text);
        }
        if (result.syntax !== undefined) return result;
        return rewrite(result.ast, text, head, tail, hook);
    };

function isSpace(c) {
    if (c === 32 || (c >= 9 && c <= 13)) return true;
    if (c < 128) return false;
    return c === 0xa0 || c === 0x2028 || c === 0x2029 || c === 0xfeff || /\s/.test(String.fromCharCode(c));
}

function isLineEnd(c) { return c === 10 || c === 13 || c === 0x2028 || c === 0x2029; }

// The text with every character of a literal (strings, template text, regular expressions)
// replaced by an underscore and every comment by spaces, so that what remains of punctuation is
// code. `regexes` maps the start of each regular expression literal to its end; the syntax tree
// knows them, which settles whether a slash starts one.
function codeOnly(text, regexes) {
    var n = text.length;
    var out = [];
    var from = 0;
    var i = 0;
    // One entry per template substitution being read: the braces open inside it.
    var braces = [];
    // Whether the current line has had code (for `-->`, a comment only at the start of a line).
    var lineHasCode = false;
    function blank(a, b, filler) {
        out.push(text.slice(from, a), (filler || " ").repeat(b - a));
        from = b;
    }
    function lineEnd(j) {
        while (j < n && !isLineEnd(text.charCodeAt(j))) j++;
        return j;
    }
    // Template text from `start` (its backtick or closing brace) up to and including the next
    // "${" or the closing backtick; answers where code goes on.
    function template(start, j) {
        while (j < n) {
            var d = text.charCodeAt(j);
            if (d === 92) {
                j += 2;
            } else if (d === 0x60) {
                blank(start, j + 1, "_");
                return j + 1;
            } else if (d === 0x24 && text.charCodeAt(j + 1) === 0x7b) {
                blank(start, j + 2, "_");
                braces.push(0);
                return j + 2;
            } else {
                j++;
            }
        }
        blank(start, n, "_");
        return n;
    }
    if (text.charCodeAt(0) === 0x23 && text.charCodeAt(1) === 0x21) {
        i = lineEnd(0);
        blank(0, i);
    }
    while (i < n) {
        var c = text.charCodeAt(i);
        var j;
        if (isLineEnd(c)) {
            lineHasCode = false;
            i++;
        } else if (regexes[i] !== undefined) {
            j = regexes[i];
            blank(i, j, "_");
            i = j;
            lineHasCode = true;
        } else if (c === 0x22 || c === 0x27) {
            j = i + 1;
            while (j < n) {
                var q = text.charCodeAt(j);
                if (q === 92) j += 2;
                else if (q === c) break;
                else j++;
            }
            j = Math.min(j + 1, n);
            blank(i, j, "_");
            i = j;
            lineHasCode = true;
        } else if (c === 0x60) {
            i = template(i, i + 1);
            lineHasCode = true;
        } else if (c === 0x7d && braces.length > 0 && braces[braces.length - 1] === 0) {
            braces.pop();
            i = template(i, i + 1);
        } else if (c === 0x2f && text.charCodeAt(i + 1) === 0x2f) {
            j = lineEnd(i);
            blank(i, j);
            i = j;
        } else if (c === 0x2f && text.charCodeAt(i + 1) === 0x2a) {
            j = text.indexOf("*/", i + 2);
            j = j < 0 ? n : j + 2;
            for (var k = i; k < j; k++) {
                if (isLineEnd(text.charCodeAt(k))) lineHasCode = false;
            }
            blank(i, j);
            i = j;
        } else if ((c === 0x3c && text.startsWith("!--", i + 1)) ||
                   (c === 0x2d && !lineHasCode && text.startsWith("->", i + 1))) {
            j = lineEnd(i);
            blank(i, j);
            i = j;
        } else {
            if (braces.length > 0) {
                if (c === 0x7b) braces[braces.length - 1]++;
                else if (c === 0x7d) braces[braces.length - 1]--;
            }
            if (!isSpace(c)) lineHasCode = true;
            i++;
        }
    }
    out.push(text.slice(from));
    return out.join("");
}

// `at`: the text's offset of a tree's position (lines end as the engine ends them). The columns
// count code points, the offsets UTF-16 units: a surrogate pair is one column and two units. For
// each line that holds pairs, `astral` keeps their columns in order, and a column becomes an offset
// by adding the number before it; a lone surrogate is one column and one unit, as the engine does.
function positions(text) {
    var starts = [0];
    var astral = [];
    var pairs = null;  // the columns of the current line's pairs, once it has one
    for (var i = 0; i < text.length; i++) {
        var c = text.charCodeAt(i);
        if (c === 10 || c === 0x2028 || c === 0x2029) {
            starts.push(i + 1);
            pairs = null;
        } else if (c === 13) {
            if (text.charCodeAt(i + 1) === 10) i++;
            starts.push(i + 1);
            pairs = null;
        } else if (c >= 0xd800 && c <= 0xdbff) {
            var low = text.charCodeAt(i + 1);
            if (low >= 0xdc00 && low <= 0xdfff) {
                if (pairs === null) {
                    pairs = [];
                    astral[starts.length - 1] = pairs;
                }
                pairs.push(i - starts[starts.length - 1] - pairs.length);
                i++;
            }
        }
    }
    return function at(pos) {
        var offset = starts[pos.line - 1] + pos.column;
        var columns = astral[pos.line - 1];
        if (columns === undefined) return offset;
        // The pairs before the column, by halving.
        var lo = 0, hi = columns.length;
        while (lo < hi) {
            var mid = (lo + hi) >> 1;
            if (columns[mid] < pos.column) lo = mid + 1;
            else hi = mid;
        }
        return offset + lo;
    };
}

// The names a function body declares, to tell whether its body may become a block.
function names(pattern, out) {
    var patterns = [pattern];
    while (patterns.length > 0) {
        var p = patterns.pop();
        if (p === null || typeof p !== "object") continue;
        if (p.type === "Identifier") {
            out.push(p.name);
            continue;
        }
        for (var key in p) {
            if (key !== "loc") patterns.push(p[key]);
        }
    }
}

// A function the walk meets: its parameters are counted and, unless it is a generator, its body.
function noteFunction(found, node, parent, owner, head, at) {
    if (node.type === "FunctionDeclaration" && owner !== null) {
        (owner.body === parent ? owner.tops : owner.inner).push(node.id.name);
    }
    node.tops = [];
    node.inner = [];
    node.vars = [];
    node.returns = [];
    node.evals = false;
    if (at(node.body.loc.start) >= head.length) found.params.push(node);
    if (!node.generator && at(node.body.loc.start) >= head.length) found.functions.push(node);
}

// One walk over the tree, with an explicit stack (a deeply nested script cannot overflow it),
// collects what is rewritten; the edits are made once the code is told from the rest.
function collect(ast, at, head, hook) {
    var found = {loops: [], functions: [], tries: [], awaits: [], forAwaits: [], fields: [], params: [], withs: [],
                 regexes: {}, directEvals: [], evalReads: [], evalBound: false};
    // Entries: node, depth, start of the labels before it (-1 if none), parent, key in the
    // parent, the counted async function whose body holds it (or null), and the function whose
    // declarations it belongs to (or null).
    var stack = [[ast, 0, -1, null, "", null, null]];
    while (stack.length > 0) {
        var top = stack.pop();
        var node = top[0], depth = top[1], wrap = top[2], parent = top[3], parentKey = top[4], fn = top[5], owner = top[6];
        if (node === null || typeof node !== "object") continue;
        if (Array.isArray(node)) {
            for (var j = node.length - 1; j >= 0; j--) stack.push([node[j], depth, -1, parent, parentKey, fn, owner]);
            continue;
        }
        var childWrap = -1, childFn = fn, childOwner = owner;
        // Names of function declarations carry no position: theirs is the function's.
        var start = node.loc ? at(node.loc.start) : parent && parent.loc ? at(parent.loc.start) : 0;
        node.depth = depth;
        node.wrap = wrap;
        var type = node.type;
        if (type === "Identifier") {
            var name = node.name;
            if (name.slice(0, hook.length) === hook) return {refused: "the name " + name + " is reserved"};
            if (name === "eval" && start >= head.length) {
                var place = (parent ? parent.type : "") + ":" + parentKey;
                if (place === "CallExpression:callee") {
                    found.directEvals.push(parent);
                    if (owner !== null) owner.evals = true;
                } else if (evalReadPlaces[place] === 1 || (place === "MemberExpression:property" && parent.computed) ||
                           (place === "Property:value" && parent.inExpression)) {
                    if (place === "Property:value" && parent.shorthand) node.shorthand = true;
                    found.evalReads.push(node);
                } else if (evalNamePlaces[place] !== 1 && !(place === "MemberExpression:property" && !parent.computed)) {
                    found.evalBound = true;
                }
            }
        } else if (type === "Literal") {
            if (node.value instanceof RegExp) found.regexes[start] = at(node.loc.end);
        } else if (type === "WithStatement" && start >= head.length) {
            found.withs.push(node);
        } else if (type === "LabeledStatement") {
            childWrap = wrap >= 0 ? wrap : start;
        } else if (type === "Property" && parent !== null && parent.type === "ObjectExpression") {
            // The value of an object literal's member is read; in a pattern it is bound.
            node.inExpression = true;
        } else if (loopTypes[type] === 1 && start >= head.length) {
            found.loops.push(node);
            if (type === "ForOfStatement" && fn !== null) found.forAwaits.push([node, fn]);
        } else if (type === "TryStatement" && start >= head.length) {
            found.tries.push(node);
        } else if (type === "VariableDeclaration") {
            if (node.kind === "var" && owner !== null) {
                for (var vd = 0; vd < node.declarations.length; vd++) names(node.declarations[vd].id, owner.vars);
            }
        } else if (type === "ReturnStatement") {
            if (owner !== null) owner.returns.push(node);
        } else if (type === "StaticClassBlock") {
            childFn = null;
            childOwner = null;
        } else if (type === "ClassField") {
            childFn = null;
            childOwner = null;
            var init = node.init;
            if (init !== null && !((init.type === "FunctionExpression" || init.type === "ClassExpression") && init.id === null) &&
                init.type !== "ArrowFunctionExpression") {
                found.fields.push(node);
            }
        } else if (type === "UnaryExpression" && node.operator === "await" && fn !== null) {
            found.awaits.push([node, fn]);
        }
        if (functionTypes[type] === 1) {
            noteFunction(found, node, parent, owner, head, at);
            childOwner = node;
            childFn = !node.generator && node.async && at(node.body.loc.start) >= head.length ? node : null;
        }
        var keys = Object.keys(node);
        for (var m = keys.length - 1; m >= 0; m--) {
            var key = keys[m];
            if (skippedKeys[key] === 1) continue;
            var child = node[key];
            if (child !== null && typeof child === "object") {
                var labelled = type === "LabeledStatement" && key === "body";
                stack.push([child, depth + 2, labelled ? childWrap : -1, node, key, childFn, childOwner]);
            }
        }
    }
    return found;
}

// The code of the text (codeOnly), each parenthesis matched with its partner, and the places the
// edits are put by: the code before and after an offset, where a node starts, the text it takes.
function codeView(text, code, at) {
    var n = text.length;
    // Each parenthesis's partner, as its offset plus one (0: none).
    var closeOf = new Int32Array(n + 1);
    var openOf = new Int32Array(n + 1);
    var opened = [];
    for (var p = 0; p < n; p++) {
        var ch = code.charCodeAt(p);
        if (ch === 40) {
            opened.push(p);
        } else if (ch === 41 && opened.length > 0) {
            var o = opened.pop();
            closeOf[o] = p + 1;
            openOf[p] = o + 1;
        }
    }
    function prevCode(k) {
        k--;
        while (k >= 0 && isSpace(code.charCodeAt(k))) k--;
        return k;
    }
    function nextCode(k) {
        while (k < n && isSpace(code.charCodeAt(k))) k++;
        return k;
    }
    function isNameChar(c) {
        return (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 36 || c === 95 || c >= 128;
    }
    // Whether the code at k is the last character of the keyword `word`.
    function endsWord(k, word) {
        var from = k - word.length + 1;
        return from >= 0 && code.startsWith(word, from) && !(from > 0 && isNameChar(code.charCodeAt(from - 1)));
    }
    // Where a node's code starts. The tree places a function expression (and so every expression
    // that starts with one, such as a call of it) at its name or its star: its keywords `async`,
    // `function` and `*` come before.
    function startOf(node) {
        var s = at(node.loc.start);
        var f;
        if (code.startsWith("function", s) && !isNameChar(code.charCodeAt(s + 8))) {
            f = s;
        } else {
            var k = prevCode(s);
            if (k >= 0 && code.charCodeAt(k) === 42) k = prevCode(k);
            if (!endsWord(k, "function")) return s;
            f = k - 7;
        }
        var a = prevCode(f);
        if (endsWord(a, "async")) {
            // `async` makes the function async only on the same line as `function`.
            for (var i = a + 1; i < f; i++) {
                if (isLineEnd(text.charCodeAt(i))) return f;
            }
            return a - 4;
        }
        return f;
    }
    // The text a node takes, with the parentheses inside it that the tree's positions leave out:
    // a group that opens before the node's start and closes inside it, or opens inside it and
    // closes after its end. Parentheses around the whole node are not included.
    function extent(node) {
        var s = startOf(node), e = at(node.loc.end);
        for (;;) {
            var b = prevCode(s);
            if (b >= 0 && code.charCodeAt(b) === 40 && closeOf[b] > 0 && closeOf[b] - 1 < e) {
                s = b;
                continue;
            }
            var a = nextCode(e);
            if (a < n && code.charCodeAt(a) === 41 && openOf[a] > 0 && openOf[a] - 1 >= s) {
                e = a + 1;
                continue;
            }
            return [s, e];
        }
    }
    return {code: code, at: at, prevCode: prevCode, nextCode: nextCode, startOf: startOf, extent: extent};
}

// Edits: insertions (end === at) or replacements, each with an ordering key, so that at one
// offset closing text of inner constructs comes before closing text of outer ones, opening text
// of outer constructs before that of inner ones, and replacements after both.
function editList(hook) {
    var list = [], count = 0, base = hook + "_b";
    var counted = "let " + base + "=" + hook + ".d;if(++" + hook + ".d>512)" + hook + ".L(2);";
    return {list: list, hook: hook, base: base, counted: counted, enter: counted + "try{",
            leave: "}finally{" + hook + ".d=" + base + "}",
            open: function (pos, depth, s) { list.push({at: pos, end: pos, text: s, key: 1e7 + depth}); },
            close: function (pos, depth, s) { list.push({at: pos, end: pos, text: s, key: 1e7 - depth}); },
            replace: function (from, to, s) { list.push({at: from, end: to, text: s, key: 3e7}); },
            fresh: function (kind) { return hook + "_" + kind + (count++); }};
}

// Whether a function body's top-level function declarations would change meaning (or no longer
// parse) once the body stands in a block: where their names are also declared by var, by another
// declaration of the body or by a function in a block of it (which a block-level declaration
// keeps from the function's scope), or where eval may declare them.
function keepsDeclarations(f) {
    if (f.tops.length === 0) return false;
    if (f.evals) return true;
    var seen = {};
    for (var i = 0; i < f.tops.length; i++) {
        if (seen["$" + f.tops[i]] === 1) return true;
        seen["$" + f.tops[i]] = 1;
    }
    var others = f.vars.concat(f.inner);
    for (var k = 0; k < others.length; k++) {
        if (seen["$" + others[k]] === 1) return true;
    }
    return false;
}

// Each loop counts its steps in a counter of its own instance.
function editLoops(loops, view, edits) {
    var at = view.at;
    for (var li = 0; li < loops.length; li++) {
        var loop = loops[li];
        var d = loop.depth;
        var counter = edits.fresh("c");
        var loopStart = loop.wrap >= 0 ? loop.wrap : at(loop.loc.start);
        var body = loop.body;
        var bodyRange = body.type === "BlockStatement" ? [at(body.loc.start), at(body.loc.end)] : view.extent(body);
        edits.open(loopStart, d, "{let " + counter + "=0;");
        edits.close(Math.max(at(loop.loc.end), bodyRange[1]), d, "}");
        var check = "if(++" + counter + ">1e6)" + edits.hook + ".L(1);";
        if (body.type === "BlockStatement") {
            edits.open(bodyRange[0] + 1, d + 1, check);
        } else {
            edits.open(bodyRange[0], d + 1, "{" + check);
            edits.close(bodyRange[1], d + 1, "}");
        }
    }
}

// The counted calls: each counted function's body counts the call (after its directive prologue),
// awaits and for-await loops give the depth back, and a class field's initializer is a call.
function editCalls(found, view, edits) {
    var at = view.at, code = view.code, hook = edits.hook;
    for (var fi = 0; fi < found.functions.length; fi++) {
        var f = found.functions[fi];
        var fd = f.depth;
        var fb = f.body;
        if (fb.type === "BlockStatement") {
            var inside = at(fb.loc.start) + 1;
            var directives = false;
            for (var k = 0; k < fb.body.length; k++) {
                var s = fb.body[k];
                if (s.type !== "ExpressionStatement" || s.expression.type !== "Literal" ||
                    typeof s.expression.value !== "string") break;
                inside = at(s.loc.end);
                directives = true;
            }
            var end = at(fb.loc.end) - 1;
            var lead = directives ? ";" : "";
            if (view.nextCode(inside) === end) {
                // Nothing to count around: an empty body only checks its depth.
                edits.open(inside, fd + 1, lead + "if(" + hook + ".d>511)" + hook + ".L(2);");
            } else if (!keepsDeclarations(f)) {
                edits.open(inside, fd + 1, lead + edits.enter);
                edits.close(end, fd + 1, edits.leave);
            } else {
                // The body's function declarations would change meaning inside a block: the depth
                // goes back at each return and at the end instead, and a throw's depth at the
                // catch that takes it.
                edits.open(inside, fd + 1, lead + edits.counted);
                for (var ri = 0; ri < f.returns.length; ri++) {
                    var ret = f.returns[ri];
                    if (ret.argument === null) {
                        edits.open(at(ret.loc.start) + 6, ret.depth + 1, " " + hook + ".S(" + edits.base + ")");
                    } else {
                        var returned = view.extent(ret.argument);
                        edits.open(returned[0], ret.depth + 1, hook + ".S(" + edits.base + ",(");
                        edits.close(returned[1], ret.depth + 1, "))");
                    }
                }
                edits.close(end, fd + 1, ";" + hook + ".d=" + edits.base + ";");
            }
            continue;
        }
        // An expression body becomes a block that returns it: from the first token after "=>"
        // (which may be a parenthesis the tree does not place) to the end of the arrow.
        var arrow = view.prevCode(view.startOf(fb));
        while (arrow >= 0 && code.charCodeAt(arrow) === 40) arrow = view.prevCode(arrow);
        if (arrow < 1 || code.charCodeAt(arrow) !== 62 || code.charCodeAt(arrow - 1) !== 61) {
            throw new Error("no arrow before an arrow function's body");
        }
        edits.open(view.nextCode(arrow + 1), fd + 1, "{" + edits.enter + "return ");
        edits.close(at(f.loc.end), fd + 1, edits.leave + "}");
    }
    for (var ai = 0; ai < found.awaits.length; ai++) {
        var awaited = view.extent(found.awaits[ai][0].argument);
        edits.open(awaited[0], found.awaits[ai][0].depth + 1, hook + ".S(" + edits.base + ",(");
        edits.close(awaited[1], found.awaits[ai][0].depth + 1, "))");
    }
    for (var wi = 0; wi < found.forAwaits.length; wi++) {
        var forOf = found.forAwaits[wi][0];
        var afterFor = view.nextCode(at(forOf.loc.start) + 3);
        if (!code.startsWith("await", afterFor)) continue;
        // The loop leaves the function at its first step; the depth goes back before that.
        var iterated = view.extent(forOf.right);
        edits.open(iterated[0], forOf.depth + 1, hook + ".S(" + edits.base + ",(");
        edits.close(iterated[1], forOf.depth + 1, "))");
    }
    for (var ci = 0; ci < found.fields.length; ci++) {
        var field = found.fields[ci];
        var value = view.extent(field.init);
        edits.open(value[0], field.depth + 1, "(()=>{" + edits.enter + "return (");
        edits.close(value[1], field.depth + 1, ")" + edits.leave + "})()");
    }
}

// A function's parameters run before its body counts the call: each default value and computed
// key of its parameters is counted as one call deeper while it runs, so that a recursion through
// them (`function d(a = d()) {}`) reaches the limit too.
function editParameters(params, view, edits) {
    var hook = edits.hook;
    for (var pi = 0; pi < params.length; pi++) {
        var pf = params[pi];
        var initializers = [];
        for (var di = 0; di < pf.defaults.length; di++) {
            if (pf.defaults[di]) initializers.push(pf.defaults[di]);
        }
        var patterns = pf.params.slice();
        if (pf.rest) patterns.push(pf.rest);
        while (patterns.length > 0) {
            var pattern = patterns.pop();
            if (!pattern) continue;
            if (pattern.type === "ObjectPattern") {
                for (var pp = 0; pp < pattern.properties.length; pp++) {
                    var prop = pattern.properties[pp];
                    if (prop.type === "Property") {
                        if (prop.key.type === "ComputedName") initializers.push(prop.key.name);
                        patterns.push(prop.value);
                    } else {
                        patterns.push(prop);
                    }
                }
            } else if (pattern.type === "ArrayPattern") {
                for (var pe = 0; pe < pattern.elements.length; pe++) patterns.push(pattern.elements[pe]);
            } else if (pattern.type === "AssignmentExpression") {
                initializers.push(pattern.right);
                patterns.push(pattern.left);
            } else if (pattern.type === "SpreadExpression") {
                patterns.push(pattern.expression);
            }
        }
        for (var ii = 0; ii < initializers.length; ii++) {
            var initializer = initializers[ii];
            if (inertTypes[initializer.type] === 1) continue;
            var range = view.extent(initializer);
            edits.open(range[0], initializer.depth, "(++" + hook + ".d>512&&" + hook + ".L(2)," + hook + ".S(" + hook + ".d-1,(");
            edits.close(range[1], initializer.depth, ")))");
        }
    }
}

// A with statement's object stands first in the scope of every name its body reads, the hook's
// names included: the statement is given the object behind a proxy of the hook's that answers
// that it has none of them (H.O), so that they still reach the hook and the counters.
function editWiths(withs, view, edits) {
    for (var wn = 0; wn < withs.length; wn++) {
        var withObject = view.extent(withs[wn].object);
        edits.open(withObject[0], withs[wn].depth + 1, edits.hook + ".O((");
        edits.close(withObject[1], withs[wn].depth + 1, "))");
    }
}

// Each try statement keeps the depth it started at, and a catch block starts there again.
function editTries(tries, view, edits) {
    var at = view.at, hook = edits.hook;
    for (var ti = 0; ti < tries.length; ti++) {
        var node = tries[ti];
        var td = node.depth;
        var saved = edits.fresh("s");
        var restore = hook + ".d=" + saved + ";";
        edits.open(node.wrap >= 0 ? node.wrap : at(node.loc.start), td, "{let " + saved + "=" + hook + ".d;");
        edits.close(at(node.loc.end), td, "}");
        var handler = node.handler;
        var handlerEnd = at(node.block.loc.end);
        if (handler) {
            var handlerBody = at(handler.body.loc.start) + 1;
            handlerEnd = at(handler.body.loc.end);
            var param = handler.param;
            if (param === null) {
                var caught = edits.fresh("e");
                var keyword = view.nextCode(at(node.block.loc.end));
                if (!view.code.startsWith("catch", keyword)) throw new Error("no catch keyword after a try block");
                edits.open(keyword + 5, td + 2, "(" + caught + ")");
                edits.open(handlerBody, td + 2, restore + hook + ".C(" + caught + ");");
            } else if (param.type === "Identifier") {
                edits.open(handlerBody, td + 2, restore + hook + ".C(" + param.name + ");");
            } else {
                // A pattern: the exception is checked before the pattern is bound, in an inner
                // catch of the same pattern, so its defaults see the scopes they saw before.
                var bound = edits.fresh("e");
                edits.open(at(param.loc.start), td + 2,
                           bound + "){" + restore + hook + ".C(" + bound + ");try{throw " + bound + "}catch(");
                edits.close(handlerEnd, td + 2, "}");
            }
        }
        if (node.finalizer) {
            var passing = edits.fresh("f");
            var check = "catch(" + passing + "){" + restore + hook + ".C(" + passing + ");throw " + passing + "}";
            if (handler) {
                edits.open(at(node.loc.start), td + 1, "try{");
                edits.close(handlerEnd, td + 1, "}" + check);
            } else {
                edits.close(handlerEnd, td + 1, check);
            }
        }
    }
}

// Direct calls of eval hand their code to the hook; other reads of the name are its global eval.
function editEvals(found, view, edits) {
    var at = view.at, hook = edits.hook;
    for (var v = 0; v < found.directEvals.length; v++) {
        var call = found.directEvals[v];
        var args = call.arguments;
        // A spread argument list is left alone: its code reaches the engine uninstrumented and
        // is refused there.
        if (args.length === 0 || args.some(function (a) { return a.type === "SpreadExpression"; })) continue;
        var argument = view.extent(args[0]);
        edits.open(argument[0], call.depth + 1, hook + ".V(eval,(");
        edits.close(argument[1], call.depth + 1, "))");
    }
    for (var r = 0; r < found.evalReads.length; r++) {
        var read = found.evalReads[r];
        if (read.shorthand) {
            // `{eval}` names its member as well as reading the value.
            edits.replace(at(read.loc.start), at(read.loc.end), "eval:" + hook + ".W");
        } else {
            edits.replace(at(read.loc.start), at(read.loc.end), hook + ".W");
        }
    }
}

// The text between head and tail, edited. Each piece of added text follows a comment that names
// the hook and the piece's length, and the text the piece replaced, if any: ` /*H12*/{let H_c0=0;`
// or ` /*H4:eval*/H.W`. The host gives a function's source back without them, as it was written
// (no script can write the hook's name). The space keeps a slash from making a line comment.
function edited(text, head, tail, edits) {
    var list = edits.list.sort(function (x, y) { return x.at - y.at || x.key - y.key; });
    var out = [];
    var cursor = head.length;
    var stop = text.length - tail.length;
    for (var t = 0; t < list.length; t++) {
        var ed = list[t];
        if (ed.at < cursor || ed.at > stop) continue;
        var replaced = ed.end === ed.at ? "" : ":" + text.slice(ed.at, ed.end);
        out.push(text.slice(cursor, ed.at), " /*" + edits.hook + ed.text.length + replaced + "*/", ed.text);
        cursor = ed.end;
    }
    out.push(text.slice(cursor, stop));
    return out.join("");
}

// The source between head and tail instrumented, or {refused}.
function rewrite(ast, text, head, tail, hook) {
    var at = positions(text);
    var found = collect(ast, at, head, hook);
    if (found.refused !== undefined) return found;
    var view = codeView(text, codeOnly(text, found.regexes), at);
    var edits = editList(hook);
    editLoops(found.loops, view, edits);
    editCalls(found, view, edits);
    editParameters(found.params, view, edits);
    editWiths(found.withs, view, edits);
    editTries(found.tries, view, edits);
    if (!found.evalBound) editEvals(found, view, edits);
    return edited(text, head, tail, edits);
}
})()
