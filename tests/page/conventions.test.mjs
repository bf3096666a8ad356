// What users of API clients expect of the page, through the real window: Ctrl+Enter sends and
// the server sees it; Ctrl+P focuses the filter, which narrows the tree to the requests whose
// name, method or URL match; a JSON response (also a +json type) shows highlighted tokens and a
// body that is not JSON or is binary is never rendered as markup; Ctrl+L and Ctrl+W; the
// editor/response split is kept over a reload; an error is a banner with its detail folded.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { openPage, CTRL, ENTER, NO_KEY } from "./support/page.mjs";
import { pageUrl } from "../window/support/harness.mjs";
import { decodePng, coloursIn } from "../window/support/png.mjs";

let p;
let server;
let serverUrl;
const seen = [];
const largeBody = JSON.stringify({ items: Array.from({ length: 3000 }, (_, i) => ({ id: i, name: `item ${i}`, tags: ["a", "b"] })) });
const request = (name, method, url) => ({ name, method, url, headers: {}, auth: null, params: {}, body: null, examples: [] });

// The Create order request on its Body part, the body taken as JSON (its folder opened if closed)
const openJsonBody = async () => {
  await p.click(p.button("Requests"));
  if (!(await p.s.execute(`return !!document.querySelector('[aria-label="Open request Create order"]');`))) await p.click(p.label("Folder orders"));
  await p.click(p.label("Open request Create order"));
  await p.click(p.button("Body"));
  await p.choose(p.label("Body content"), "json");
};

before(async () => {
  server = createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    if (req.url.startsWith("/html")) {
      res.setHeader("Content-Type", "text/html");
      return res.end('<img src=x onerror="document.title=\'ran\'"><b id="injected">bold</b>');
    }
    if (req.url.startsWith("/png")) {
      res.setHeader("Content-Type", "image/png");
      return res.end(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    }
    if (req.url.startsWith("/binary")) {
      res.setHeader("Content-Type", "application/octet-stream");
      return res.end(Buffer.from([0, 1, 2, 255, 254, 65]));
    }
    if (req.url.startsWith("/large")) {
      // a large JSON body, and the same cut short of its last brace
      res.setHeader("Content-Type", "application/json");
      return res.end(req.url.startsWith("/large-broken") ? largeBody.slice(0, -1) : largeBody);
    }
    if (req.url.startsWith("/broken")) {
      res.setHeader("Content-Type", "application/json");
      return res.end("{not json");
    }
    res.setHeader("Content-Type", "application/problem+json");
    res.end(JSON.stringify({ title: "ok", count: 3, done: true, items: [1, "two", null] }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  serverUrl = `http://127.0.0.1:${server.address().port}`;
  p = await openPage({
    prepare: (sandbox, invoke) => {
      invoke("onboarding_use_default");
      const ws = invoke("settings_get").activeWorkspaceRoot;
      const root = invoke("collection_create", { root: ws, name: "Shop" }).root;
      invoke("request_save", { root, requestPath: "orders/list.yaml", request: request("List orders", "GET", `${serverUrl}/orders`) });
      invoke("request_save", { root, requestPath: "orders/create.yaml", request: request("Create order", "POST", `${serverUrl}/orders`) });
      invoke("request_save", { root, requestPath: "health.yaml", request: request("Health", "GET", `${serverUrl}/health`) });
      invoke("request_save", { root, requestPath: "users/me.yaml", request: request("Who am I", "GET", `${serverUrl}/users/me`) });
    },
  });
  await p.see("Shop");
});
after(async () => {
  await p?.stop();
  server?.close();
});

const shownRequests = () =>
  p.s.execute(`return [...document.querySelectorAll('.tree .req-open')].map((b) => b.getAttribute('aria-label').replace('Open request ', ''));`);

test("Ctrl+P focuses the filter, which narrows the tree by name, method and URL", async () => {
  await p.type(p.label("Open request Health"), `${CTRL}p${NO_KEY}`);
  assert.equal(await p.s.execute("return document.activeElement.getAttribute('aria-label');"), "Filter requests");
  const cases = [
    ["order", ["Create order", "List orders"]],
    ["post", ["Create order"]],
    ["users/me", ["Who am I"]],
    ["nothing here", []],
  ];
  for (const [text, names] of cases) {
    await p.fill(p.label("Filter requests"), text);
    await p.until(async () => JSON.stringify(await shownRequests()) === JSON.stringify(names), `${text}: ${names}`);
  }
  await p.see("No request matches");
  await p.fill(p.label("Filter requests"), "");
  await p.until(async () => (await shownRequests()).includes("Health"), "the whole tree again");
});

test("a match of the filter gets its actions once the focus is in it, and they act on it", async () => {
  await p.fill(p.label("Filter requests"), "post");
  await p.until(async () => JSON.stringify(await shownRequests()) === JSON.stringify(["Create order"]), "the one match");
  assert.equal(await p.s.execute(`return document.querySelector('[aria-label="Rename Create order"]') === null;`), true);
  await p.s.execute(`document.querySelector('[aria-label="Open request Create order"]').focus();`);
  await p.until(
    () => p.s.execute(`return document.querySelector('[aria-label="Rename Create order"]') !== null;`),
    "the match's actions",
  );
  await p.fill(p.label("Filter requests"), "");
  await p.until(async () => (await shownRequests()).includes("Health"), "the whole tree again");
});

test("a row of the matches that shows another request after a keystroke shows its actions only once the focus is in it", async () => {
  const actions = (name) => p.s.execute(`return document.querySelector('[aria-label="Rename ${name}"]') !== null;`);
  await p.fill(p.label("Filter requests"), "order");
  await p.until(async () => JSON.stringify(await shownRequests()) === JSON.stringify(["Create order", "List orders"]), "two matches");
  await p.s.execute(`document.querySelector('[aria-label="Open request Create order"]').focus();`);
  await p.until(() => actions("Create order"), "the first match's actions");
  // the first row now shows another request
  await p.fill(p.label("Filter requests"), "list");
  await p.until(async () => JSON.stringify(await shownRequests()) === JSON.stringify(["List orders"]), "the one match");
  assert.equal(await actions("List orders"), false);
  await p.s.execute(`document.querySelector('[aria-label="Open request List orders"]').focus();`);
  await p.until(() => actions("List orders"), "its actions once the focus is in it");
  await p.fill(p.label("Filter requests"), "");
  await p.until(async () => (await shownRequests()).includes("Health"), "the whole tree again");
});

test("Ctrl+Enter sends the open request and the server sees it", async () => {
  await p.click(p.label("Open request Health"));
  await p.fill(p.label("URL"), `${serverUrl}/health?from=keyboard`);
  await p.type(p.label("URL"), `${CTRL}${ENTER}${NO_KEY}`);
  await p.until(() => seen.includes("GET /health?from=keyboard"), "the send at the server");
  await p.until(async () => (await p.s.elementText(await p.label("Status"))) === "200 OK", "status 200");
  assert.match(await p.s.execute("return document.querySelector('[aria-label=Status]').className;"), /\bs2xx\b/);
});

test("a +json body shows highlighted tokens: more than one text colour inside the body view", async () => {
  const body = await p.s.elementText(await p.label("Response body"));
  assert.equal(body, JSON.stringify({ title: "ok", count: 3, done: true, items: [1, "two", null] }, null, 2));
  const colours = await p.s.execute(`
    const view = document.querySelector('[aria-label="Response body"]');
    const set = new Set([getComputedStyle(view).color]);
    for (const e of view.querySelectorAll('*')) set.add(getComputedStyle(e).color);
    return [...set];`);
  assert.ok(colours.length > 2, `colours in the body view: ${colours}`);
});

test("HTML comes as its source, bad JSON raw with a note, binary as its size and type without a false dump", async () => {
  const cases = [
    ["/html", (text) => text.includes('<b id="injected">bold</b>'), null],
    ["/broken", (text) => text.endsWith("\n{not json"), "not valid JSON"],
    ["/binary", (text) => text.includes("Binary body, 6 B, application/octet-stream") && !/ef bf bd|00 01 02/.test(text), null],
    ["/png", (text) => text.includes("Binary body, 8 B, image/png") && !/ef bf bd|89 50/.test(text), null],
  ];
  for (const [path, shows, note] of cases) {
    await p.fill(p.label("URL"), `${serverUrl}${path}`);
    await p.type(p.label("URL"), `${CTRL}${ENTER}${NO_KEY}`);
    await p.until(() => seen.includes(`GET ${path}`), `${path} at the server`);
    await p.until(async () => shows(await p.s.execute("return document.querySelector('.body-view').innerText;")), `${path} shown`);
    if (note) await p.see(note);
  }
  assert.equal(await p.s.execute("return document.getElementById('injected');"), null);
  assert.notEqual(await p.s.execute("return document.title;"), "ran");
});

test("a large JSON body shows its first lines, then the whole, which scrolls to its end; broken at its end, it falls back to raw", async () => {
  const view = "document.querySelector('[aria-label=\"Response body\"]')";
  const shown = () => p.s.execute(`const v = ${view}; return v ? { text: v.innerText, tokens: v.querySelectorAll("span").length } : null;`);
  await p.fill(p.label("URL"), `${serverUrl}/large`);
  await p.type(p.label("URL"), `${CTRL}${ENTER}${NO_KEY}`);
  await p.until(async () => (await shown())?.text.startsWith('{\n  "items": [\n    {\n      "id": 0,'), "the first lines, pretty");
  assert.ok((await shown()).tokens > 10, "highlighted");
  // the whole body is there once End reaches its last line
  await p.until(async () => {
    await p.s.execute(`${view}.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true }));`);
    return /"id": 2999,[^]*\n  \]\n\}\s*$/.test((await shown()).text);
  }, "the last line after End");
  // as drawn: the scrollbar's thumb shows, in another colour than the view, at the view's bottom
  // after End and at its top after Home; the lines start at the view's top
  const drawn = () => p.s.execute(`
    const v = ${view};
    const box = v.getBoundingClientRect();
    const thumb = v.querySelector(".big-text-thumb");
    const t = thumb && thumb.getBoundingClientRect();
    return {
      top: box.top, bottom: box.bottom, left: box.left, right: box.right,
      thumb: t && { top: t.top, bottom: t.bottom, left: t.left, right: t.right, colour: getComputedStyle(thumb).backgroundColor },
      colour: getComputedStyle(v).backgroundColor,
      lines: v.querySelector("pre").getBoundingClientRect().top,
    };`);
  const inside = (d) => d.thumb && d.thumb.bottom - d.thumb.top >= 20 && d.thumb.left >= d.left && d.thumb.right <= d.right && d.thumb.colour !== d.colour;
  let end = await drawn();
  assert.ok(inside(end), `the thumb shows inside the view: ${JSON.stringify(end)}`);
  assert.ok(Math.abs(end.thumb.bottom - end.bottom) <= 2, `the thumb at the bottom after End: ${JSON.stringify(end)}`);
  await p.s.execute(`${view}.dispatchEvent(new KeyboardEvent("keydown", { key: "Home", bubbles: true }));`);
  await p.until(async () => (await shown()).text.startsWith("{\n"), "the first line after Home");
  const home = await drawn();
  assert.ok(inside(home), `the thumb shows inside the view: ${JSON.stringify(home)}`);
  assert.ok(Math.abs(home.thumb.top - home.top) <= 2, `the thumb at the top after Home: ${JSON.stringify(home)}`);
  assert.ok(Math.abs(home.lines - home.top) <= 2, `the lines start at the view's top: ${JSON.stringify(home)}`);
  // two wheel turns of five lines' height each, before the page renders again (in one microtask),
  // move the view by ten lines
  await p.w.run(`await null; for (const dy of [90, 90]) ${view}.dispatchEvent(new WheelEvent("wheel", { deltaY: dy, bubbles: true, cancelable: true }));`);
  await p.until(async () => (await shown()).text.startsWith('    {\n      "id": 1,'), "line 11 at the top after the wheel");

  await p.fill(p.label("URL"), `${serverUrl}/large-broken`);
  await p.type(p.label("URL"), `${CTRL}${ENTER}${NO_KEY}`);
  await p.see("not valid JSON");
  assert.ok((await shown()).text.startsWith('{"items":[{"id":0,'), "raw");
});

test("Ctrl+L focuses the URL; Ctrl+W closes the tab", async () => {
  await p.click(p.label("Folder users"));
  await p.click(p.label("Open request Who am I"));
  await p.type(p.label("Name"), `${CTRL}l${NO_KEY}`);
  assert.equal(await p.s.execute("return document.activeElement.getAttribute('aria-label');"), "URL");
  const tabs = () => p.s.execute(`return [...document.querySelectorAll('[aria-label="Open requests"] [role=tab]')].map((t) => t.textContent.trim());`);
  assert.ok((await tabs()).includes("Who am I"));
  await p.type(p.label("URL"), `${CTRL}w${NO_KEY}`);
  await p.until(async () => !(await tabs()).includes("Who am I"), "the tab closed");
});

test("the split between editor and response moves with the keyboard and is kept over a reload", async () => {
  await p.click(p.label("Open request Health"));
  const share = () => p.s.execute(`return document.querySelector('.split-top').style.flexBasis;`);
  const before = await share();
  await p.type(p.label("Resize the editor and the response"), "\uE015\uE015");
  await p.until(async () => (await share()) !== before, "the split moved");
  const moved = await share();
  await p.s.navigate(pageUrl);
  await p.w.waitForBridge();
  await p.click(p.label("Open request Health"));
  await p.until(async () => (await share()) === moved, `the split kept at ${moved}`);
});

test("an error is a banner with code and message; its detail is folded", async () => {
  await p.click(p.button("Import"));
  await p.fill(p.label("Address to import"), "http://127.0.0.1:1/spec.json");
  await p.click(p.button("Import address"));
  // the edited tabs outlived the reload: the import asks before it opens another collection
  await p.answer("Import without saving");
  await p.until(() => p.s.findElement(".banner.error"), "the error banner");
  // what the banner shows: its rendered text, without a closed fold
  const shown = await p.s.execute("return document.querySelector('.banner.error').innerText;");
  assert.match(shown, /^download_failed: cannot download http:\/\/127\.0\.0\.1:1\/spec\.json/);
  assert.ok(!shown.includes("Couldn't connect"), `the detail is folded: ${shown}`);
  const detail = await p.s.execute("const d = document.querySelector('.banner.error details'); return d && !d.open && d.textContent;");
  assert.match(detail, /connect/i);
});

test("the body editor numbers its lines, highlights JSON, marks {{name}} placeholders and undoes typing", async () => {
  await openJsonBody();
  const body = p.label("Body");
  await p.fill(body, '{"customer": "{{customer}}", "items": [1, 2]}');
  const look = () => p.s.execute(`
    const editor = document.querySelector('.cm-editor');
    return {
      lines: editor.querySelectorAll('.cm-lineNumbers .cm-gutterElement').length,
      marked: [...editor.querySelectorAll('.cm-placeholder-var')].map((e) => e.textContent),
      colours: new Set([...editor.querySelectorAll('.cm-line span')].map((e) => getComputedStyle(e).color)).size,
    };`);
  await p.until(async () => (await look()).marked.join() === "{{customer}}", "the placeholder marked");
  // The placeholders are marked as the text changes; the highlighting follows the parse, which
  // waits while keys arrive and runs in slices, so on a loaded machine it may come a moment later.
  const l = await p.until(async () => {
    const now = await look();
    return now.colours >= 2 && now;
  }, "the JSON highlighted in two colours or more", 10000);
  assert.ok(l.lines >= 1, "line numbers");
  // typed with real keys at the end of the text, then undone with Ctrl+Z
  const before = await p.value(body);
  await p.xclick(body);
  p.xkey("ctrl+End");
  p.xtype("xyz");
  await p.until(async () => (await p.value(body)) === `${before}xyz`, "typed");
  p.xkey("ctrl+z");
  await p.until(async () => (await p.value(body)) === before, "undone");
});

test("the body editor shows its caret in the text's colour, and a selection made with real keys in the page's selection colour", async () => {
  await openJsonBody();
  const body = p.label("Body");
  await p.fill(body, '{"name": "a line to select"}');
  await p.xclick(body);
  p.xkey("ctrl+End");
  const look = () => p.s.execute(`
    const content = document.querySelector('.cm-content[aria-label="Body"]');
    const line = content.querySelector('.cm-line');
    const r = content.getBoundingClientRect();
    return {
      focused: document.activeElement === content,
      selected: String(getSelection()),
      caret: getComputedStyle(line).caretColor,
      text: getComputedStyle(line).color,
      selection: getComputedStyle(document.documentElement).getPropertyValue("--accent-soft").trim(),
      rect: { x: r.x, y: r.y, width: r.width, height: r.height },
      viewport: innerWidth,
    };`);
  // whether the screenshot shows the selection's colour inside the editor's text
  const shows = async (l, colour) => {
    const image = decodePng(Buffer.from(await p.s.screenshot(), "base64"));
    const scale = image.width / l.viewport;
    const rect = { x: l.rect.x * scale, y: l.rect.y * scale, width: l.rect.width * scale, height: l.rect.height * scale };
    return coloursIn(image, rect).has(colour);
  };
  await p.until(async () => (await look()).focused, "the editor focused");
  const l = await look();
  assert.equal(l.caret, l.text, "the browser draws the caret in the text's colour");
  assert.match(l.selection, /^#[0-9a-f]{6}$/);
  assert.equal(await shows(l, l.selection), false, "no selection colour before selecting");
  p.xkey("shift+Home");
  await p.until(async () => (await look()).selected === '{"name": "a line to select"}', "the line selected");
  assert.ok(await shows(await look(), l.selection), `the selected text is drawn on ${l.selection}`);
});

test("the body editor's line numbers stay beside their lines, scrolled to the middle of a long body and beside a line too long to fit, which wraps", async () => {
  await openJsonBody();
  // line n + 2 holds "kn": n, the middle one also a token far wider than the editor
  const lines = Array.from({ length: 3000 }, (_, n) => `  "k${n}": ${n}${n === 1500 ? `, "wide": "${"w".repeat(1200)}"` : ""},`);
  await p.fill(p.label("Body"), `{\n${lines.join("\n")}\n  "end": 0\n}`);
  const look = () => p.s.execute(`
    const scroller = document.querySelector('.cm-editor .cm-scroller');
    const box = scroller.getBoundingClientRect();
    const numbers = [...scroller.querySelectorAll('.cm-lineNumbers .cm-gutterElement')]
      .map((e) => ({ n: Number(e.textContent), r: e.getBoundingClientRect() }))
      .filter((g) => g.r.height > 0 && g.r.bottom > box.top && g.r.top < box.bottom);
    const shown = [...scroller.querySelectorAll('.cm-line')]
      .map((e) => ({ m: /"k(\\d+)"/.exec(e.textContent), r: e.getBoundingClientRect() }))
      .filter((l) => l.m && l.r.bottom > box.top && l.r.top < box.bottom);
    const gutter = scroller.querySelector('.cm-gutters').getBoundingClientRect();
    return {
      // each line shown, with the number whose top is level with it
      pairs: shown.map((l) => [Number(l.m[1]) + 2, numbers.find((g) => Math.abs(g.r.top - l.r.top) < 1)?.n ?? null, l.r.height, l.r.width]),
      sideways: scroller.scrollWidth - scroller.clientWidth,
      gutterAtLeft: Math.abs(gutter.left - box.left) < 2,
    };`);
  const aligned = (l, where) => {
    for (const [line, number] of l.pairs) assert.equal(number, line, `${where}: line ${line} has its number beside it`);
  };
  // a third of the way down, the top, then the middle with the wide line in view
  await p.s.execute("const s = document.querySelector('.cm-editor .cm-scroller'); s.scrollTop = s.scrollHeight / 3;");
  await p.until(async () => (await look()).pairs.some(([n]) => n > 900), "lines shown a third of the way down");
  aligned(await look(), "a third of the way down");
  await p.s.execute("document.querySelector('.cm-editor .cm-scroller').scrollTop = 0;");
  await p.until(async () => (await look()).pairs.some(([n]) => n < 10), "the top");
  aligned(await look(), "the top");
  await p.s.execute(`
    const s = document.querySelector('.cm-editor .cm-scroller');
    const target = () => [...s.querySelectorAll('.cm-line')].find((e) => e.textContent.includes('"k1500"'));
    s.scrollTop = s.scrollHeight / 2;
    return new Promise((done) => { const step = () => { const t = target(); if (t) { t.scrollIntoView({ block: "center" }); done(); } else { s.scrollTop += 200; requestAnimationFrame(step); } }; requestAnimationFrame(step); });`);
  await p.until(async () => { const l = await look(); return l.pairs.some(([n]) => n === 1502) && l.pairs.length > 3; }, "the wide line shown among others");
  const l = await look();
  aligned(l, "the middle");
  const wide = l.pairs.find(([n]) => n === 1502);
  const usual = l.pairs.find(([n]) => n !== 1502);
  assert.ok(wide[2] > 3 * usual[2], `the wide line wraps onto many rows: ${wide[2]} against ${usual[2]} px`);
  assert.ok(l.sideways <= 0, `the editor does not scroll sideways: ${l.sideways} px`);
  assert.ok(l.gutterAtLeft, "the line numbers at the editor's left edge");
});

test("at the README's size both script editors fill the request's part, with no scrollbar around them, before and after a send", async () => {
  const was = await p.s.windowRect();
  await p.s.setWindowRect({ width: 1280, height: 820 });
  try {
    await p.click(p.button("Requests"));
    await p.click(p.label("Open request Health"));
    await p.click(p.button("Scripts"));
    await p.fill(p.label("Pre-request script"), "pm.environment.set('stamp', String(Date.now()));");
    await p.fill(p.label("Post-response script"), "pm.test('ok', () => {});");
    // the page's scrolling boxes around the editors, and where the editors end
    const look = () => p.s.execute(`
      const section = document.querySelector('.request-pane > .section');
      const boxes = [document.scrollingElement, document.querySelector('.main'), document.querySelector('.view-body'),
        document.querySelector('.split-top'), document.querySelector('.request-pane'), section].filter(Boolean);
      const fields = [...section.querySelectorAll('.code-field')];
      const editors = fields.map((f) => f.querySelector('.cm-editor').getBoundingClientRect());
      const inner = section.getBoundingClientRect();
      return {
        scrolling: boxes.filter((b) => b.scrollHeight > b.clientHeight).map((b) => (b.className || b.tagName) + ': ' + b.scrollHeight + ' > ' + b.clientHeight),
        editors: editors.length,
        // the room left under the last editor, and each editor's height
        below: Math.round(inner.bottom - editors[editors.length - 1].bottom),
        heights: editors.map((r) => Math.round(r.height)),
      };`);
    const filled = async (when) => {
      await p.w.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
      const l = await look();
      assert.equal(l.editors, 2, when);
      assert.deepEqual(l.scrolling, [], `${when}: no box around the editors scrolls`);
      assert.ok(l.below >= 0 && l.below <= 2, `${when}: the editors reach the bottom of the part: ${l.below} px left`);
      assert.ok(Math.abs(l.heights[0] - l.heights[1]) <= 1, `${when}: the editors share the height: ${l.heights}`);
    };
    await filled("before a send");
    await p.type(p.label("URL"), `${CTRL}${ENTER}${NO_KEY}`);
    await p.until(async () => (await p.s.elementText(await p.label("Status"))).startsWith("200"), "the response");
    await filled("beside the response");
    // the split moved up: the editors are shorter and still fit
    const share = async () => parseFloat(await p.s.execute(`return document.querySelector('.split-top').style.flexBasis;`));
    const split = await share();
    await p.type(p.label("Resize the editor and the response"), "\uE013\uE013\uE013\uE013");
    await p.until(async () => (await share()) < split - 19, "the split moved up by a fifth");
    await filled("under a higher split");
    await p.type(p.label("Resize the editor and the response"), "\uE015\uE015\uE015\uE015");
  } finally {
    await p.s.setWindowRect({ width: was.width, height: was.height });
  }
});
