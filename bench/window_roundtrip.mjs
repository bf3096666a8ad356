// Page calls and events through the real window (Xvfb, WebKitWebDriver): 1,000 sequential
// settings_get calls, 1,000 at once, and 10,000 events to one listener. Started by
// bench_window_roundtrip, which passes the program in KELVANORE_BINARY.
import { startWindow } from "../tests/window/support/harness.mjs";

const w = await startWindow({ env: { KELVANORE_TEST_COMMANDS: "1" } });
try {
  const figures = await w.run(`
    const k = window.__KELVANORE__;
    for (let i = 0; i < 50; i++) await k.invoke("settings_get");
    // The page's clock is coarse (whole milliseconds here): time runs of ten calls and take the
    // median of the hundred runs, per call.
    const times = [];
    for (let run = 0; run < 100; run++) {
      const t = performance.now();
      for (let i = 0; i < 10; i++) await k.invoke("settings_get");
      times.push((performance.now() - t) / 10);
    }
    times.sort((a, b) => a - b);
    let t = performance.now();
    const replies = await Promise.all(Array.from({ length: 1000 }, () => k.invoke("settings_get")));
    const atOnce = performance.now() - t;
    const got = [];
    const unlisten = await k.listen("bench:tick", (p) => got.push(p.n));
    t = performance.now();
    await k.invoke("test_emit", { event: "bench:tick", count: 10000 });
    while (got.length < 10000 && performance.now() - t < 10000) await new Promise((r) => setTimeout(r, 1));
    const events = performance.now() - t;
    await unlisten();
    return { median: times[50], p99: times[99], atOnce, replies: replies.length, events, received: got.length,
             inOrder: got.every((n, i) => n === i) };`);
  console.log(`1,000 sequential settings_get: median ${figures.median.toFixed(3)} ms per call over runs of ten, slowest run ${figures.p99.toFixed(3)} ms per call (goal: median < 1 ms)`);
  console.log(`1,000 settings_get at once: all ${figures.replies} answered in ${figures.atOnce.toFixed(1)} ms (goal < 500 ms)`);
  console.log(`10,000 events: ${figures.received} received ${figures.inOrder ? "in order" : "OUT OF ORDER"} in ${figures.events.toFixed(1)} ms (goal < 1000 ms)`);
} finally {
  await w.stop();
}
