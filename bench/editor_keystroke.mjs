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
// Beside it, as a reference, the same keys in the same editor holding a 54-line body, in the same
// window, the two taken in turn three times: the small body's figure is what a key costs the
// editor and the window whatever the text's length, and the ratio of the two is what the 5,000
// lines add. The two times are taken within a minute of each other, so that a machine whose speed
// drifts moves both.
//
//   node bench/editor_keystroke.mjs     (the program is $KELVANORE_BINARY or build/desktop/kelvanore)
//
// Goal: a keystroke under 16 ms on 2 cores.

import { makeSandbox, startWindow, invokeHeadless } from "../tests/window/support/harness.mjs";

// 4 + 5 lines a item: 5,004 lines, and 54 for the reference
const BODIES = [
  { name: "Big body", path: "big.yaml", items: 1000 },
  { name: "Small body", path: "small.yaml", items: 10 },
];
const sandbox = makeSandbox();
const run = (name, args) => {
  const r = invokeHeadless(sandbox.env, name, args);
  if (r.code !== 0) throw new Error(`${name}: ${r.out}${r.err}`);
  return JSON.parse(r.out);
};
run("onboarding_use_default", {});
const ws = run("settings_get", {}).activeWorkspaceRoot;
const root = run("collection_create", { root: ws, name: "Bench" }).root;
for (const b of BODIES) {
  // pretty-printed, a line for each brace and field
  const items = Array.from({ length: b.items }, (_, i) => ({ id: i, name: `item ${i}`, price: i / 10 }));
  run("request_save", {
    root,
    requestPath: b.path,
    request: { name: b.name, method: "POST", url: "http://127.0.0.1:1/", headers: {}, auth: null, params: {}, body: { items }, examples: [] },
  });
}

// The keys in one body: the request opened, its text as it was at the first time (keys of an
// earlier turn undone), the caret in the middle; each kind's times, 40 keys.
const keysIn = (body) => `
    const until = async (fn) => { for (let i = 0; i < 600; i++) { const v = fn(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); } throw new Error("not shown"); };
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    (await until(() => document.querySelector('[aria-label="Open request ${body.name}"]'))).click();
    (await until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Body"))).click();
    // this body's editor, not the one of the tab shown before: the last item is in its text
    const content = await until(() =>
      [...document.querySelectorAll('.cm-content[aria-label="Body"]')].find((c) => c.offsetParent && c.value.includes('"name": "item ${body.items - 1}"') && !c.value.includes('"name": "item ${body.items}"')),
    );
    window.firstText ??= {};
    const first = (window.firstText[${JSON.stringify(body.name)}] ??= content.value);
    if (content.value !== first) content.value = first;
    for (let i = 0; i < 3; i++) await frame();
    const lines = content.value.split("\\n").length;
    if (lines !== ${5 * body.items + 4}) throw new Error("the editor holds " + lines + " lines");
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
      out[name] = t;
    }
    return { lines, caretLine, out };
  `;

const TURNS = 3;
const w = await startWindow({ sandbox });
try {
  // 240 keystrokes and their frames take longer than a test's script on a slow machine
  await w.session.setTimeouts({ script: 600000 });
  // every time of every turn, by body, kind and part
  const times = BODIES.map(() => ({}));
  const shape = [];
  const turnMedians = BODIES.map(() => ({}));
  // of n sorted times, the middle one and the 95th percentile
  const pick = (a) => { a.sort((x, y) => x - y); return { median: a[(a.length - 1) >> 1], p95: a[Math.ceil(a.length * 0.95) - 1], worst: a[a.length - 1] }; };
  for (let turn = 0; turn < TURNS; turn++) {
    for (const [b, body] of BODIES.entries()) {
      const result = await w.run(keysIn(body));
      shape[b] = result;
      for (const [name, t] of Object.entries(result.out)) {
        times[b][name] ??= {};
        for (const [part, a] of Object.entries(t)) (times[b][name][part] ??= []).push(...a);
        (turnMedians[b][name] ??= []).push(pick([...t.total]).median);
      }
    }
  }
  const ms = (v) => `${v.toFixed(2)} ms`;
  const [big, small] = times.map((byKind) =>
    Object.fromEntries(Object.entries(byKind).map(([name, t]) => [name, Object.fromEntries(Object.entries(t).map(([k, a]) => [k, pick(a)]))])),
  );
  console.log(
    `body editor of ${shape[0].lines} lines, the caret on line ${shape[0].caretLine}; reference: ${shape[1].lines} lines, the caret on line ${shape[1].caretLine}; ` +
      `${TURNS} turns of 40 keys of each kind in each, taken in turn`,
  );
  for (const [name, t] of Object.entries(big)) {
    console.log(
      `keystroke (${name}): median ${ms(t.total.median)}, p95 ${ms(t.total.p95)}, worst ${ms(t.total.worst)} (goal: under 16 ms); ` +
        `the key ${ms(t.key.median)} and its frame ${ms(t.frame.median)} (medians); frame done after a median ${ms(t.shown.median)}`,
    );
    console.log(
      `  pressed in a frame's callbacks, to the next task: median ${ms(t.former.median)}, p95 ${ms(t.former.p95)}, worst ${ms(t.former.worst)}; ` +
        `next frame after a median ${ms(t.formerFrame.median)}`,
    );
    const r = small[name];
    const turns = turnMedians[0][name].map((m, i) => (m / turnMedians[1][name][i]).toFixed(2)).join(", ");
    console.log(
      `  reference, ${shape[1].lines} lines: median ${ms(r.total.median)}, p95 ${ms(r.total.p95)} (the key ${ms(r.key.median)}, its frame ${ms(r.frame.median)}); ` +
        `${shape[0].lines} lines against ${shape[1].lines}: ${(t.total.median / r.total.median).toFixed(2)} (by turn: ${turns})`,
    );
  }
} finally {
  await w.stop();
}
