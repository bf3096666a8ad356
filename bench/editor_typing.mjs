// Steady typing in the body editor, in the real window (Xvfb, WebKitWebDriver, the window tests'
// harness): 200 characters typed as real X key events (xdotool, XTEST) 20 ms apart, with the
// caret on line 2,500 of a 5,004-line JSON body, and beside it the same keys on line 5 of a
// 10-line body. The figure is the time from the last key's press to the frame in which the editor
// holds the whole typed text: what a person who types steadily waits at the end. The keys go where
// a person types them: each round opens the request afresh from the tree (a real click on its row),
// puts the caret at the end of the line with a real click, and types at once, into an editor that
// has just been made and parsed only what it showed first.
//
// The keys' pace is measured, not taken from xdotool's word: the xdotool of Debian 12 halves its
// --delay twice (a quarter after the press, a quarter after the release) and adds its own work
// (1-2 ms a key, more on a loaded machine), so "--delay 20" types a key every 11-12 ms. The bench
// sets the delay from the pace of the round before (the first, uncounted round sets it first) and
// fails when a counted round's keys did not come within a quarter of the interval asked for. A
// key's slot starts with its press and ends with the waits, so the last key was pressed one
// interval before xdotool returns; the figure counts from there.
//
// The large body against the small one: a page that keeps up shows the last key in the first frame
// after it, 0-17 ms later as the key falls between two frames, and what the user sees cannot tell
// two such lags apart. The ratio therefore takes each median as at least one frame of the display
// (16.7 ms at 60 Hz). The two bodies are taken in turn, several rounds each, in the same window. A first
// round of both, before the counted ones, is printed apart: in it the engine compiles the
// editor's code, which the body typed first would otherwise pay for alone.
//
//   node bench/editor_typing.mjs     (the program is $KELVANORE_BINARY or build/desktop/kelvanore)
//   taskset -c 0,1 node bench/editor_typing.mjs      (2 cores)
//   taskset -c 0,1 node bench/editor_typing.mjs --load=spin:1     (2 cores, one shared with a busy loop)
//   node bench/editor_typing.mjs --interval=12     (keys 12 ms apart instead of 20)
//
// Goal: on 2 quiet cores, the text complete within 100 ms of the last key in both bodies; the
// large body within 1.5 times the small one on a loaded machine.
//
// The loaded machine, which the bench starts itself with --load and stops at its end:
//   --load=spin:N   N busy loops (a shell's empty loop, at the default priority) on the bench's own
//                   cores, beside the window: they take the CPU the window's processes would have
//                   between keys, as the scheduler shares it (with 2 cores and 1 loop, about 1.3
//                   cores are left to the window; with 2 loops, about 1).
//   --load=build    a compiler on each of the machine's other cores (the cores the bench is not
//                   pinned to), at nice 10, compiling a C++ file of standard-library templates
//                   at -O2 again and again: what a build beside the window does to its caches,
//                   memory bandwidth and the host's share of the machine, without taking its cores.
// The line of figures names the load and the load average (uptime's one-minute figure, which
// counts the whole machine) seen at each run's start.

import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { makeSandbox, startWindow, invokeHeadless } from "../tests/window/support/harness.mjs";
import { bodyLineEnd } from "../tests/page/support/page.mjs";

const ROUNDS = 5;
const KEYS = 200;
// the interval between two keys, ms (--interval=MS)
const INTERVAL = Number(process.argv.find((a) => a.startsWith("--interval="))?.slice("--interval=".length) ?? 20);
const typed = "abcdefghij".repeat(KEYS / 10);
const BODIES = [
  // 5 lines an item and 4 around them
  { name: "Big body", path: "big.yaml", items: 1000, line: 2500 },
  { name: "Small body", path: "small.yaml", items: 1, line: 5, extra: 1 },
];

// The load of --load, started before the window and stopped at the end (also when the bench fails).
const loadArg = process.argv.find((a) => a.startsWith("--load="))?.slice("--load=".length) ?? "none";
const loaders = [];
let loadDir = null;
const stopLoad = () => {
  for (const child of loaders) if (child.exitCode === null) process.kill(child.detached ? -child.pid : child.pid, "SIGKILL");
  loaders.length = 0;
  if (loadDir) rmSync(loadDir, { recursive: true, force: true });
};
process.on("exit", stopLoad);
if (/^spin:\d+$/.test(loadArg)) {
  // in the bench's own session, as the window is: the scheduler weighs each loop as one more thread
  // of that session's (autogroup's), not as a session of its own
  for (let i = 0; i < Number(loadArg.slice(5)); i++) loaders.push(spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
} else if (loadArg === "build") {
  const ours = new Set(execFileSync("taskset", ["-cp", String(process.pid)], { encoding: "utf8" }).split(":")[1].trim().split(",").flatMap((r) => {
    const [a, b = a] = r.split("-").map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  }));
  const others = Array.from({ length: Number(execFileSync("nproc", ["--all"], { encoding: "utf8" })) }, (_, i) => i).filter((c) => !ours.has(c));
  if (others.length === 0) throw new Error("--load=build: the bench is pinned to every core; pin it to some (taskset -c 0,1)");
  loadDir = mkdtempSync(join(tmpdir(), "typing-load-"));
  const source = join(loadDir, "load.cpp");
  writeFileSync(source, [
    "#include <algorithm>", "#include <map>", "#include <regex>", "#include <string>", "#include <unordered_map>", "#include <vector>",
    "std::string f(const std::vector<std::string>& v) { std::map<std::string, int> m; std::unordered_map<int, std::string> u;",
    "  for (const auto& s : v) { m[s]++; u[int(s.size())] = s; }",
    "  std::regex r(\"[a-z]+\\\\d*\"); std::string out; for (auto& [k, n] : m) if (std::regex_match(k, r)) out += k + std::to_string(n);",
    "  std::ranges::sort(out); return out; }",
  ].join("\n"));
  for (const core of others) {
    const loop = `while :; do g++ -std=c++23 -O2 -c -o /dev/null ${source} || exit 1; done`;
    const child = spawn("taskset", ["-c", String(core), "nice", "-n", "10", "sh", "-c", loop], { detached: true, stdio: "ignore" });
    child.detached = true;
    loaders.push(child);
  }
} else if (loadArg !== "none") {
  throw new Error(`--load=${loadArg}: spin:N or build`);
}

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

// Where people type: each round the request is opened afresh from the tree (its tab, with the keys
// of the round before, closed without saving first), the Body shown, and the caret put at the end
// of the given line by a real click on it, scrolled into view; the keys follow at once, while the
// editor is still new. Then a watch that notes (Date.now) the first frame in which the text is
// complete.
const closeTab = (body) => `
  const until = async (fn) => { for (let i = 0; i < 600; i++) { const v = fn(); if (v) return v; await new Promise((r) => setTimeout(r, 50)); } throw new Error("not shown"); };
  const close = document.querySelector('[aria-label="Close tab ${body.name}"]');
  if (close) {
    close.click();
    const discard = await until(() => document.querySelector('[role=dialog]') ? [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent === "Discard") : !document.querySelector('[aria-label="Close tab ${body.name}"]'));
    if (discard instanceof HTMLElement) discard.click();
    await until(() => !document.querySelector('[aria-label="Close tab ${body.name}"]'));
  }
  const row = await until(() => document.querySelector('[aria-label="Open request ${body.name}"]'));
  const r = row.getBoundingClientRect();
  return { x: r.left + Math.min(r.width / 2, 60), y: r.top + r.height / 2 };
`;
const shown = (body) => `
  const until = async (fn) => { for (let i = 0; i < 600; i++) { const v = fn(); if (v) return v; await new Promise((r) => setTimeout(r, 20)); } throw new Error("not shown"); };
  const bodyButton = [...document.querySelectorAll('[aria-label="Request parts"] button')].find((b) => b.textContent.trim() === "Body");
  if (bodyButton.getAttribute("aria-selected") !== "true") bodyButton.click();
  // this body's editor, not the one of the tab shown before: the last item is in its text
  await until(() =>
    [...document.querySelectorAll('.cm-content[aria-label="Body"]')].find((c) => c.offsetParent && c.value.includes('"name": "item ${body.items - 1}"') && !c.value.includes('"name": "item ${body.items}"')),
  );
  return true;
`;
const watch = (body) => `
  const content = document.querySelector('.cm-content[aria-label="Body"]');
  const first = content.value;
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
  return { lines: first.split("\\n").length, caretLine };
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
  // the load of --load is not the window's
  const load = new Set(loaders.map((l) => l.pid));
  const ours = (pid) => {
    if (load.has(pid)) return false;
    for (let p = procs.get(pid)?.parent; p > 1; p = procs.get(p)?.parent) {
      if (load.has(p)) return false;
      if (p === process.pid) return true;
    }
    return false;
  };
  const byName = new Map();
  for (const [pid, proc] of procs) {
    if (!proc || !ours(pid)) continue;
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {}
    let live = 0;
    for (const t of tasks) {
      const thread = statOfTyping(`/proc/${pid}/task/${t}/stat`);
      if (!thread) continue;
      live += thread.ticks;
      const name = `${proc.name}/${thread.name.replace(/\d+/g, "N")}`;
      byName.set(name, (byName.get(name) ?? 0) + thread.ticks / ticksPerMs);
    }
    // The process's own figure also holds the threads that have ended (the engine's compiler
    // threads come and go): what the live ones do not account for is counted apart.
    const ended = `${proc.name}/(ended threads)`;
    byName.set(ended, (byName.get(ended) ?? 0) + (proc.ticks - live) / ticksPerMs);
  }
  return byName;
};

const w = await startWindow({ sandbox });
const xdotool = (...args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: w.display }, encoding: "utf8" });
// A real click at a point of the page.
const clickAt = async (p) => {
  const win = await w.session.windowRect();
  xdotool("mousemove", "--sync", String(Math.round(win.x + p.x)), String(Math.round(win.y + p.y)), "click", "1");
};
// The body opened afresh from the tree and the caret at the end of its line; the watch set.
const prepare = async (body) => {
  await clickAt(await w.run(closeTab(body)));
  await w.run(shown(body));
  for (let attempt = 0; ; attempt++) {
    let at = null;
    for (let i = 0; i < 200 && !(at = await w.run(bodyLineEnd(body.line))); i++) await new Promise((r) => setTimeout(r, 20));
    if (!at) throw new Error(`${body.name}: line ${body.line} not drawn`);
    await clickAt(at);
    let line = 0;
    for (let i = 0; i < 100 && !(line = await w.run(`return Number(document.querySelector(".cm-activeLineGutter")?.textContent) || 0;`)); i++) await new Promise((r) => setTimeout(r, 20));
    // the editor measured its lines anew after the scroll, and the line moved under the pointer
    if (line === body.line) break;
    if (attempt === 5) throw new Error(`${body.name}: the caret on line ${line}, not ${body.line}`);
  }
  return w.run(watch(body));
};
try {
  await w.session.setTimeouts({ script: 600000 });
  const results = BODIES.map(() => []);
  const cpu = BODIES.map(() => new Map());
  const shape = [];
  const load = [];
  const first = [];
  const intervals = [];
  // xdotool's --delay: twice the interval, less xdotool's own time a key once measured
  let delay = 2 * INTERVAL;
  for (let round = -1; round < ROUNDS; round++) {
    for (const [b, body] of BODIES.entries()) {
      shape[b] = await prepare(body);
      load.push(loadavg()[0]);
      const cpuBefore = cpuOfWindow();
      const firstKey = Date.now();
      xdotool("type", "--delay", String(delay), typed);
      const returned = Date.now();
      const interval = (returned - firstKey) / KEYS;
      // xdotool's own time a key, taken off the next round's delay
      delay = Math.max(0, Math.round(2 * (INTERVAL - (interval - delay / 2))));
      const lastKey = returned - interval;
      // one call that waits in the page: a poll from here would run scripts in the page as it catches up
      const complete = await w.run("return await Promise.race([window.complete, new Promise((r) => setTimeout(() => r(null), 30000))]);");
      if (complete === null) {
        const line = await w.run(`const at = getSelection().focusNode; return at && (at.nodeType === 1 ? at : at.parentElement).closest(".cm-line")?.textContent;`);
        throw new Error(`${body.name}, round ${round}: the text was not complete 30 s after the last key; the caret's line holds ${JSON.stringify(line)}`);
      }
      if (round < 0) {
        first[b] = Math.max(0, complete - lastKey);
        continue;
      }
      if (Math.abs(interval - INTERVAL) > INTERVAL / 4) throw new Error(`${body.name}: the keys came ${interval.toFixed(1)} ms apart, not ${INTERVAL}`);
      intervals.push(interval);
      results[b].push(Math.max(0, complete - lastKey));
      for (const [name, ms] of cpuOfWindow()) cpu[b].set(name, (cpu[b].get(name) ?? 0) + ms - (cpuBefore.get(name) ?? 0));
    }
  }
  const stats = (a) => {
    const s = [...a].sort((x, y) => x - y);
    return { min: s[0], median: s[(s.length - 1) >> 1], max: s[s.length - 1] };
  };
  const [big, small] = results.map(stats);
  const f = (s) => `min ${s.min.toFixed(0)} ms, median ${s.median.toFixed(0)} ms, max ${s.max.toFixed(0)} ms`;
  const frameMs = 1000 / 60;
  console.log(`${KEYS} keys typed ${INTERVAL} ms apart (xdotool; measured ${Math.min(...intervals).toFixed(1)}-${Math.max(...intervals).toFixed(1)} ms), ${ROUNDS} rounds, the bodies taken in turn; load ${loadArg}, load average ${Math.min(...load).toFixed(1)}-${Math.max(...load).toFixed(1)}`);
  console.log(`  ${shape[0].lines}-line body, caret on line ${shape[0].caretLine}: last key to text complete ${f(big)} (goal: 100 ms)`);
  console.log(`  ${shape[1].lines}-line body, caret on line ${shape[1].caretLine}: last key to text complete ${f(small)} (goal: 100 ms)`);
  console.log(`  large against small: ${(Math.max(frameMs, big.median) / Math.max(frameMs, small.median)).toFixed(2)} by medians, each at least a frame (goal: within 1.5)`);
  console.log(`  first round, not counted: ${first[0].toFixed(0)} ms in the ${shape[0].lines}-line body, ${first[1].toFixed(0)} ms in the ${shape[1].lines}-line body`);
  // CPU a key, from the first key to the text complete, and its largest parts
  for (const [b, body] of BODIES.entries()) {
    const perKey = [...cpu[b]].map(([name, ms]) => [name, ms / (KEYS * ROUNDS)]).sort((x, y) => y[1] - x[1]);
    const total = perKey.reduce((sum, [, ms]) => sum + ms, 0);
    const parts = perKey.filter(([, ms]) => ms >= 0.1).slice(0, 6).map(([name, ms]) => `${name} ${ms.toFixed(1)}`);
    console.log(`  CPU a key, ${body.name.toLowerCase()}: ${total.toFixed(1)} ms (${parts.join(", ")})`);
  }
} finally {
  await w.stop();
  stopLoad();
}
