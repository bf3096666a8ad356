// The page as it renders in the real window, not only its text: the style sheet applies (body
// margin, the sidebar beside the main area) and a screenshot of every view shows the sidebar and
// the main area in different colours. Each view's screenshot is kept under the build folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

import { artifactsDir, invokeHeadless, makeSandbox, startWindow } from "./support/harness.mjs";
import { decodePng, dominantColour } from "./support/png.mjs";

const VIEWS = ["Requests", "Environments", "Collection", "Import", "Cookies", "Mock", "Sync", "Settings"];

let w;
before(async () => {
  const sandbox = makeSandbox();
  const headless = (name, args) => {
    const r = invokeHeadless(sandbox.env, name, args);
    if (r.code !== 0) throw new Error(`invoke ${name}: ${r.out}${r.err}`);
    return JSON.parse(r.out);
  };
  headless("onboarding_use_default");
  const ws = headless("settings_get").activeWorkspaceRoot;
  const root = headless("collection_create", { root: ws, name: "Shop" }).root;
  headless("request_save", {
    root, requestPath: "health.yaml",
    request: { name: "Health", method: "GET", url: "http://shop.test/health", headers: {}, auth: null, params: {}, body: null, examples: [] },
  });
  w = await startWindow({ sandbox });
  await w.session.setWindowRect({ width: 1200, height: 800 });
  await w.run(`
    const end = Date.now() + 20000;
    while (!document.querySelector(".shell") && Date.now() < end) await new Promise((r) => setTimeout(r, 50));`);
});
after(async () => {
  await w?.stop();
});

// What the style sheet decides, read from the page.
function layout() {
  return w.run(`
    const rect = (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; };
    const shell = document.querySelector(".shell");
    const sidebar = document.querySelector(".sidebar");
    const main = document.querySelector(".main");
    const link = document.querySelector('link[rel="stylesheet"]');
    return {
      bodyMargin: getComputedStyle(document.body).margin,
      shellDisplay: shell && getComputedStyle(shell).display,
      sheetRules: link && link.sheet ? link.sheet.cssRules.length : 0,
      sidebar: sidebar && rect(sidebar),
      main: main && rect(main),
      viewport: { width: innerWidth, height: innerHeight },
    };`);
}

test("the style sheet applies: no body margin, the sidebar beside the main area", async () => {
  const l = await layout();
  assert.ok(l.sheetRules > 0, "the style sheet was loaded");
  assert.equal(l.bodyMargin, "0px");
  assert.equal(l.shellDisplay, "flex");
  assert.ok(l.sidebar && l.main, "sidebar and main area are there");
  assert.ok(l.sidebar.x + l.sidebar.width <= l.main.x + 1, `sidebar ${JSON.stringify(l.sidebar)} left of main ${JSON.stringify(l.main)}`);
  assert.ok(Math.abs(l.sidebar.y - l.main.y) < 1, "side by side, not stacked");
  assert.ok(l.main.width > l.sidebar.width, "the main area is the wider");
  assert.ok(Math.abs(l.sidebar.height - l.viewport.height) < 2, "the sidebar runs the window's height");
});

test("every view's screenshot shows the sidebar and the main area in different colours", async () => {
  const dir = artifactsDir("window-rendering");
  for (const view of VIEWS) {
    await w.run(`
      const tab = [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent.trim().startsWith(args[0]));
      if (!tab) throw new Error("no tab " + args[0]);
      tab.click();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`, [view]);
    const l = await layout();
    const png = Buffer.from(await w.session.screenshot(), "base64");
    writeFileSync(join(dir, `${view.toLowerCase()}.png`), png);
    const image = decodePng(png);
    const scale = image.width / l.viewport.width;
    const inner = (r) => ({ x: (r.x + 4) * scale, y: (r.y + 4) * scale, width: (r.width - 8) * scale, height: (r.height - 8) * scale });
    const side = dominantColour(image, inner(l.sidebar));
    const main = dominantColour(image, inner(l.main));
    assert.ok(side && main, view);
    assert.notEqual(side, main, `${view}: sidebar and main area are both ${side}`);
  }
});

test("at 900×620 the shell fits the window: nothing runs past its edges, the URL bar and the response show", async () => {
  await w.session.setWindowRect({ width: 900, height: 620 });
  const r = await w.run(`
    const tab = [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent.trim() === "Requests");
    tab.click();
    const open = () => document.querySelector('[aria-label="Open request Health"]');
    const end = Date.now() + 10000;
    while (!open() && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    open().click();
    while (!document.querySelector('[aria-label="URL"]') && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const inside = (sel) => {
      const e = document.querySelector(sel);
      if (!e) return sel + " missing";
      const b = e.getBoundingClientRect();
      return b.left >= 0 && b.top >= 0 && b.right <= innerWidth + 0.5 && b.bottom <= innerHeight + 0.5 && b.width > 0 ? null : sel + " " + JSON.stringify(b);
    };
    return {
      viewport: [innerWidth, innerHeight],
      overflow: document.documentElement.scrollWidth - innerWidth,
      // the row of open requests scrolls sideways only; an upright overflow shows a scrollbar in it
      tabsUpright: (() => { const t = document.querySelector('[aria-label="Open requests"]'); return t ? t.scrollHeight - t.clientHeight : "missing"; })(),
      outside: [".sidebar", ".main", '[aria-label="URL"]', ".urlbar button[type=submit]", '[aria-label="Response"]'].map(inside).filter(Boolean),
    };`);
  writeFileSync(join(artifactsDir("window-rendering"), "requests-900x620.png"), Buffer.from(await w.session.screenshot(), "base64"));
  assert.ok(r.overflow <= 0, `the page is ${r.overflow}px wider than the window ${r.viewport}`);
  assert.equal(r.tabsUpright, 0, "the row of open requests overflows upright");
  assert.deepEqual(r.outside, []);
});
