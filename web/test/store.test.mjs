// The page's store against a fake window bridge whose replies the test releases one by one, so that
// edits and clicks can land while a command is on its way, as they do on a slow machine.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const esbuild = createRequire(join(web, "package.json"))("esbuild");
const built = esbuild.buildSync({ entryPoints: [join(web, "src/store.ts")], bundle: true, format: "esm", write: false });

// Every call waits in `calls` until the test answers it.
const calls = [];
globalThis.window = {
  __KELVANORE__: {
    invoke: (cmd, args) => new Promise((resolve, reject) => calls.push({ cmd, args, resolve, reject })),
    listen: async () => () => {},
  },
};
const { Store } = await import("data:text/javascript;base64," + Buffer.from(built.outputFiles[0].text).toString("base64"));

const settle = () => new Promise((r) => setTimeout(r, 0));
async function next(cmd) {
  for (let i = 0; i < 100 && !calls.length; i++) await settle();
  const c = calls.shift();
  assert.ok(c, `a call of ${cmd} was expected`);
  assert.equal(c.cmd, cmd);
  return c;
}

const request = (url, name = "List") => ({ name, method: "GET", url, headers: {}, auth: null, params: {}, body: null, examples: [] });
const collection = (entries) => ({
  root: "/w/shop",
  meta: { name: "Shop", variables: {} },
  environments: [],
  requests: entries.map(([path, req]) => ({ path, request: req })),
});

function storeWithTab(path, req) {
  const store = new Store();
  store.set({ collection: collection([[path, req]]) });
  store.openEntry({ path, request: req });
  return [store, store.s.activeTab];
}
const tab = (store, id) => store.s.tabs.find((t) => t.id === id);

test("an edit made while a save is on its way stays unsaved, and a second Save waits for the first", async () => {
  const [store, id] = storeWithTab("list.yaml", request("http://a/1"));
  store.editRequest(id, { url: "http://a/2" });
  const first = store.saveTab(id);
  const save1 = await next("request_save");
  assert.equal(save1.args.request.url, "http://a/2");

  store.editRequest(id, { url: "http://a/3" });
  const second = store.saveTab(id);
  await settle();
  assert.equal(calls.length, 0, "the second save waits for the first");

  save1.resolve(collection([["list.yaml", request("http://a/2")]]));
  await first;
  assert.equal(tab(store, id).request.url, "http://a/3");
  assert.equal(tab(store, id).dirty, true, "the later edit is not in the file");

  const save2 = await next("request_save");
  assert.equal(save2.args.request.url, "http://a/3");
  save2.resolve(collection([["list.yaml", request("http://a/3")]]));
  await second;
  assert.equal(tab(store, id).dirty, false);
  assert.equal(tab(store, id).notice, "Saved.");
});

test("a path typed while a move is on its way is not where the save goes", async () => {
  const [store, id] = storeWithTab("list.yaml", request("http://a/1"));
  store.patchTab(id, { path: "archive/list.yaml" });
  const saving = store.saveTab(id);
  const move = await next("request_move");
  assert.deepEqual([move.args.from, move.args.to], ["list.yaml", "archive/list.yaml"]);

  store.patchTab(id, { path: "../outside.yaml" });
  move.resolve(collection([["archive/list.yaml", request("http://a/1")]]));
  const save = await next("request_save");
  assert.equal(save.args.requestPath, "archive/list.yaml");
  save.resolve(collection([["archive/list.yaml", request("http://a/1")]]));
  await saving;
  const t = tab(store, id);
  assert.equal(t.savedPath, "archive/list.yaml");
  assert.equal(t.path, "../outside.yaml");
  assert.equal(t.dirty, true);
});

test("a reload that a save overtook does not bring the old file back", async () => {
  const [store, id] = storeWithTab("list.yaml", request("http://a/1"));
  const reload = store.reloadCollection();
  const read = await next("collection_reload");
  store.editRequest(id, { url: "http://a/2" });
  const saving = store.saveTab(id);
  (await next("request_save")).resolve(collection([["list.yaml", request("http://a/2")]]));
  await saving;
  assert.equal(store.reloadCollection(), reload, "a reload asked for during one joins it");

  read.resolve(collection([["list.yaml", request("http://a/1")]])); // read before the save
  const again = await next("collection_reload");
  again.resolve(collection([["list.yaml", request("http://a/2")]]));
  await reload;
  const t = tab(store, id);
  assert.equal(t.request.url, "http://a/2");
  assert.equal(t.dirty, false);
  assert.equal(t.changedOnDisk, false);
  assert.equal(calls.length, 0);
});

test("keys typed into a code editor mark the tab unsaved at once and tell the page once; what is saved or sent is the text as it is then", async () => {
  const [store, id] = storeWithTab("list.yaml", { ...request("http://a/1"), body: { start: true } });
  let told = 0;
  store.subscribe(() => told++);
  // the editor's text as the keys leave it; the store reads it only when it needs it
  let text = "";
  let reads = 0;
  const editor = () => (reads++, text);
  // as the editor tells it: the lengths first, the text read only when they agree
  const same = (prefix) => (t) => t.length === prefix.length + text.length && `${prefix}${editor()}` === t;
  for (const key of ['{', '"', "a", '"', ":", " ", "1", "}"]) {
    text += key;
    store.editLater(id, "body", () => ({ bodyText: editor() }), same(""));
    store.editLater(id, "pre", (t) => ({ request: { ...t.request, script: { ...t.request.script, pre_request: `// ${editor()}` } } }), same("// "));
  }
  assert.equal(told, 1, "only the first key shows something new: the unsaved mark");
  assert.equal(store.peek().tabs.find((t) => t.id === id).dirty, true);
  assert.ok(reads <= 1, `the text is not read at every key (${reads} reads)`);

  store.editRequest(id, { url: "http://a/2" });
  const saving = store.saveTab(id);
  const save = await next("request_save");
  assert.deepEqual(save.args.request.body, { a: 1 });
  assert.equal(save.args.request.script.pre_request, '// {"a": 1}');
  assert.equal(save.args.request.url, "http://a/2", "an edit of another field keeps the typed text, and the text keeps it");
  save.resolve(collection([["list.yaml", save.args.request]]));
  await saving;
  assert.equal(tab(store, id).dirty, false);
});

test("the unsaved mark follows the text: gone when every part is back to what is saved, back at the next change", () => {
  const saved = { ...request("http://a/1"), body: { start: true }, notes: "n" };
  const [store, id] = storeWithTab("list.yaml", saved);
  const dirty = () => store.peek().tabs.find((t) => t.id === id).dirty;
  const savedBody = JSON.stringify(saved.body, null, 2);
  let body = savedBody;
  const type = (text) => {
    body = text;
    store.editLater(id, "body", () => ({ bodyText: body }), (t) => t === body);
  };
  const steps = [
    ["a key in the URL", () => store.editRequest(id, { url: "http://a/1x" }), true],
    ["the URL undone", () => store.editRequest(id, { url: "http://a/1" }), false],
    ["a key in the body", () => type(savedBody + "x"), true],
    ["a header added while the body differs", () => store.editRequest(id, { headers: { A: "1" } }), true],
    ["the body undone, the header still there", () => type(savedBody), true],
    ["the header removed", () => store.editRequest(id, { headers: {} }), false],
    ["the notes emptied", () => store.editRequest(id, { notes: "" }), true],
    ["the notes back", () => store.editRequest(id, { notes: "n" }), false],
    ["a form part list left empty, the body mode at its default, members in another order", () => store.editRequest(id, { form_data: [], body_mode: "auto", ...{ params: {}, headers: {} } }), false],
    ["the file's path typed", () => store.patchTab(id, { path: "other.yaml" }), true],
    ["and typed back", () => store.patchTab(id, { path: "list.yaml" }), false],
  ];
  for (const [what, step, expected] of steps) {
    step();
    assert.equal(dirty(), expected, what);
  }
  // what the page reads is the same
  assert.equal(store.s.tabs.find((t) => t.id === id).dirty, false);
});

test("a question asked while another is open answers the open one as cancelled, so that what waited on it ends", async () => {
  const store = new Store();
  // an action that runs once at a time, waiting on its question, when another question comes
  const made = store.once("make", async () => (await store.ask("Make it?", "Make")) !== null);
  const close = store.ask("Close the window?", "Close");
  assert.equal(await made, false);
  assert.equal(store.s.ask.title, "Close the window?");
  store.s.ask.resolve("Close");
  assert.equal(await close, "Close");
  // and the action runs again
  let ran = false;
  assert.equal(await store.once("make", async () => (ran = true)), true);
  assert.ok(ran);
});
