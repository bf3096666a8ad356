// The program's window under Xvfb, driven through WebKitWebDriver: one program start for the
// whole file, the window's destroy last.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { bridgeHeadless, invokeHeadless, makeSandbox, pageUrl, startWindow } from "./support/harness.mjs";

const grants = JSON.parse(readFileSync(new URL("./grants.json", import.meta.url), "utf8"));
const notAllowed = (cmd) => `Command ${cmd} not allowed by ACL`;

const sandbox = makeSandbox();
const dialogs = join(sandbox.root, "dialogs.json");
writeFileSync(dialogs, JSON.stringify(["/tmp/picked", null, ["/a", "/b"], null]));
const env = { KELVANORE_TEST_COMMANDS: "1", KELVANORE_TEST_DIALOGS: dialogs };
let w;

before(async () => {
  w = await startWindow({ sandbox, env });
});
after(async () => {
  if (w) await w.stop();
});

test("the window opens with the built-in settings and serves its page", async () => {
  assert.equal(await w.session.url(), pageUrl);
  assert.equal(await w.session.title(), "Kelvanore");
  // Centred on the 1600 x 1200 screen, 1280 x 820, never smaller than 900 x 620, no upper bound.
  assert.deepEqual(await w.session.windowRect(), { x: 160, y: 190, width: 1280, height: 820 });
  await w.session.setWindowRect({ width: 500, height: 400 });
  assert.deepEqual(await w.session.windowRect(), { x: 160, y: 190, width: 900, height: 620 });
  await w.session.setWindowRect({ width: 2000, height: 1100 });
  assert.deepEqual(await w.session.windowRect(), { x: 160, y: 190, width: 2000, height: 1100 });
  await w.session.setWindowRect({ width: 1280, height: 820 });
  // The page's module script ran and reached the back end: it leaves "Loading…" once settings_get answers.
  const shown = await w.run(`
    const loaded = () => { const app = document.getElementById("app"); return app && app.firstElementChild && !app.querySelector(":scope > p.empty"); };
    for (let i = 0; i < 100 && !loaded(); i++) await new Promise((r) => setTimeout(r, 20));
    return !!loaded();`);
  assert.equal(shown, true);
  assert.equal(await w.run("return typeof crypto.randomUUID"), "function");
});

test("page calls answer what invoke answers", async () => {
  const cases = [
    ["settings_get", {}],
    ["collection_open", {}],
    ["Settings_get", {}],
    ["workspace_scan", { root: "/does/not/exist" }],
    ["plugin:app|version", {}],
    ["update_check", { extra: 1 }],
  ];
  for (const [cmd, args] of cases) {
    const page = await w.invoke(cmd, args);
    const cli = invokeHeadless(w.env, cmd, args);
    const expected = cli.code === 0 ? { ok: JSON.parse(cli.out) } : { err: JSON.parse(cli.out) };
    assert.deepEqual(page, expected, cmd);
  }
});

test("page messages other than {cmd, args} get an error string", async () => {
  // as values or as JSON texts; the reply is the JSON text of {err}
  const replies = await w.run(`
    const post = async (m) => JSON.parse(await window.webkit.messageHandlers.kelvanore.postMessage(m));
    const out = [];
    const bad = [null, 5, "settings_get", [], { cmd: "settings_get" }, { cmd: 1, args: {} }, { cmd: "settings_get", args: [] }];
    for (const m of bad) out.push(await post(m));
    for (const m of bad) out.push(await post(JSON.stringify(m)));
    return out;`);
  assert.equal(replies.length, 14);
  for (const reply of replies) assert.deepEqual(reply, { err: 'invalid page message: expected {"cmd": text, "args": object}' });
});

test("objects keep their key order on the way to the back end and back", async () => {
  const made = invokeHeadless(w.env, "collection_create", { root: sandbox.home, name: "Order" });
  assert.equal(made.code, 0, made.out + made.err);
  const root = JSON.parse(made.out).root;
  const request = { name: "r", method: "POST", url: "http://h.test/", headers: { Zeta: "1", Alpha: "2" }, auth: null, params: {},
    body: { zeta: 1, alpha: { y: 2, b: 3 } }, examples: [{ name: "ok", status: 201, body: { id: 1 } }] };
  const args = { root, requestPath: "r.yaml", request, expectedExamples: null };
  const page = await w.run(`return JSON.stringify(await window.__KELVANORE__.invoke("request_save", args[0]));`, [args]);
  // every member of the page's reply comes in the order of the headless reply
  const headless = invokeHeadless(w.env, "collection_reload", { root });
  assert.equal(page, JSON.stringify(JSON.parse(headless.out)));
});

test("the window and the headless shell decide the shell's commands alike", async () => {
  // close and destroy would end the window here; the last test calls them.
  const ending = ["plugin:window|close", "plugin:window|destroy"];
  const names = [...grants.allowed, ...grants.refused].filter((n) => !ending.includes(n));
  // Arguments that no handler takes, so that no dialog uses up a scripted answer.
  const args = { title: 5 };
  const page = await w.invokeAll(names.map((n) => [n, args]));
  const headless = bridgeHeadless(w.env, names.map((n) => ({ cmd: n, args })));
  names.forEach((name, i) => {
    const refused = grants.refused.includes(name);
    const refusal = { err: notAllowed(name) };
    if (refused) {
      assert.deepEqual(page[i], refusal, name);
      assert.deepEqual(headless[i].err, refusal.err, name);
    } else {
      assert.notDeepEqual(page[i], refusal, name);
      assert.notEqual(headless[i].err, refusal.err, name);
    }
  });
});

test("events reach listeners in order, and not after unlisten", async () => {
  const result = await w.run(`
    const got = [];
    const unlisten = await window.__KELVANORE__.listen("test:tick", (p) => got.push(p.n));
    await window.__KELVANORE__.invoke("test_emit", { event: "test:tick", count: 2000 });
    for (let i = 0; i < 200 && got.length < 2000; i++) await new Promise((r) => setTimeout(r, 10));
    await unlisten();
    const before = got.length;
    await window.__KELVANORE__.invoke("test_emit", { event: "test:tick", count: 5 });
    await new Promise((r) => setTimeout(r, 100));
    return { inOrder: got.every((n, i) => n === i), count: before, after: got.length };`);
  assert.deepEqual(result, { inOrder: true, count: 2000, after: 2000 });
});

test("the content security policy holds in the window", async () => {
  const result = await w.run(`
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
    const s = document.createElement("script");
    s.textContent = "window.__inline = 1";
    document.head.append(s);
    let evaluated = true;
    try { new Function("return 1")(); } catch { evaluated = false; }
    const image = await new Promise((r) => {
      const img = new Image();
      img.onload = () => r("shown");
      img.onerror = () => r("refused");
      img.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
    });
    let fetched = "fetched";
    try { await fetch("http://127.0.0.1:9/"); } catch { fetched = "refused"; }
    const socket = await new Promise((r) => {
      try {
        const ws = new WebSocket("ws://localhost:1420/");
        ws.onerror = () => r("refused");
        ws.onopen = () => r("open");
      } catch { r("refused"); }
    });
    await new Promise((r) => setTimeout(r, 50));
    return { inline: window.__inline || null, evaluated, image, fetched, socket, script: violations.includes("script-src-elem") };`);
  assert.deepEqual(result, { inline: null, evaluated: false, image: "shown", fetched: "refused", socket: "refused", script: true });
});

test("no frame navigates away from the application's pages", async () => {
  const result = await w.run(`
    const frame = document.createElement("iframe");
    frame.src = "http://127.0.0.1:9/";
    document.body.append(frame);
    await new Promise((r) => setTimeout(r, 200));
    frame.remove();
    window.open("http://127.0.0.1:9/");
    location.href = "http://127.0.0.1:9/";
    await new Promise((r) => setTimeout(r, 200));
    return null;`);
  assert.equal(result, null);
  assert.equal(await w.session.url(), pageUrl);
  assert.deepEqual(await w.invoke("plugin:app|version"), { ok: "0.3.4" });
});

test("a right click shows no menu of the web view's own, even where the page leaves the click alone", async () => {
  // the page's own handler never sees the click: the web view alone decides
  await w.session.execute(`
    window.__clicks = 0;
    window.addEventListener("contextmenu", (e) => e.stopImmediatePropagation(), true);
    const b = document.createElement("button");
    b.id = "probe";
    b.textContent = "probe";
    b.style.cssText = "position: fixed; left: 40px; top: 40px; width: 120px; height: 40px; z-index: 99";
    b.addEventListener("click", () => window.__clicks++);
    document.body.append(b);`);
  const rect = await w.session.windowRect();
  const x = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: w.display } });
  x("mousemove", "--sync", String(rect.x + 100), String(rect.y + 60), "click", "3");
  // a menu of the web view would take this click to close itself; without one the page gets it
  x("click", "1");
  const deadline = Date.now() + 20000;
  while ((await w.session.execute("return window.__clicks;")) === 0) {
    assert.ok(Date.now() < deadline, "the click after the right click reached the page");
    await new Promise((r) => setTimeout(r, 50));
  }
  await w.session.execute("document.getElementById('probe').remove();");
});

test("dialogs take the scripted answers and log their arguments", async () => {
  const replies = [
    await w.invoke("plugin:dialog|open", { title: "Pick", directory: true }),
    await w.invoke("plugin:dialog|save", { defaultPath: "/tmp/x.json", filters: [{ name: "JSON", extensions: ["json"] }] }),
    await w.invoke("plugin:dialog|open", { multiple: true }),
    await w.invoke("plugin:dialog|message", { message: "Saved", kind: "info" }),
    await w.invoke("plugin:dialog|message", {}),
    await w.invoke("plugin:dialog|open", { filters: "json" }),
  ];
  assert.deepEqual(replies.slice(0, 4), [{ ok: "/tmp/picked" }, { ok: null }, { ok: ["/a", "/b"] }, { ok: null }]);
  assert.match(replies[4].err, /missing required key message/);
  assert.match(replies[5].err, /invalid args `filters`/);
  const calls = readFileSync(dialogs + ".calls", "utf8").trim().split("\n").map((l) => JSON.parse(l));
  assert.deepEqual(calls.map((c) => c.cmd), ["open", "save", "open", "message"]);
  assert.equal(calls[0].args.title, "Pick");
  assert.equal(calls[0].args.directory, true);
  assert.deepEqual(calls[1].args.filters, [{ name: "JSON", extensions: ["json"] }]);
});

test("a listening page gets the close request, and the page's own listener destroys the window", async () => {
  // The page listens for close requests; with no unsaved tabs it destroys the window itself.
  let got = null;
  try {
    got = await w.run(`
      let requests = 0;
      await window.__KELVANORE__.listen("window:close-requested", () => requests++);
      const reply = await window.__KELVANORE__.invoke("plugin:window|close");
      for (let i = 0; i < 100 && requests === 0; i++) await new Promise((r) => setTimeout(r, 10));
      return [reply, requests];`);
  } catch {
    // The page's destroy may end the window before the script's answer.
  }
  if (got !== null) assert.deepEqual(got, [null, 1]);
  let gone = false;
  for (let i = 0; i < 100 && !gone; i++) {
    try {
      await w.session.url();
      await new Promise((r) => setTimeout(r, 50));
    } catch {
      gone = true;
    }
  }
  assert.ok(gone, "the window is still there");
});
