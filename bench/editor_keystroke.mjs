// A keystroke in the body editor of a request whose JSON body has 5,000 lines, in the real window
// (Xvfb, WebKitWebDriver, the window tests' harness). A character goes in through the browser's
// editing (as a typed one does: the editor reads it back from its element), Return and Backspace
// as key events that the editor's keymap takes. Each is timed from before the key to the next
// task, when the editor has updated, the tab holds the new text and the page has rendered. Also
// prints the same keystroke's time to the frame after it.
//
//   node bench/editor_keystroke.mjs     (the program is $KELVANORE_BINARY or build/desktop/kelvanore)
//
// Goal: a keystroke under 16 ms on 2 cores.

import { makeSandbox, startWindow, invokeHeadless } from "../tests/window/support/harness.mjs";

// 4 + 5 lines a item: 5,004 lines
const ITEMS = 1000;
const sandbox = makeSandbox();
const run = (name, args) => {
  const r = invokeHeadless(sandbox.env, name, args);
  if (r.code !== 0) throw new Error(`${name}: ${r.out}${r.err}`);
  return JSON.parse(r.out);
};
run("onboarding_use_default", {});
const ws = run("settings_get", {}).activeWorkspaceRoot;
const root = run("collection_create", { root: ws, name: "Bench" }).root;
// pretty-printed, a line for each brace and field
const items = Array.from({ length: ITEMS }, (_, i) => ({ id: i, name: `item ${i}`, price: i / 10 }));
const body = { items };
run("request_save", {
  root,
  requestPath: "big.yaml",
  request: { name: "Big body", method: "POST", url: "http://127.0.0.1:1/", headers: {}, auth: null, params: {}, body, examples: [] },
});

const w = await startWindow({ sandbox });
try {
  const result = await w.run(`
    const until = async (fn) => { for (let i = 0; i < 600; i++) { const v = fn(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); } throw new Error("not shown"); };
    (await until(() => document.querySelector('[aria-label="Open request Big body"]'))).click();
    (await until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Body"))).click();
    const content = await until(() => document.querySelector('.cm-content[aria-label="Body"]'));
    const lines = content.value.split("\\n").length;
    content.focus();
    // the caret in the middle of the text
    const mid = content.querySelector(".cm-line:nth-child(" + Math.max(1, content.querySelectorAll(".cm-line").length >> 1) + ")");
    getSelection().collapse(mid, mid.childNodes.length);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const channel = new MessageChannel();
    const nextTask = () => new Promise((r) => { channel.port1.onmessage = () => r(); channel.port2.postMessage(0); });
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const key = (k, code) => content.dispatchEvent(new KeyboardEvent("keydown", { key: k, code: k, keyCode: code, bubbles: true, cancelable: true }));
    const kinds = {
      character: () => document.execCommand("insertText", false, "x"),
      Return: () => key("Enter", 13),
      Backspace: () => key("Backspace", 8),
    };
    const out = {};
    for (const [name, press] of Object.entries(kinds)) {
      const task = [];
      const painted = [];
      for (let i = 0; i < 40; i++) {
        const before = content.value.length;
        const t0 = performance.now();
        press();
        await nextTask();
        task.push(performance.now() - t0);
        await frame();
        painted.push(performance.now() - t0);
        if (content.value.length === before) throw new Error(name + " changed nothing");
        await frame();
      }
      task.sort((a, b) => a - b);
      painted.sort((a, b) => a - b);
      out[name] = { median: task[20], worst: task[39], frame: painted[20] };
    }
    return { lines, out };
  `);
  console.log(`body editor of ${result.lines} lines`);
  for (const [name, t] of Object.entries(result.out)) {
    console.log(`keystroke (${name}): median ${t.median.toFixed(2)} ms, worst ${t.worst.toFixed(2)} ms (goal: under 16 ms); next frame after a median ${t.frame.toFixed(2)} ms`);
  }
} finally {
  await w.stop();
}
