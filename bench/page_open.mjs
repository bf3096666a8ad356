// Opening a large collection in the real window (Xvfb, WebKitWebDriver, the window tests'
// harness): a generated collection of 10,000 requests in nested folders. Prints the time from
// the page's collection_open call to its reply and from the reply to the painted tree (the
// page's performance marks), the memory of the page, the cost of one keystroke in the URL
// field and in the tree's filter, and the time to show a 2 MB JSON response. For the filter and
// the response it also prints when the page's mark says the matches or the body were rendered
// into the page: the script's part; the rest is style, layout and the window's frames. A large
// JSON body is shown as the head of its pretty form first; the bench also prints when the whole
// of it replaced that head.
//
//   node bench/page_open.mjs            (the program is $KELVANORE_BINARY or build/desktop/kelvanore)
//
// The tree counts as painted in the task after the first frame that follows its render.
//
// Goals: tree painted under 100 ms after the reply on 2 cores, heap under 150 MB, a keystroke
// (URL field, filter) under 16 ms, a 2 MB JSON response shown under 300 ms after its reply.

import { mkdirSync, writeFileSync, readFileSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { makeSandbox, startWindow, invokeHeadless } from "../tests/window/support/harness.mjs";

const REQUESTS = 10_000;
const sandbox = makeSandbox();
const run = (name, args) => {
  const r = invokeHeadless(sandbox.env, name, args);
  if (r.code !== 0) throw new Error(`${name}: ${r.out}${r.err}`);
  return JSON.parse(r.out);
};
run("onboarding_use_default", {});
const ws = run("settings_get", {}).activeWorkspaceRoot;
const root = run("collection_create", { root: ws, name: "Big" }).root;

// 10 top folders × 10 sub-folders × 100 requests, written in the request file form.
let n = 0;
for (let a = 0; a < 10; a++) {
  for (let b = 0; b < 10; b++) {
    const dir = join(root, `area-${a}`, `group-${b}`);
    mkdirSync(dir, { recursive: true });
    for (let c = 0; c < REQUESTS / 100; c++, n++) {
      writeFileSync(
        join(dir, `request-${c}.yaml`),
        `name: Request ${n}\nmethod: GET\nurl: https://api.example.test/a${a}/b${b}/items/${c}\nheaders:\n  Accept: application/json\nauth: null\nparams: {}\nbody: null\nexamples: []\n`,
      );
    }
  }
}

// A loopback server with one JSON body of about 2 MB (just under the size the page cuts at).
const big = JSON.stringify({ items: Array.from({ length: 28000 }, (_, i) => ({ id: i, name: `item ${i}`, tags: ["a", "b"], price: i / 10, ok: i % 2 === 0 })) });
const server = createServer((req, res) => {
  res.setHeader("Content-Type", "application/json");
  res.end(big);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const bigUrl = `http://127.0.0.1:${server.address().port}/big`;

const w = await startWindow({ sandbox });
try {
  const marks = await w.run(`
    for (let i = 0; i < 600; i++) {
      const m = performance.getEntriesByName("collection-tree-painted");
      if (m.length) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
    return { start: at("collection-open-start"), reply: at("collection-open-reply"), painted: at("collection-tree-painted") };
  `);
  if (marks.painted === null) throw new Error("the tree was never painted");
  console.log(`collection_open of ${REQUESTS} requests: reply after ${(marks.reply - marks.start).toFixed(1)} ms`);
  console.log(`tree painted ${(marks.painted - marks.reply).toFixed(1)} ms after the reply (goal: under 100 ms)`);

  const heap = await w.run(`return performance.memory ? performance.memory.usedJSHeapSize : null;`);
  if (heap !== null) console.log(`JS heap: ${(heap / 1048576).toFixed(1)} MB (goal: under 150 MB)`);
  else {
    // WebKit keeps its heap figures to itself: the web process's resident memory bounds it
    let rss = 0;
    for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
      try {
        if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess")) continue;
        const env = readFileSync(`/proc/${pid}/environ`, "utf8");
        if (!env.includes(sandbox.root)) continue;
        const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
        if (m) rss = Math.max(rss, Number(m[1]) * 1024);
      } catch {
        // a process that ended or is not ours
      }
    }
    console.log(`JS heap: not exposed by WebKit; web process resident memory ${(rss / 1048576).toFixed(1)} MB (goal for the heap: under 150 MB)`);
  }

  const keystroke = await w.run(`
    const entry = (await window.__KELVANORE__.invoke("collection_reload", { root: args[0] })).requests[0];
    document.querySelector('[aria-label="Folder area-0"]').click();
    await new Promise((r) => setTimeout(r, 50));
    document.querySelector('[aria-label="Folder area-0/group-0"]').click();
    await new Promise((r) => setTimeout(r, 50));
    document.querySelector('[aria-label="Open request ' + entry.request.name + '"]')?.click()
      ?? document.querySelector('.req-open').click();
    await new Promise((r) => setTimeout(r, 100));
    const url = document.querySelector('[aria-label="URL"]');
    // the next task after the input: Preact has rendered by then (its renders run as microtasks)
    const channel = new MessageChannel();
    const nextTask = () => new Promise((r) => { channel.port1.onmessage = () => r(); channel.port2.postMessage(0); });
    const times = [];
    for (let i = 0; i < 50; i++) {
      const t0 = performance.now();
      url.value = url.value + "x";
      url.dispatchEvent(new Event("input", { bubbles: true }));
      await nextTask();
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return { median: times[25], worst: times[49] };
  `, [root]);
  console.log(`keystroke in the URL field: median ${keystroke.median.toFixed(2)} ms, worst ${keystroke.worst.toFixed(2)} ms (goal: under 16 ms)`);

  const filter = await w.run(`
    const box = document.querySelector('[aria-label="Filter requests"]');
    const channel = new MessageChannel();
    const nextTask = () => new Promise((r) => { channel.port1.onmessage = () => r(); channel.port2.postMessage(0); });
    // each keystroke narrows or widens the filter over all 10,000 requests
    const texts = ["r", "re", "req", "requ", "reque", "reques", "request", "request 1", "request 12", "request 1", "a3", "a3/b", "a3/b7", "items/4", "get"];
    const times = [];
    const rendered = [];
    for (let round = 0; round < 4; round++) {
      for (const text of texts) {
        const t0 = performance.now();
        box.value = text;
        box.dispatchEvent(new Event("input", { bubbles: true }));
        performance.clearMarks("filter-rendered");
        await nextTask();
        times.push(performance.now() - t0);
        // the page's mark once the matches are in the page: the script's part of the keystroke
        const m = performance.getEntriesByName("filter-rendered")[0];
        if (m) rendered.push(m.startTime - t0);
      }
    }
    box.value = "";
    box.dispatchEvent(new Event("input", { bubbles: true }));
    times.sort((a, b) => a - b);
    rendered.sort((a, b) => a - b);
    return { median: times[times.length >> 1], worst: times[times.length - 1], rendered: rendered[rendered.length >> 1] ?? null };
  `);
  console.log(`keystroke in the filter over ${REQUESTS} requests: median ${filter.median.toFixed(2)} ms, worst ${filter.worst.toFixed(2)} ms (goal: under 16 ms); matches rendered after a median ${filter.rendered?.toFixed(2)} ms`);

  const shown = await w.run(`
    const url = document.querySelector('[aria-label="URL"]');
    url.value = args[0];
    url.dispatchEvent(new Event("input", { bubbles: true }));
    await new Promise((r) => setTimeout(r, 50));
    // from the page's mark at the send's reply to the frame after the body's text is in the page
    performance.clearMarks("send-reply");
    performance.clearMarks("response-body-rendered");
    performance.clearMarks("response-body-complete");
    [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Send").click();
    let painted = null;
    let replied = null;
    for (let i = 0; i < 3000 && painted === null; i++) {
      await new Promise((r) => requestAnimationFrame(r));
      const mark = performance.getEntriesByName("send-reply")[0];
      const body = document.querySelector('[aria-label="Response body"]');
      if (mark && body) {
        await new Promise((r) => requestAnimationFrame(r));
        painted = performance.now();
        replied = mark.startTime;
      }
    }
    const rendered = performance.getEntriesByName("response-body-rendered").pop();
    // a large JSON body shows the head of its pretty form first; the mark comes with the whole
    for (let i = 0; i < 200 && !performance.getEntriesByName("response-body-complete").length; i++) {
      await new Promise((r) => setTimeout(r, 25));
    }
    const complete = performance.getEntriesByName("response-body-complete").pop();
    return {
      shownMs: painted === null ? null : painted - replied,
      renderedMs: rendered && painted !== null ? rendered.startTime - replied : null,
      completeMs: complete && painted !== null ? complete.startTime - replied : null,
      size: document.querySelector('[aria-label="Size"]')?.textContent,
    };
  `, [bigUrl]);
  if (shown.shownMs === null) throw new Error("the 2 MB response was never shown");
  console.log(`a ${shown.size} JSON response shown ${shown.shownMs.toFixed(1)} ms after its reply (goal: under 300 ms); its body rendered into the page after ${shown.renderedMs?.toFixed(1)} ms, the whole of it pretty-printed after ${shown.completeMs === null ? "(no mark)" : `${shown.completeMs.toFixed(1)} ms`}`);
} finally {
  await w.stop();
  server.close();
}
