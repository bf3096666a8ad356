// The questions that would drop unsaved tabs, answered with real keys in the real window: each
// offers Save all, Return saves the tabs before the action goes on, and nothing is discarded.
// The window's close comes last: its Return saves and ends the window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { openPage } from "./support/page.mjs";

let p;
let ws;
let alpha;
const request = (name, url) => ({ name, method: "GET", url, headers: {}, auth: null, params: {}, body: null, examples: [] });
const pingFile = () => readFileSync(join(alpha, "ping.yaml"), "utf8");
const buttons = () => p.s.execute(`return [...document.querySelectorAll('[role=dialog] button')].map((b) => b.textContent);`);
const focusedDefault = () => p.s.execute(`const e = document.activeElement; return !!e.closest('[role=dialog]') && e.type === 'submit' ? e.textContent : null;`);

before(async () => {
  p = await openPage({
    prepare: (sandbox, invoke) => {
      invoke("onboarding_use_default");
      ws = invoke("settings_get").activeWorkspaceRoot;
      alpha = invoke("collection_create", { root: ws, name: "Alpha" }).root;
      invoke("collection_create", { root: ws, name: "Beta" });
      invoke("request_save", { root: alpha, requestPath: "ping.yaml", request: request("Ping", "http://alpha.test/ping") });
    },
  });
  await p.see("Alpha");
});
after(() => p?.stop());

/** Alpha open, its Ping tab edited (not saved) with the URL given. */
async function editPing(url) {
  await p.click(p.button("Requests"));
  if ((await p.value(p.label("Collection"))) !== alpha) {
    await p.choose(p.label("Collection"), alpha);
    await p.label("Open request Ping");
  }
  await p.click(p.label("Open request Ping"));
  await p.fill(p.label("URL"), url);
  await p.see("● Ping");
}

/** The question shows Save all first, Return (a real key) answers it, and Ping's edit is on disk. */
async function returnSaves(what, discard, url) {
  await p.until(async () => (await focusedDefault()) === "Save all", `${what}: the question, Save all focused`);
  assert.deepEqual(await buttons(), ["Save all", discard, "Cancel"], what);
  p.xkey("Return");
  await p.until(() => pingFile().includes(`url: ${url}\n`), `${what}: Ping saved`);
}

test("Return in a question that would drop unsaved tabs saves them, and the action goes on", async () => {
  const cases = [
    {
      what: "another collection opened",
      discard: "Open without saving",
      start: async () => p.choose(p.label("Collection"), join(ws, "beta")),
      done: async () => (await p.value(p.label("Collection"))) === join(ws, "beta"),
    },
    {
      what: "a new collection made",
      discard: "Create without saving",
      start: async () => {
        await p.fill(p.label("New collection name"), "Gamma");
        await p.click(p.button("Create collection"));
      },
      done: async () => existsSync(join(ws, "gamma")) && (await p.value(p.label("Collection"))) === join(ws, "gamma"),
    },
    {
      what: "a collection imported",
      discard: "Import without saving",
      start: async () => {
        await p.click(p.button("Import"));
        await p.fill(p.label("Collection text to import"), "curl https://example.test/imported");
        await p.click(p.button("Import text"));
      },
      done: async () => /Imported "[^"]+" with 1 request\(s\)\./.test(await p.text()),
    },
  ];
  for (const [n, c] of cases.entries()) {
    const url = `http://alpha.test/ping?case=${n}`;
    await editPing(url);
    await c.start();
    await returnSaves(c.what, c.discard, url);
    await p.until(c.done, `${c.what}: done`);
    assert.equal(await p.s.execute(`return !!document.querySelector('[role=dialog]');`), false, c.what);
  }
});

test("Return in the window's close question saves the unsaved tabs, then the window closes", async () => {
  const url = "http://alpha.test/ping?closing=1";
  await editPing(url);
  await p.w.invoke("plugin:window|close");
  await returnSaves("the window's close", "Close without saving", url);
  let gone = false;
  for (let i = 0; i < 200 && !gone; i++) {
    try {
      await p.s.url();
      await new Promise((r) => setTimeout(r, 50));
    } catch {
      gone = true;
    }
  }
  assert.ok(gone, "the window is still there");
});
