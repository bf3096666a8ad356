// A keystroke in the body editor of a request whose JSON body has 5,000 lines, in the real window
// (Xvfb, WebKitWebDriver, the window tests' harness), with the caret in the middle of the text.
// A character goes in through the browser's editing (as a typed one does: the editor reads it back
// from its element), Return and Backspace as key events that the editor's keymap takes.
//
// A typed key comes to the page as a task of its own, and the window shows its effect at the next
// frame. So each key is pressed from a task of its own and timed in two parts: the key, from before
// it to the end of its task and of the tasks it queued (the editor has updated and read the new
// selection, the tab holds the new text, the page has rendered), and the frame that follows it,
// from the frame's first callback (the editor measures there) through style, layout and paint to
// the task after it. The figure is their sum, without the wait for the frame between them: the
// time the page's thread spends on one keystroke, which must stay under a frame for typing to keep
// up. Also printed: when the frame was done after the key (the wait included), and the former
// figure, with the key pressed inside a frame's callbacks and timed to the next task, which holds
// the key and that frame's rendering but not the editor's measuring, left to the frame after.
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
  // 240 keystrokes and their frames take longer than a test's script on a slow machine
  await w.session.setTimeouts({ script: 600000 });
  const result = await w.run(`
    const until = async (fn) => { for (let i = 0; i < 600; i++) { const v = fn(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); } throw new Error("not shown"); };
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    (await until(() => document.querySelector('[aria-label="Open request Big body"]'))).click();
    (await until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Body"))).click();
    const content = await until(() => document.querySelector('.cm-content[aria-label="Body"]'));
    const lines = content.value.split("\\n").length;
    content.focus();
    // the caret in the middle of the text: the editor scrolled half way, then the middle one of
    // the lines it has drawn
    content.parentElement.scrollTop = content.parentElement.scrollHeight / 2;
    for (let i = 0; i < 3; i++) await frame();
    const drawn = content.querySelectorAll(".cm-line");
    const mid = drawn[drawn.length >> 1];
    getSelection().collapse(mid, mid.childNodes.length);
    for (let i = 0; i < 2; i++) await frame();
    const caretLine = Number(document.querySelector(".cm-activeLineGutter")?.textContent);
    const taskChannel = new MessageChannel();
    const nextTask = () => new Promise((r) => { taskChannel.port1.onmessage = () => r(performance.now()); taskChannel.port2.postMessage(0); });
    const frameChannel = new MessageChannel();
    // the next frame: when its callbacks start, and the task after its rendering
    const nextFrame = () => new Promise((r) => requestAnimationFrame(() => {
      const start = performance.now();
      frameChannel.port1.onmessage = () => r({ start, end: performance.now() });
      frameChannel.port2.postMessage(0);
    }));
    // A key pressed from a task of its own: the end of its task (a message posted before the key
    // comes right after it), the end of the tasks the key queued (selection changes: a message
    // posted after the key's task), and the frame. The page's time is the key's task, the frame
    // and whatever of the queued tasks ran apart from the frame.
    const typed = (press) => new Promise((resolve) => {
      const painted = nextFrame();
      let t0 = 0, keyEnd = 0;
      taskChannel.port1.onmessage = () => {
        keyEnd = performance.now();
        taskChannel.port1.onmessage = async () => {
          const queuedEnd = performance.now();
          const f = await painted;
          const frame = f.end - f.start;
          let total;
          if (f.start >= queuedEnd) total = queuedEnd - t0 + frame;
          else if (f.start >= keyEnd) total = keyEnd - t0 + frame + Math.max(0, queuedEnd - f.end);
          else total = Math.max(queuedEnd, f.end) - t0;
          resolve({ total, frame, key: total - frame, shown: f.end - t0 });
        };
        taskChannel.port2.postMessage(0);
      };
      t0 = performance.now();
      taskChannel.port2.postMessage(0);
      press();
    });
    const key = (k, code) => content.dispatchEvent(new KeyboardEvent("keydown", { key: k, code: k, keyCode: code, bubbles: true, cancelable: true }));
    const kinds = {
      character: () => document.execCommand("insertText", false, "x"),
      Return: () => key("Enter", 13),
      Backspace: () => key("Backspace", 8),
    };
    const out = {};
    for (const [name, press] of Object.entries(kinds)) {
      const t = { total: [], key: [], frame: [], shown: [], former: [], formerFrame: [] };
      for (let i = 0; i < 40; i++) {
        // as a typed key: a task of its own, then its frame
        await frame();
        await frame();
        await nextTask();
        let before = content.value.length;
        const k = await typed(press);
        for (const part of ["total", "key", "frame", "shown"]) t[part].push(k[part]);
        if (content.value.length === before) throw new Error(name + " changed nothing");
        // the former figure: the key pressed in a frame's callbacks, to the next task
        await frame();
        await frame();
        before = content.value.length;
        const t1 = performance.now();
        press();
        t.former.push((await nextTask()) - t1);
        await frame();
        t.formerFrame.push(performance.now() - t1);
        if (content.value.length === before) throw new Error(name + " changed nothing");
      }
      // of 40 sorted times, the 20th is the median and the 38th the 95th percentile
      const pick = (a) => { a.sort((x, y) => x - y); return { median: a[19], p95: a[37], worst: a[39] }; };
      out[name] = Object.fromEntries(Object.entries(t).map(([k, a]) => [k, pick(a)]));
    }
    return { lines, caretLine, out };
  `);
  console.log(`body editor of ${result.lines} lines, the caret on line ${result.caretLine}`);
  const ms = (v) => `${v.toFixed(2)} ms`;
  for (const [name, t] of Object.entries(result.out)) {
    console.log(
      `keystroke (${name}): median ${ms(t.total.median)}, p95 ${ms(t.total.p95)}, worst ${ms(t.total.worst)} (goal: under 16 ms); ` +
        `the key ${ms(t.key.median)} and its frame ${ms(t.frame.median)} (medians); frame done after a median ${ms(t.shown.median)}`,
    );
    console.log(
      `  pressed in a frame's callbacks, to the next task: median ${ms(t.former.median)}, p95 ${ms(t.former.p95)}, worst ${ms(t.former.worst)}; ` +
        `next frame after a median ${ms(t.formerFrame.median)}`,
    );
  }
} finally {
  await w.stop();
}
