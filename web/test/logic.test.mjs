// The page's decisions that need no window, checked on the TypeScript module itself (bundled on
// the fly with the esbuild of web/node_modules; scripts/web-check runs it after its install).
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const esbuild = createRequire(join(web, "package.json"))("esbuild");
const built = esbuild.buildSync({ entryPoints: [join(web, "src/logic.ts")], bundle: true, format: "esm", write: false });
const L = await import("data:text/javascript;base64," + Buffer.from(built.outputFiles[0].text).toString("base64"));

const request = (url) => ({ name: "r", method: "GET", url, headers: {}, auth: null, params: {}, body: null, examples: [] });

test("a change event belongs to the open collection by whole path components", () => {
  const cases = [
    ["/w/api/get.yaml", "/w/api", true],
    ["/w/api/f/g/get.yaml", "/w/api/", true],
    ["/w/api", "/w/api", true],
    ["/w/api-v2/get.yaml", "/w/api", false],
    ["/w/apiary.yaml", "/w/api", false],
    ["/w/get.yaml", "/w/api", false],
  ];
  for (const [changed, root, inside] of cases) assert.equal(L.pathIsInside(changed, root), inside, `${changed} in ${root}`);
});

test("a reload keeps unsaved edits and marks the tab changed on disk", () => {
  const base = request("http://a/");
  const tab = (id, path, req, dirty) => ({ id, path, savedPath: path, request: req, disk: base, expectedExamples: [], dirty, changedOnDisk: false, draft: null });
  const tabs = [tab(1, "edited.yaml", request("http://mine/"), true), tab(2, "clean.yaml", base, false), tab(3, "gone.yaml", base, true)];
  const disk = [
    { path: "edited.yaml", request: request("http://theirs/") },
    { path: "clean.yaml", request: request("http://theirs/") },
  ];
  const [edited, clean, gone] = L.reconcileTabs(tabs, disk);
  assert.equal(edited.request.url, "http://mine/");
  assert.equal(edited.changedOnDisk, true);
  assert.equal(clean.request.url, "http://theirs/");
  assert.equal(clean.changedOnDisk, false);
  assert.equal(gone.request.url, "http://a/");
  assert.equal(gone.changedOnDisk, true);
  // The same disk copy again changes nothing.
  assert.equal(L.reconcileTabs([tabs[0]], [{ path: "edited.yaml", request: base }])[0], tabs[0]);
});

test("captured values go to the variables, and through the credential store for secret references", () => {
  const plan = L.planCaptures({ token: { keychain: "api-token" }, id: "1" }, [
    { name: "token", source: "body.token", value: "s3cret" },
    { name: "id", source: "body.id", value: "7" },
    { name: "a", source: "header.x", value: null },
    { name: "b", source: "header.y", value: null },
  ]);
  assert.deepEqual(plan.variables, { token: { keychain: "api-token" }, id: "7" });
  assert.deepEqual(plan.secrets, [{ key: "api-token", value: "s3cret" }]);
  assert.equal(plan.notice, "No value for a, b");
  assert.equal(JSON.stringify(plan.variables).includes("s3cret"), false);
});

test("script changes land in their scopes; secrets keep their references", () => {
  const plan = L.planScriptChanges(
    [
      { scope: "runtime", name: "r", value: "1" },
      { scope: "globals", name: "g", value: "2" },
      { scope: "globals", name: "gs", value: "hidden" },
      { scope: "collection", name: "c", value: null },
      { scope: "collection", name: "cs", value: "hidden2" },
      { scope: "environment", name: "e", value: "3" },
    ],
    { runtime: {}, globals: { gs: { keychain: "g-key" } }, collection: { c: "x", cs: { keychain: "c-key" } }, environment: null },
  );
  assert.deepEqual(plan.runtime, { r: "1", e: "3" }); // no active environment: runtime
  assert.deepEqual(plan.globals, { g: "2", gs: { keychain: "g-key" } });
  assert.deepEqual(plan.collection, { cs: { keychain: "c-key" } });
  assert.equal(plan.environment, null);
  assert.deepEqual(plan.secrets, [
    { key: "g-key", value: "hidden" },
    { key: "c-key", value: "hidden2" },
  ]);
});

test("automatic pull applies only a safe review", () => {
  const change = (kind) => ({ path: "api/get.yaml", kind, committed: false });
  const preview = (incoming, conflicts = []) => ({ incoming, outgoing: [], conflicts, remoteRev: "r", localRev: "l" });
  const cases = [
    [preview([change("modified")]), false, true],
    [preview([change("added"), change("deleted")]), false, false],
    [preview([change("modified")], [{ path: "x.yaml", kind: "bothChanged" }]), false, false],
    [preview([]), false, false],
    [preview([change("modified")]), true, false],
  ];
  for (const [p, unsaved, may] of cases) assert.equal(L.autoPullMayApply(p, unsaved), may);
});

test("what the page refuses before calling", () => {
  for (const [text, port] of [["1", 1], ["65535", 65535], ["0", null], ["65536", null], ["80a", null], ["", null]]) {
    assert.equal(L.parsePort(text), port, text);
  }
  assert.equal(L.parseExamples("[]").ok, true);
  assert.equal(L.parseExamples('{"name":"a"}').error, "Examples must be a JSON array");
  assert.equal(L.parseExamples("[").ok, false);
});

test("new request paths and the tree", () => {
  assert.equal(L.newRequestPath([]), "new-request.yaml");
  assert.equal(L.newRequestPath(["new-request.yaml", "new-request-2.yaml"]), "new-request-3.yaml");
  const tree = L.buildTree([
    { path: "b/z.yaml", request: { name: "z" } },
    { path: "b/c/y.yaml", request: { name: "y" } },
    { path: "a.yaml", request: { name: "a" } },
    { path: "a/x.yaml", request: { name: "x" } },
  ]);
  assert.deepEqual(tree.folders.map((f) => f.path), ["a", "b"]);
  assert.deepEqual(tree.requests.map((r) => r.path), ["a.yaml"]);
  assert.deepEqual(tree.folders[1].folders.map((f) => f.path), ["b/c"]);
});

test("the response body view: pretty JSON also for +json, raw with a note for bad JSON, cut when large, binary as a hex head", () => {
  const ct = (t) => [["Content-Type", t]];
  const cases = [
    [ct("application/json"), '{"a":1}', "json"],
    [ct("application/problem+json; charset=utf-8"), '{"a":[1,2]}', "json"],
    [ct("application/json"), "{not json", "text", "not valid JSON"],
    [ct("text/html"), "<script>alert(1)</script>", "text", null],
    [ct("text/plain"), '{"a":1}', "text", null],
    [ct("image/png"), "\u0089PNG\r\n\u001a\n\u0000", "binary"],
    [[], "abc\u0000def", "binary"],
    [ct("application/json"), '"' + "x".repeat(L.LARGE_BODY) + '"', "text", "cut at 2.0 MB"],
  ];
  for (const [headers, body, kind, note] of cases) {
    const v = L.bodyView(headers, body, body.length);
    assert.equal(v.kind, kind, body.slice(0, 30));
    if (note === null) assert.equal(v.note, null);
    else if (note) assert.match(v.note, new RegExp(note));
    if (kind === "text" && note && note.startsWith("cut")) assert.equal(v.text.length, L.LARGE_BODY);
  }
  assert.equal(L.bodyView(ct("application/json"), '{"a":1}', 7).text, '{\n  "a": 1\n}');
  // a binary body is told by its size and type: the text the page got holds no true bytes to dump
  assert.deepEqual(L.bodyView(ct("image/png; q=1"), "\ufffdPNG", 4), { kind: "binary", size: 4, type: "image/png" });
});

test("JSON tokens join back to the text and tell keys from strings, numbers and literals", () => {
  const text = JSON.stringify({ name: "a \"q\"", n: -1.5e3, ok: true, none: null, list: [1, "x"] }, null, 2);
  const tokens = L.jsonTokens(text);
  assert.equal(tokens.map((t) => t.v).join(""), text);
  const kinds = (k) => tokens.filter((t) => t.t === k).map((t) => t.v);
  assert.deepEqual(kinds("key"), ['"name"', '"n"', '"ok"', '"none"', '"list"']);
  assert.deepEqual(kinds("string"), ['"a \\"q\\""', '"x"']);
  assert.deepEqual(kinds("number"), ["-1500", "1"]);
  assert.deepEqual(kinds("literal"), ["true", "null"]);
});

test("status classes, sizes, and the tree filter by name, method and URL", () => {
  for (const [s, c] of [[200, "s2xx"], [302, "s3xx"], [404, "s4xx"], [503, "s5xx"], [0, "none"]]) assert.equal(L.statusClass(s), c);
  for (const [n, t] of [[512, "512 B"], [1536, "1.5 KB"], [2 * 1024 * 1024, "2.0 MB"]]) assert.equal(L.formatSize(n), t);
  const entries = [
    { path: "a.yaml", request: { ...request("http://shop.test/orders"), name: "List orders" } },
    { path: "b.yaml", request: { ...request("http://shop.test/health"), name: "Health", method: "HEAD" } },
    { path: "c.yaml", request: { ...request("http://other.test/"), name: "Create order", method: "POST" } },
  ];
  const index = L.filterIndex(entries);
  const names = (text, limit = 10) => L.filterRequests(index, text, limit).shown.map((e) => e.request.name);
  assert.deepEqual(names("order"), ["Create order", "List orders"]);
  assert.deepEqual(names("POST"), ["Create order"]);
  assert.deepEqual(names("shop health"), ["Health"]);
  assert.deepEqual(names("nothing"), []);
  assert.equal(L.filterRequests(index, "", 1).total, 3);
  assert.equal(L.filterRequests(index, "", 1).shown.length, 1);
});

test("bulk edit reads name: value lines and writes them back", () => {
  const map = L.linesToMap("Accept: application/json\n\n  X-Token:  a:b \nbare\n: skipped");
  assert.deepEqual(map, { Accept: "application/json", "X-Token": "a:b", bare: "" });
  assert.deepEqual(L.linesToMap(L.mapToLines(map)), map);
});

test("lines for the large-body view: split at line breaks, long lines cut to the width", () => {
  assert.deepEqual(L.viewLines("a\nbb\n", 10), ["a", "bb", ""]);
  assert.deepEqual(L.viewLines("abcdefg", 3), ["abc", "def", "g"]);
  assert.equal(L.viewLines("x".repeat(2 * 1024 * 1024)).length, 1049);
});

test("a large text makes its lines on demand: the lines of a split, long lines cut to the width", () => {
  const all = (lines) => Array.from({ length: lines.count }, (_, i) => lines.line(i));
  const split = (text, width) =>
    text.split("\n").flatMap((l) => (l.length <= width ? [l] : Array.from({ length: Math.ceil(l.length / width) }, (_, k) => l.slice(k * width, (k + 1) * width))));
  const pretty = JSON.stringify({ items: Array.from({ length: 3000 }, (_, i) => ({ id: i, tags: ["x", "y"] })) }, null, 2);
  for (const [text, width] of [["a\nbb\n", 10], ["abcdefg", 3], ["", 5], ["\n\n", 5], ["ab\ncdefgh\ni", 4], ["abcdef\n", 3], [pretty, 2000], [pretty, 7]]) {
    assert.deepEqual(all(L.textLines(text, width)), split(text, width), JSON.stringify(text.slice(0, 20)));
  }
});

test("the entries a sync review leaves out read as path and reason lines, none when absent", () => {
  const review = (extra) => ({ incoming: [], outgoing: [], conflicts: [], remoteRev: "", localRev: "", ...extra });
  const cases = [
    [review({}), []],
    [review({ skipped: [] }), []],
    [
      review({ skipped: [{ path: "api/a:b.yaml", reason: "name not allowed" }, { path: "api/link", reason: "symbolic link" }] }),
      ["api/a:b.yaml: name not allowed", "api/link: symbolic link"],
    ],
    [review({ skipped: [{ path: "<b>x</b>", reason: "" }, { reason: "no path" }, null] }), ["<b>x</b>"]],
    [review({ skipped: "not a list" }), []],
  ];
  for (const [p, want] of cases) assert.deepEqual(L.skippedLines(p), want);
});

test("the head of a large JSON body is the first lines of its whole pretty print, null where its start is not JSON", () => {
  const items = Array.from({ length: 300 }, (_, i) => ({ id: i, tags: i % 3 ? ["x"] : [], extra: i % 5 ? {} : { deep: [[], [{}]] } }));
  const texts = [
    JSON.stringify({ items }),
    JSON.stringify(items, null, 4),
    '\t[ 1.50 , -0,1E3, 1e400, 12345678901234567890, 0.1 ,\n true,false , null ]',
    '{"s": "\\u0041\\/\\n\\"\\\\", "u": "é😀", "lone": "\\ud800", "e": {}, "a": [], "n": [[[]]]}',
    '"just a string"',
    "42",
    "[]",
  ];
  for (const text of texts) {
    const full = JSON.stringify(JSON.parse(text), null, 2).split("\n");
    for (const n of [1, 2, 5, 37, 200, 100000]) {
      assert.equal(L.prettyJsonHead(text, n), full.slice(0, n).join("\n"), `${text.slice(0, 30)} (${n} lines)`);
    }
  }
  // a fault past the head is the full parse's to find
  assert.equal(L.prettyJsonHead(`[${"1,".repeat(50)},]`, 10), ["[", ...Array(9).fill("  1,")].join("\n"));
  for (const text of ['{"a": 1,, "b": 2}', '{"a": tru}', '{"a": "x\ty"}', "{a: 1}", "[1 2]", "[1] x", '{"a" 1}', "]", ""]) {
    assert.equal(L.prettyJsonHead(text, 100), null, text);
  }
});

test("a status is shown with the program's own reason phrase", () => {
  const cases = [
    [200, "200 OK"],
    [102, "102 Processing"],
    [226, "226 IM Used"],
    [413, "413 Content Too Large"],
    [422, "422 Unprocessable Content"],
    [508, "508 Loop Detected"],
    [299, "299"],
    [0, "Send failed"],
  ];
  for (const [status, text] of cases) assert.equal(L.statusText(status), text, String(status));
});

test("the sync review's files group under their folders, folders and files in path order", () => {
  const items = ["shop/orders/b.yaml", "top.yaml", "shop/a.yaml", "api/x.yaml", "shop/orders/a.yaml"].map((path) => ({ path }));
  const groups = L.groupByFolder(items).map(([folder, files]) => [folder, files.map((f) => f.path)]);
  assert.deepEqual(groups, [
    ["", ["top.yaml"]],
    ["api", ["api/x.yaml"]],
    ["shop", ["shop/a.yaml"]],
    ["shop/orders", ["shop/orders/a.yaml", "shop/orders/b.yaml"]],
  ]);
});
