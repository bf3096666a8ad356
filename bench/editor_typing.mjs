// Steady typing in the body editor, in the real window (Xvfb, WebKitWebDriver, the window tests'
// harness): 200 characters typed as real X key events (xdotool, XTEST) 20 ms apart, with the
// caret on line 2,500 of a 5,004-line JSON body, and beside it the same keys on line 5 of a
// 10-line body. The figure is the time from the last key's press (when xdotool returns) to the
// frame in which the editor holds the whole typed text: what a person who types steadily waits
// at the end. The two bodies are taken in turn, several rounds each, in the same window.
//
//   node bench/editor_typing.mjs     (the program is $KELVANORE_BINARY or build/desktop/kelvanore)
//   taskset -c 0,1 node bench/editor_typing.mjs      (2 cores)
//
// Goal: on 2 quiet cores, the text complete within 100 ms of the last key in both bodies; the
// large body within 1.5 times the small one on a loaded machine.

import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { makeSandbox, startWindow, invokeHeadless } from "../tests/window/support/harness.mjs";

const ROUNDS = 5;
const KEYS = 200;
const typed = "abcdefghij".repeat(KEYS / 10);
const BODIES = [
  // 5 lines an item and 4 around them
  { name: "Big body", path: "big.yaml", items: 1000, line: 2500 },
  { name: "Small body", path: "small.yaml", items: 1, line: 5, extra: 1 },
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
  const items = Array.from({ length: b.items }, (_, i) => ({ id: i, name: `item ${i}`, price: i / 10 }));
  const body = b.extra ? { items, note: "n" } : { items };
  run("request_save", {
    root,
    requestPath: b.path,
    request: { name: b.name, method: "POST", url: "http://127.0.0.1:1/", headers: {}, auth: null, params: {}, body, examples: [] },
  });
}

// The request opened, its first text back, the caret at the end of the given line, the focus in
// the editor; then a watch that notes (Date.now) the first frame in which the text is complete.
const prepare = (body) => `
  const until = async (fn) => { for (let i = 0; i < 600; i++) { const v = fn(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); } throw new Error("not shown"); };
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  (await until(() => document.querySelector('[aria-label="Open request ${body.name}"]'))).click();
  (await until(() => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Body"))).click();
  const content = await until(() =>
    [...document.querySelectorAll('.cm-content[aria-label="Body"]')].find((c) => c.offsetParent && c.value.includes('"name": "item ${body.items - 1}"') && !c.value.includes('"name": "item ${body.items}"')),
  );
  window.firstText ??= {};
  const first = (window.firstText[${JSON.stringify(body.name)}] ??= content.value);
  if (content.value !== first) content.value = first;
  for (let i = 0; i < 3; i++) await frame();
  const lines = first.split("\\n");
  content.focus();
  // the caret at the end of the line: scrolled so that the line is drawn, then placed in it
  const scroller = content.parentElement;
  scroller.scrollTop = scroller.scrollHeight * (${body.line} - 1) / lines.length - scroller.clientHeight / 2;
  for (let i = 0; i < 3; i++) await frame();
  const wanted = lines[${body.line} - 1];
  const drawn = [...content.querySelectorAll(".cm-line")];
  const gutter = [...document.querySelectorAll(".cm-lineNumbers .cm-gutterElement")];
  const line = drawn.find((l, i) => l.textContent === wanted && gutter.some((g) => g.textContent === "${body.line}"));
  if (!line) throw new Error("line ${body.line} not drawn");
  getSelection().collapse(line, line.childNodes.length);
  for (let i = 0; i < 3; i++) await frame();
  const caretLine = Number(document.querySelector(".cm-activeLineGutter")?.textContent);
  const goal = ${JSON.stringify(typed)};
  // The watch reads the caret's drawn line in each frame and the editor's whole text only once that
  // line holds the typed text: reading the whole text in every frame would add a copy of the large
  // body to each frame of the typing it measures.
  window.complete = new Promise((done) => {
    const watch = () => {
      const at = getSelection().focusNode;
      const drawnLine = at && (at.nodeType === 1 ? at : at.parentElement).closest(".cm-line");
      if (drawnLine?.textContent.endsWith(goal) && content.value.length >= first.length + goal.length && content.value.includes(goal)) done(Date.now());
      else requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  return { lines: lines.length, caretLine };
`;

// CPU time (ms) of each thread of this bench's descendants (Xvfb, the driver, the program and its
// web process), summed by process and thread name, the digits of a numbered thread as N
// ("llvmpipe-N"): the work of a typing run, read before and after it.
const ticksPerMs = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" })) / 1000;
const statOfTyping = (path) => {
  try {
    const s = readFileSync(path, "utf8");
    const close = s.lastIndexOf(")");
    const f = s.slice(close + 2).split(" ");
    return { name: s.slice(s.indexOf("(") + 1, close), parent: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return null; // ended meanwhile
  }
};
const cpuOfWindow = () => {
  const procs = new Map();
  for (const d of readdirSync("/proc")) if (/^\d+$/.test(d)) procs.set(Number(d), statOfTyping(`/proc/${d}/stat`));
  const ours = (pid) => {
    for (let p = procs.get(pid)?.parent; p > 1; p = procs.get(p)?.parent) if (p === process.pid) return true;
    return false;
  };
  const byName = new Map();
  for (const [pid, proc] of procs) {
    if (!proc || !ours(pid)) continue;
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {}
    for (const t of tasks) {
      const thread = statOfTyping(`/proc/${pid}/task/${t}/stat`);
      if (!thread) continue;
      const name = `${proc.name}/${thread.name.replace(/\d+/g, "N")}`;
      byName.set(name, (byName.get(name) ?? 0) + thread.ticks / ticksPerMs);
    }
  }
  return byName;
};

const w = await startWindow({ sandbox });
const xdotool = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: w.display }, encoding: "utf8" });
try {
  await w.session.setTimeouts({ script: 600000 });
  const results = BODIES.map(() => []);
  const cpu = BODIES.map(() => new Map());
  const shape = [];
  const load = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const [b, body] of BODIES.entries()) {
      shape[b] = await w.run(prepare(body));
      if (shape[b].caretLine !== body.line) throw new Error(`${body.name}: the caret on line ${shape[b].caretLine}`);
      load.push(loadavg()[0]);
      const cpuBefore = cpuOfWindow();
      xdotool("type", "--delay", "20", typed);
      const lastKey = Date.now();
      // one call that waits in the page: a poll from here would run scripts in the page as it catches up
      const complete = await w.run("return await Promise.race([window.complete, new Promise((r) => setTimeout(() => r(null), 30000))]);");
      if (complete === null) throw new Error(`${body.name}: the text was not complete 30 s after the last key`);
      results[b].push(Math.max(0, complete - lastKey));
      for (const [name, ms] of cpuOfWindow()) cpu[b].set(name, (cpu[b].get(name) ?? 0) + ms - (cpuBefore.get(name) ?? 0));
    }
  }
  const stats = (a) => {
    const s = [...a].sort((x, y) => x - y);
    return { min: s[0], median: s[(s.length - 1) >> 1], max: s[s.length - 1] };
  };
  const [big, small] = results.map(stats);
  const f = (s) => `min ${s.min} ms, median ${s.median} ms, max ${s.max} ms`;
  console.log(`${KEYS} keys typed 20 ms apart (xdotool), ${ROUNDS} rounds, the bodies taken in turn; load average ${Math.min(...load).toFixed(1)}-${Math.max(...load).toFixed(1)}`);
  console.log(`  ${shape[0].lines}-line body, caret on line ${shape[0].caretLine}: last key to text complete ${f(big)} (goal: 100 ms)`);
  console.log(`  ${shape[1].lines}-line body, caret on line ${shape[1].caretLine}: last key to text complete ${f(small)} (goal: 100 ms)`);
  console.log(`  large against small: ${(big.median / Math.max(1, small.median)).toFixed(2)} by medians (goal: within 1.5)`);
  // CPU a key, from the first key to the text complete, and its largest parts
  for (const [b, body] of BODIES.entries()) {
    const perKey = [...cpu[b]].map(([name, ms]) => [name, ms / (KEYS * ROUNDS)]).sort((x, y) => y[1] - x[1]);
    const total = perKey.reduce((sum, [, ms]) => sum + ms, 0);
    const parts = perKey.filter(([, ms]) => ms >= 0.1).slice(0, 6).map(([name, ms]) => `${name} ${ms.toFixed(1)}`);
    console.log(`  CPU a key, ${body.name.toLowerCase()}: ${total.toFixed(1)} ms (${parts.join(", ")})`);
  }
} finally {
  await w.stop();
}
