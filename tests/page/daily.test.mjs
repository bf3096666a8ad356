// The page in daily use, in the real window with real keys and clicks (xdotool): Ctrl+Enter
// sends from any editor or field and changes nothing; a typed JSON body keeps its key order on
// disk and on the wire; a folder made with "New folder" stays in
// its collection; the active tab is scrolled into the strip's view; "Open recordings" on an open
// file uses its tab.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { createServer as createNetServer } from "node:net";
import { openPage } from "./support/page.mjs";

let p;
let root;
let server;
let serverUrl;
const received = [];
const request = (name, url, extra = {}) => ({ name, method: "GET", url, headers: {}, auth: null, params: {}, body: null, examples: [], ...extra });
const many = Array.from({ length: 12 }, (_, i) => `Request number ${String(i + 1).padStart(2, "0")}`);

function freePort() {
  return new Promise((resolve) => {
    const s = createNetServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      received.push({ url: req.url, body });
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ seen: req.url }));
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  serverUrl = `http://127.0.0.1:${server.address().port}`;
  p = await openPage({
    prepare: (sandbox, invoke) => {
      invoke("onboarding_use_default");
      const ws = invoke("settings_get").activeWorkspaceRoot;
      // after Shop in name order: the page opens Shop
      invoke("collection_create", { root: ws, name: "Zoo" });
      root = invoke("collection_create", { root: ws, name: "Shop" }).root;
      // the mock passes requests through to the test's server, whose answers can be recorded
      invoke("collection_meta_save", { root, meta: { name: "Shop", mock: { upstream: serverUrl } } });
      invoke("request_save", {
        root,
        requestPath: "orders/create.yaml",
        request: request("Create order", `${serverUrl}/orders`, {
          method: "POST",
          body: { item: "pen", count: 2 },
          script: { pre_request: 'pm.variables.set("a", "1");\nconsole.log("ready");' },
        }),
      });
      invoke("request_save", {
        root,
        requestPath: "pets.yaml",
        request: request("List pets", "http://pets.test/pets", {
          examples: [{ name: "ok", status: 200, headers: { "Content-Type": "application/json" }, body: [{ id: 1 }], when: null }],
        }),
      });
      for (const [i, name] of many.entries()) invoke("request_save", { root, requestPath: `many/r${i}.yaml`, request: request(name, "http://shop.test/") });
    },
  });
  await p.see("Shop");
});
after(async () => {
  if (p) {
    await p.w.invoke("mock_stop", {});
    await p.stop();
  }
  server?.close();
});

const collectionValue = (name) =>
  p.s.execute(`return [...document.querySelectorAll('[aria-label="Collection"] option')].find((o) => o.textContent === arguments[0]).value;`, [name]);
/** Shop open in the sidebar (each test starts there, whatever the one before left). */
async function inShop() {
  const shop = await collectionValue("Shop");
  if ((await p.value(p.label("Collection"))) !== shop) await p.choose(p.label("Collection"), shop);
  await p.until(() => p.s.execute(`return !!document.querySelector('[aria-label="Folder orders"]');`), "Shop open");
}
const tabNames = () => p.s.execute(`return [...document.querySelectorAll('[aria-label="Open requests"] [role=tab]')].map((t) => t.textContent);`);

test("Ctrl+Enter in the body, the script editor and the URL field sends and changes nothing", async () => {
  await p.click(p.label("Folder orders"));
  await p.click(p.label("Open request Create order"));
  const places = [
    { name: "body", label: "Body", open: () => p.click(p.button("Body")) },
    { name: "pre-request script", label: "Pre-request script", open: () => p.click(p.button("Scripts")) },
    { name: "URL", label: "URL", open: async () => {} },
  ];
  for (const place of places) {
    await place.open();
    const field = p.label(place.label);
    const before = await p.value(field);
    const sent = received.length;
    await p.xclick(field);
    // the caret at the very end, where CodeMirror's own Mod-Enter would add a line
    p.xkey("ctrl+End");
    p.xkey("ctrl+Return");
    await p.until(() => received.length > sent, `${place.name}: the send`);
    assert.equal(received.length, sent + 1, `${place.name}: one send`);
    assert.deepEqual(JSON.parse(received[received.length - 1].body), { item: "pen", count: 2 }, place.name);
    assert.equal(await p.value(field), before, `${place.name}: the text unchanged`);
    assert.deepEqual(await tabNames(), ["Create order"], `${place.name}: the tab still saved`);
  }
});

test("a JSON body typed with order before meta is saved, reopened and sent in that order", async () => {
  await p.click(p.label("Open request Create order"));
  await p.click(p.button("Body"));
  const body = p.label("Body");
  await p.fill(body, "");
  await p.xclick(body);
  p.xtype('{"order": {"id": 7, "by": "ann"}, "meta": 1}');
  await p.until(async () => (await p.value(body)) === '{"order": {"id": 7, "by": "ann"}, "meta": 1}', "the body typed");
  p.xkey("ctrl+s");
  await p.see("Saved.");
  const file = readFileSync(join(root, "orders", "create.yaml"), "utf8");
  assert.match(file, /body:\n {2}order:\n {4}id: 7\n {4}by: ann\n {2}meta: 1\n/, file);
  // read back from the file: the tab closed, the page reloaded, the request opened from the tree
  p.xkey("ctrl+w");
  await p.until(async () => !(await tabNames()).includes("Create order"), "the tab closed");
  await p.s.execute("window.__before = true; setTimeout(() => location.reload()); return null;");
  await p.until(() => p.s.execute("return !window.__before && document.readyState === 'complete' && !!window.__KELVANORE__;"), "the page loaded again");
  await p.click(p.label("Folder orders"));
  await p.click(p.label("Open request Create order"));
  await p.click(p.button("Body"));
  await p.until(async () => (await p.value(p.label("Body"))).startsWith('{\n  "order": {\n    "id": 7,\n    "by": "ann"\n  },\n  "meta": 1'), "the body read back in its order");
  const sent = received.length;
  p.xkey("ctrl+Return");
  await p.until(() => received.length > sent, "the send");
  assert.equal(received[received.length - 1].body, '{"order":{"id":7,"by":"ann"},"meta":1}');
});

test("a folder made with New folder shows in its own collection's tree alone", async () => {
  await p.xclick(p.button("New folder"));
  await p.until(async () => (await p.s.execute("return document.activeElement.getAttribute('aria-label');")) === "Folder name", "the name box");
  p.xtype("drafts");
  p.xkey("Return");
  await p.until(() => p.s.execute(`return !!document.querySelector('[aria-label="Folder drafts"]');`), "the new folder in Shop's tree");
  // the new request it holds is unsaved: the switch asks first
  await p.choose(p.label("Collection"), await collectionValue("Zoo"));
  await p.answer("Open without saving");
  await p.until(async () => (await p.text()).includes("No requests yet."), "the Zoo collection open");
  assert.equal(await p.s.execute(`return !!document.querySelector('[aria-label="Folder drafts"]');`), false);
  // back in Shop the folder made there is shown again
  await inShop();
  await p.until(() => p.s.execute(`return !!document.querySelector('[aria-label="Folder drafts"]');`), "the folder back in Shop's tree");
});

test("the active tab is scrolled into the strip's view, to the right and back to the left", async () => {
  await inShop();
  await p.xclick(p.label("Folder many"));
  for (const name of many) await p.xclick(p.label(`Open request ${name}`));
  const shown = (name) =>
    p.s.execute(
      `const strip = document.querySelector('[aria-label="Open requests"]').getBoundingClientRect();
       const tab = [...document.querySelectorAll('[aria-label="Open requests"] .tab')].find((t) => t.textContent.includes(arguments[0]));
       const r = tab.getBoundingClientRect();
       return { overflow: document.querySelector('[aria-label="Open requests"]').scrollWidth > strip.width, inside: r.left >= strip.left - 1 && r.right <= strip.right + 1 };`,
      [name],
    );
  for (const name of [many[11], many[0], many[11]]) {
    await p.xclick(p.label(`Open request ${name}`));
    await p.until(async () => (await p.value(p.label("Name"))) === name, `${name} active`);
    const { overflow, inside } = await shown(name);
    assert.ok(overflow, "the strip overflows");
    assert.ok(inside, `${name}: its tab in view`);
  }
});

test("the last tab of a full strip shows whole, above the strip's scroll bar, also once typing marks it unsaved", async () => {
  await inShop();
  const last = many[11];
  await p.xclick(p.label(`Open request ${last}`));
  await p.until(async () => (await p.value(p.label("Name"))) === last, `${last} active`);
  const look = () =>
    p.s.execute(
      `const strip = document.querySelector('[aria-label="Open requests"]');
       const box = strip.getBoundingClientRect();
       const tab = [...strip.querySelectorAll('.tab')].find((t) => t.textContent.includes(arguments[0])).getBoundingClientRect();
       return {
         overflow: strip.scrollWidth > strip.clientWidth,
         text: strip.querySelector('.tab.active').textContent,
         whole: tab.left >= box.left - 1 && tab.right <= box.left + strip.clientLeft + strip.clientWidth + 1,
         // down to the strip's line: no scroll bar between the tabs and the line
         clear: tab.bottom >= box.bottom - 1 && strip.clientHeight === strip.offsetHeight,
       };`,
      [last],
    );
  const before = await look();
  assert.ok(before.overflow, "the strip overflows");
  assert.deepEqual([before.whole, before.clear], [true, true], JSON.stringify(before));
  await p.xclick(p.label("URL"));
  p.xkey("End");
  p.xtype("?wide=1");
  await p.until(async () => (await look()).text.startsWith("● "), "the tab marked unsaved");
  const after = await look();
  assert.deepEqual([after.whole, after.clear], [true, true], JSON.stringify(after));
  // the typing taken back: the tab is saved again, and the tests after find no unsaved edits
  for (let i = 0; i < "?wide=1".length; i++) p.xkey("BackSpace");
  await p.until(async () => !(await look()).text.startsWith("● "), "the tab saved again");
});

test("Open recordings on a file that a tab holds uses that tab", async () => {
  await inShop();
  await p.click(p.label("Open request List pets"));
  await p.click(p.button("Mock"));
  const port = await freePort();
  await p.fill(p.label("Port"), String(port));
  await p.choose(p.label("Mode"), "passthrough");
  await p.xclick(p.button("Start mock server"));
  await p.see(`Mock server running at http://127.0.0.1:${port}`);
  assert.equal((await fetch(`http://127.0.0.1:${port}/pets`)).status, 200);
  const record = p.until(() => p.xpath('//button[starts-with(@aria-label, "Record exchange")]'), "the row's Record button");
  await p.xclick(record);
  await p.see("Recorded: 1 draft(s) waiting.");
  await p.xclick(p.button("Open recordings"));
  await p.until(async () => (await tabNames()).includes("● List pets"), "the recording in the tab");
  const names = await tabNames();
  assert.equal(names.filter((n) => n.includes("List pets")).length, 1, JSON.stringify(names));
});

test("Open recordings asks before it replaces the user's unsaved edits in the file's tab", async () => {
  // the tab holds the recorded draft of the test before; the user then types into it
  await p.until(async () => (await p.value(p.label("Name"))) === "List pets", "List pets active");
  const draftUrl = await p.value(p.label("URL"));
  await p.xclick(p.label("URL"));
  p.xkey("End");
  p.xtype("?mine=1");
  await p.until(async () => (await p.value(p.label("URL"))) === `${draftUrl}?mine=1`, "the typed URL");
  // the running server marks the view's button: "Mock ●"
  const mockView = () => p.until(() => p.xpath('//button[starts-with(normalize-space(), "Mock")]'), "the Mock view's button");
  const noQuestion = async () => !(await p.s.execute(`return !!document.querySelector('[role="dialog"]');`));
  // Cancel keeps the typing, and the drafts wait
  await p.xclick(mockView());
  await p.xclick(p.button("Open recordings"));
  await p.answer("Cancel");
  await p.see("Recordings not opened");
  await p.xclick(p.button("Requests"));
  assert.equal(await p.value(p.label("URL")), `${draftUrl}?mine=1`);
  // Replace puts the draft back in the same tab
  await p.xclick(mockView());
  await p.xclick(p.button("Open recordings"));
  await p.answer("Replace without saving");
  await p.until(async () => (await p.value(p.label("URL"))) === draftUrl, "the draft's URL back");
  assert.equal((await tabNames()).filter((n) => n.includes("List pets")).length, 1);
  // a tab that holds only a draft is replaced without a question
  await p.xclick(mockView());
  await p.xclick(p.button("Open recordings"));
  await p.until(async () => (await p.value(p.label("URL"))) === draftUrl, "the Requests view with the draft");
  assert.ok(await noQuestion(), "no question for a tab that holds only a draft");
});

test("Ctrl+Tab and Ctrl+Shift+Tab go round the open tabs, Ctrl+N makes a new request", async () => {
  await inShop();
  await p.click(p.button("Requests"));
  const active = () => p.s.execute(`return [...document.querySelectorAll('[aria-label="Open requests"] [role=tab]')].findIndex((t) => t.getAttribute("aria-selected") === "true");`);
  const count = (await tabNames()).length;
  assert.ok(count >= 2, `${count} tabs open`);
  await p.xclick(p.label("URL"));
  const start = await active();
  // forward once round the whole strip, then back one from the first
  for (let i = 1; i <= count; i++) {
    p.xkey("ctrl+Tab");
    await p.until(async () => (await active()) === (start + i) % count, `ctrl+Tab ${i}`);
  }
  p.xkey("ctrl+shift+Tab");
  await p.until(async () => (await active()) === (start - 1 + count) % count, "ctrl+shift+Tab");
  p.xkey("ctrl+n");
  await p.until(async () => (await tabNames()).length === count + 1, "a new tab");
  assert.equal(await p.value(p.label("Name")), "New request");
  assert.equal((await tabNames())[await active()], "● New request");
});

test("Ctrl+S, Ctrl+Enter and Ctrl+W pressed in another view leave the request tab out of sight alone", async () => {
  await inShop();
  await p.click(p.button("Requests"));
  if (!(await p.s.execute(`return !!document.querySelector('[aria-label="Open request Create order"]');`))) await p.click(p.label("Folder orders"));
  await p.click(p.label("Open request Create order"));
  await p.fill(p.label("URL"), `${serverUrl}/orders?unsaved=1`);
  await p.until(async () => (await tabNames()).includes("● Create order"), "the tab unsaved");
  const file = readFileSync(join(root, "orders", "create.yaml"), "utf8");
  const sent = received.length;
  await p.click(p.button("Environments"));
  await p.click(p.button("New environment"));
  await p.xclick(p.label("Environment name"));
  p.xtype("dev");
  p.xkey("ctrl+Return");
  p.xkey("ctrl+s");
  p.xkey("ctrl+w");
  // a key after them, taken once they are
  p.xtype("x");
  await p.until(async () => (await p.value(p.label("Environment name"))) === "devx", "the keys taken");
  assert.equal(await p.s.execute(`return !!document.querySelector("[role=dialog]");`), false, "no question asked");
  await p.click(p.button("Cancel"));
  await p.click(p.button("Requests"));
  await p.until(async () => (await tabNames()).includes("● Create order"), "the tab still open and unsaved");
  assert.equal(await p.value(p.label("URL")), `${serverUrl}/orders?unsaved=1`);
  assert.equal(readFileSync(join(root, "orders", "create.yaml"), "utf8"), file, "the file unchanged");
  assert.equal(received.length, sent, "nothing sent");
});

test("a new collection made with Return asks first for the unsaved tabs it would drop", async () => {
  await inShop();
  await p.click(p.button("Requests"));
  // the tab the test before left unsaved
  await p.until(async () => (await tabNames()).includes("● Create order"), "an unsaved tab");
  const ws = dirname(root);
  const made = (prefix) => readdirSync(ws).filter((d) => d.startsWith(prefix)).sort();
  const tabs = await tabNames();
  const name = p.label("New collection name");
  await p.xclick(name);
  p.xtype("Twice");
  p.xkey("Return");
  await p.until(() => p.s.execute(`return document.querySelector("[role=dialog]")?.getAttribute("aria-label") ?? "";`), "the question");
  p.xkey("Escape");
  await p.until(async () => (await p.s.execute(`return !!document.querySelector("[role=dialog]");`)) === false, "the question cancelled");
  assert.deepEqual(await tabNames(), tabs);
  assert.equal(await p.value(name), "Twice", "the name kept in its field");
  assert.deepEqual(made("twice"), []);
  // answered with Return: the collection is made in place of Shop, whose tabs go
  p.xkey("Return");
  await p.until(() => p.s.execute(`return !!document.querySelector("[role=dialog]");`), "the question again");
  p.xkey("Return");
  await p.until(async () => (await p.value(name)) === "" && (await tabNames()).length === 0, "Twice made and open");
  assert.deepEqual(made("twice"), ["twice"]);
});
