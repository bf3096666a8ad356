// The script API: runs between the input line and the user's script of every run. It turns the
// run's input into pm, bru, req, res, console and test, keeps the run's state out of the
// script's reach, and defines __finish, which gives the run's result as JSON text.
// When __input holds the input's text as the prelude starts, the prelude reads it at once. When
// it does not (a host that makes the next run's global ahead of the run defines __input without
// a value first), the prelude makes everything that does not depend on the input and completes
// with the function that reads it, which the host calls once the run's input is in __input: the
// global then holds the same properties, in the same order, as when the input came first.
var pm, bru, req, res, console, test, expect, require, setTimeout, setInterval;
(function () {
    "use strict";
    var global = globalThis;
    var isArray = Array.isArray;
    var json = JSON;
    var __stringify = json.stringify;
    var parse = json.parse;
    var StringOf = String;
    var ErrorOf = Error;
    var hasOwn = Object.prototype.hasOwnProperty;
    var define = Object.defineProperty;
    var defineAll = Object.defineProperties;
    var keysOf = Object.keys;
    // The run's data, set by readInput.
    var input = null;
    var bodyOf = null;
    var kind = null;
    var request = null;
    var response = null;
    var variables = null;
    // The four scopes' values, in lookup order: runtime, environment, collection, globals.
    var order = [null, null, null, null];
    var changes = [];
    var log = [];
    var tests = [];
    // The host's function that makes an error read of the script as written (its message names
    // what the script wrote, not what the host added to it), taken before any script runs.
    var asWritten = typeof global.__asWritten === "function" ? global.__asWritten : null;
    delete global.__asWritten;

    function own(o, k) { return hasOwn.call(o, k); }
    // Stores a value under a key as an own data member: an assignment would reach the inherited
    // __proto__ setter for that key, and store nothing. The descriptor inherits nothing, so that
    // members a script adds to Object.prototype (a get or set) do not become part of it.
    function put(o, k, v) { define(o, k, {__proto__: null, value: v, writable: true, enumerable: true, configurable: true}); }
    function push(list, item) { list[list.length] = item; }
    // The catch blocks here turn errors into values. A stack overflow among them needs no check:
    // the host learns of it from the engine as it is raised, and ends the run whatever becomes
    // of the error.
    function __str(v) {
        if (v === undefined || v === null) return "";
        if (typeof v === "string") return v;
        if (typeof v === "object") return __stringify(v);
        return StringOf(v);
    }
    function __show(v) {
        if (v === undefined) return "undefined";
        if (v === null) return "null";
        if (typeof v === "string") return v;
        if (typeof v === "object") {
            try {
                return __stringify(v);
            } catch (e) {
                return StringOf(v);
            }
        }
        return StringOf(v);
    }
    function preOnly() {
        if (kind !== "pre") throw new ErrorOf("the request can only be modified in a pre-request script");
    }
    function responseOnly() {
        if (response === null) throw new ErrorOf("the response is only available in a post-response script");
    }
    function stub(name) {
        return function () { throw new ErrorOf(name + " is not available in Kelvanore"); };
    }
    function parsedOr(text) {
        try {
            return parse(text);
        } catch (e) {
            return text;
        }
    }

    // The scope whose values are order[at].
    function scope(name, at) {
        return {
            get: function (k) {
                var key = StringOf(k);
                var values = order[at];
                return own(values, key) ? values[key] : undefined;
            },
            set: function (k, v) {
                var key = StringOf(k);
                var text = __str(v);
                put(order[at], key, text);
                push(changes, {scope: name, name: key, value: text});
            },
            has: function (k) { return own(order[at], StringOf(k)); },
            unset: function (k) {
                var key = StringOf(k);
                delete order[at][key];
                push(changes, {scope: name, name: key, value: null});
            },
            toObject: function () {
                var values = order[at];
                var copy = {};
                var ks = keysOf(values);
                for (var i = 0; i < ks.length; i++) put(copy, ks[i], values[ks[i]]);
                return copy;
            },
        };
    }
    var runtime = scope("runtime", 0);
    var environment = scope("environment", 1);
    var collection = scope("collection", 2);
    var globals = scope("globals", 3);

    function __lookup(k) {
        var key = StringOf(k);
        for (var i = 0; i < order.length; i++) {
            if (own(order[i], key)) return order[i][key];
        }
        return undefined;
    }
    var allScopes = {
        get: __lookup,
        set: runtime.set,
        has: function (k) { return __lookup(k) !== undefined; },
        unset: runtime.unset,
        toObject: function () {
            var copy = {};
            for (var i = order.length - 1; i >= 0; i--) {
                var ks = keysOf(order[i]);
                for (var j = 0; j < ks.length; j++) put(copy, ks[j], order[i][ks[j]]);
            }
            return copy;
        },
    };

    function findHeader(name) {
        var wanted = StringOf(name).toLowerCase();
        var ks = keysOf(request.headers);
        for (var i = 0; i < ks.length; i++) {
            if (ks[i].toLowerCase() === wanted) return ks[i];
        }
        return undefined;
    }
    function upsert(pair) {
        preOnly();
        var found = findHeader(pair.key);
        if (found !== undefined) delete request.headers[found];
        put(request.headers, StringOf(pair.key), __str(pair.value));
    }
    var headers = {
        get: function (name) {
            var found = findHeader(name);
            return found === undefined ? undefined : request.headers[found];
        },
        has: function (name) { return findHeader(name) !== undefined; },
        add: function (pair) { upsert(pair); },
        upsert: upsert,
        remove: function (name) {
            preOnly();
            var found = findHeader(name);
            if (found !== undefined) delete request.headers[found];
        },
        toObject: function () {
            var copy = {};
            var ks = keysOf(request.headers);
            for (var i = 0; i < ks.length; i++) put(copy, ks[i], request.headers[ks[i]]);
            return copy;
        },
        each: function (fn) {
            var ks = keysOf(request.headers);
            for (var i = 0; i < ks.length; i++) fn({key: ks[i], value: request.headers[ks[i]]});
        },
    };

    function setBody(v) {
        preOnly();
        if (request.bodyMode === "formdata") {
            addLog("warn", "setBody is ignored for multipart form-data");
            return;
        }
        if (v !== null && typeof v === "object" && !isArray(v) && "raw" in v) request.body = __str(v.raw);
        else request.body = __str(v);
    }
    var body = {update: setBody};
    define(body, "raw", {
        get: function () { return request.body; },
        set: function (v) {
            preOnly();
            request.body = __str(v);
        },
        enumerable: true,
    });
    define(body, "mode", {get: function () { return request.bodyMode; }, enumerable: true});

    var requestApi = {headers: headers};
    define(requestApi, "url", {
        get: function () { return request.url; },
        set: function (v) {
            preOnly();
            request.url = __str(v);
        },
        enumerable: true,
    });
    define(requestApi, "method", {
        get: function () { return request.method; },
        set: function (v) {
            preOnly();
            request.method = StringOf(v).toUpperCase();
        },
        enumerable: true,
    });
    define(requestApi, "body", {get: function () { return body; }, set: setBody, enumerable: true});

    function responseHeader(name) {
        responseOnly();
        var wanted = StringOf(name).toLowerCase();
        for (var i = 0; i < response.headers.length; i++) {
            if (response.headers[i][0].toLowerCase() === wanted) return response.headers[i][1];
        }
        return undefined;
    }
    function responseHeaders() {
        responseOnly();
        var copy = {};
        for (var i = 0; i < response.headers.length; i++) put(copy, response.headers[i][0], response.headers[i][1]);
        return copy;
    }
    function status() {
        responseOnly();
        return response.status;
    }
    var bodyText = null;
    function responseText() {
        if (bodyText === null) bodyText = bodyOf !== null ? bodyOf() : response.body;
        return bodyText;
    }
    function responseBody() {
        responseOnly();
        return parsedOr(responseText());
    }
    var responseApi = {
        text: function () {
            responseOnly();
            return responseText();
        },
        json: function () {
            responseOnly();
            try {
                return parse(responseText());
            } catch (e) {
                throw new ErrorOf("response body is not valid JSON");
            }
        },
        headers: {
            get: responseHeader,
            has: function (name) { return responseHeader(name) !== undefined; },
            toObject: responseHeaders,
        },
    };
    define(responseApi, "code", {get: status, enumerable: true});
    define(responseApi, "status", {get: status, enumerable: true});
    define(responseApi, "responseTime", {
        get: function () {
            responseOnly();
            return response.durationMs;
        },
        enumerable: true,
    });

    var resApi = {
        getStatus: status,
        getBody: responseBody,
        getHeader: responseHeader,
        getHeaders: responseHeaders,
        getResponseTime: function () {
            responseOnly();
            return response.durationMs;
        },
    };
    define(resApi, "status", {get: status, enumerable: true});
    define(resApi, "body", {get: responseBody, enumerable: true});

    // The log's bound. What a script logs is outside input that travels to the program and the
    // page; real scripts log far less (a pretty-printed response of a few megabytes). Past the
    // bound a script's console calls do nothing, and one last line says where the log was cut;
    // the line that crosses it keeps the characters that fit.
    var logLinesLeft = 100000;
    var logCharactersLeft = 16777216;
    var logCut = false;
    function addLog(level, text) {
        if (logCut) return;
        if (logLinesLeft > 0 && text.length <= logCharactersLeft) {
            logLinesLeft--;
            logCharactersLeft -= text.length;
            push(log, {level: level, text: text});
            return;
        }
        if (logLinesLeft > 0 && logCharactersLeft > 0) {
            var end = logCharactersLeft;
            var last = text.charCodeAt(end - 1);
            if (last >= 0xd800 && last <= 0xdbff) end--;
            push(log, {level: level, text: text.slice(0, end)});
        }
        logCut = true;
        push(log, {level: "warn", text: "the log was cut here: a script's console output keeps at most 100000 lines and 16777216 characters"});
    }
    function writer(level) {
        return function () {
            if (logCut) return;
            var parts = [];
            for (var i = 0; i < arguments.length; i++) parts[i] = __show(arguments[i]);
            addLog(level, parts.join(" "));
        };
    }
    var consoleApi = {log: writer("log"), info: writer("info"), warn: writer("warn"), error: writer("error")};

    function testApi(name, fn) {
        var entry;
        try {
            fn();
            entry = {name: StringOf(name), passed: true, error: null};
        } catch (e) {
            if (asWritten !== null) asWritten(e);
            entry = {name: StringOf(name), passed: false, error: e && e.message ? StringOf(e.message) : StringOf(e)};
        }
        push(tests, entry);
    }

    expect = stub("expect");
    require = stub("require");
    setTimeout = stub("setTimeout");
    setInterval = stub("setInterval");
    console = consoleApi;
    test = testApi;
    req = {
        getUrl: function () { return request.url; },
        setUrl: function (url) { requestApi.url = url; },
        getMethod: function () { return request.method; },
        setMethod: function (method) { requestApi.method = method; },
        getHeader: headers.get,
        getHeaders: headers.toObject,
        setHeader: function (name, value) { upsert({key: name, value: value}); },
        setHeaders: function (object) {
            preOnly();
            var fresh = {};
            if (object !== null && object !== undefined) {
                for (var k in object) put(fresh, k, __str(object[k]));
            }
            request.headers = fresh;
        },
        getBody: function () {
            if (request.body === null || request.body === undefined) return null;
            return parsedOr(request.body);
        },
        setBody: setBody,
        getName: function () { return input.requestName; },
    };
    res = resApi;
    var info = {requestName: undefined, eventName: undefined};
    pm = {
        info: info,
        variables: allScopes,
        environment: environment,
        collectionVariables: collection,
        globals: globals,
        request: requestApi,
        response: responseApi,
        test: testApi,
        expect: stub("pm.expect"),
        sendRequest: stub("pm.sendRequest"),
        cookies: {get: stub("pm.cookies"), set: stub("pm.cookies")},
        iterationData: {get: stub("pm.iterationData")},
    };
    bru = {
        getVar: __lookup,
        setVar: runtime.set,
        hasVar: allScopes.has,
        deleteVar: runtime.unset,
        getEnvVar: environment.get,
        setEnvVar: environment.set,
        getCollectionVar: collection.get,
        getGlobalEnvVar: globals.get,
        setGlobalEnvVar: globals.set,
        getRequestName: function () { return input.requestName; },
        runRequest: stub("bru.runRequest"),
        sleep: stub("bru.sleep"),
        getProcessEnv: stub("bru.getProcessEnv"),
    };

    // defineProperties, not defineProperty: on the global object the latter makes each run
    // about a millisecond slower in this engine.
    defineAll(global, {
        __finish: {
            value: function (error) {
                return __stringify({
                    request: request,
                    changes: changes,
                    log: log,
                    tests: tests,
                    error: error === undefined || error === null ? null : StringOf(error),
                });
            },
            writable: false,
            configurable: false,
            enumerable: false,
        },
    });

    // Reads the run's input, and takes the host's body function when there is one.
    function readInput() {
        input = parse(__input);
        global.__input = undefined;
        // A large response body comes apart from the input (whose body is then null): the host's
        // function gives its text, read only when a script first asks for the body.
        bodyOf = typeof global.__body === "function" ? global.__body : null;
        delete global.__body;
        kind = input.kind;
        request = input.request;
        response = input.response;
        variables = input.variables;
        order[0] = variables.runtime;
        order[1] = variables.environment;
        order[2] = variables.collection;
        order[3] = variables.globals;
        info.requestName = input.requestName;
        info.eventName = kind === "pre" ? "prerequest" : "test";
    }
    if (typeof global.__input === "string") {
        readInput();
        return undefined;
    }
    return readInput;
})();
