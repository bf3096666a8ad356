// Typing as a person does, in the real window: real X key and pointer events (xdotool, XTEST) and
// WebDriver key actions into each kind of code editor, Return among them, with the page answering
// after every key; undo and redo from the keyboard; question boxes answered from the keyboard; the
// page's own context menus; a large JSON body highlighted to its end once typing in it stops; a
// reload that keeps the unsaved tabs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { openPage, slowPage, ENTER, ESCAPE } from "./support/page.mjs";
import { pageUrl } from "../window/support/harness.mjs";

let p;
let root;
const request = (name, method, url) => ({ name, method, url, headers: {}, auth: null, params: {}, body: null, examples: [] });

before(async () => {
  p = await openPage({
    prepare: (sandbox, invoke) => {
      invoke("onboarding_use_default");
      const ws = invoke("settings_get").activeWorkspaceRoot;
      root = invoke("collection_create", { root: ws, name: "Shop" }).root;
      invoke("request_save", { root, requestPath: "orders/create.yaml", request: request("Create order", "POST", "http://shop.test/orders") });
      invoke("request_save", { root, requestPath: "health.yaml", request: request("Health", "GET", "http://shop.test/health") });
      invoke("request_save", { root, requestPath: "marked.yaml", request: { ...request("Marked", "POST", "http://shop.test/marked"), body: { a: 1 } } });
    },
  });
  await p.see("Shop");
  await p.click(p.label("Folder orders"));
  await p.click(p.label("Open request Create order"));
});
after(() => p?.stop());

const RETURN = "\n";
// the text as lines without their indentation: insertNewlineAndIndent indents as the language says
const shape = (text) => text.split("\n").map((l) => l.trimStart()).join("\n");
const tabNames = () => p.s.execute(`return [...document.querySelectorAll('[aria-label="Open requests"] [role=tab]')].map((t) => t.textContent);`);
const focused = () => p.s.execute("const e = document.activeElement; return e && (e.getAttribute('aria-label') || e.closest('[role=dialog]')?.getAttribute('aria-label') || e.tagName);");

const editors = [
  { name: "body", label: "Body", open: async () => {
    await p.click(p.button("Body"));
    await p.choose(p.label("Body content"), "json");
  } },
  { name: "script", label: "Pre-request script", open: () => p.click(p.button("Scripts")) },
  { name: "examples", label: "Examples (JSON)", open: () => p.click(p.button("Examples")) },
];
const methods = [
  {
    name: "X key events",
    focus: (e) => p.xclick(e),
    key: (k) => (k === RETURN ? p.xkey("Return") : p.xtype(k)),
  },
  {
    name: "WebDriver key actions",
    focus: (e) => p.click(e),
    key: (k) => p.keys(k === RETURN ? ENTER : k),
  },
];

test("each code editor takes {, Return, \"a\": 1, Return, \"b\" key by key as three lines, answering after every key", async () => {
  const keys = ["{", RETURN, ...'"a": 1,', RETURN, ...'"b"'];
  for (const editor of editors) {
    for (const method of methods) {
      const what = `${editor.name} by ${method.name}`;
      await editor.open();
      const field = p.label(editor.label);
      await p.fill(field, "");
      await method.focus(field);
      await p.until(async () => (await focused()) === editor.label, `${what}: the editor focused`);
      let typed = "";
      for (const k of keys) {
        typed += k;
        await method.key(k);
        // the page answers, and shows this key's effect before the next key goes in
        await p.until(async () => shape(await p.value(field)) === typed, `${what}: ${JSON.stringify(typed)}`, 10000);
      }
      const lines = (await p.value(field)).split("\n");
      assert.deepEqual(lines.map((l) => l.trim()), ["{", '"a": 1,', '"b"'], `${what}: ${JSON.stringify(lines)}`);
    }
  }
});

test("Return and a closing bracket typed in a steady run of keys into a JSON body indent as the brackets before them say", async () => {
  await p.click(p.button("Body"));
  await p.choose(p.label("Body content"), "json");
  const body = p.label("Body");
  await p.fill(body, "");
  await p.xclick(body);
  // one run of keys with no pause: each Return comes while the keys before it are still arriving
  for (const line of ["{", '"a": {', '"b": [', "1"]) {
    p.xtype(line);
    p.xkey("Return");
  }
  p.xtype("]");
  const typed = '{\n  "a": {\n    "b": [\n      1\n    ]';
  await p.until(async () => (await p.value(body)).endsWith("]"), "the keys taken");
  assert.equal(await p.value(body), typed);
});

test("Ctrl+Z undoes typing in a code editor and Ctrl+Shift+Z redoes it, as real keys", async () => {
  await p.click(p.button("Body"));
  const body = p.label("Body");
  await p.fill(body, '{"start": true}');
  await p.xclick(body);
  await p.xkey("ctrl+End");
  p.xtype(" x");
  p.xkey("Return");
  p.xtype("y");
  const typed = '{"start": true} x\ny';
  await p.until(async () => (await p.value(body)) === typed, "typed");
  // one step back at a time until the text is what was filled in; then forward again
  for (const [key, goal] of [["ctrl+z", '{"start": true}'], ["ctrl+shift+z", typed]]) {
    for (let presses = 0; (await p.value(body)) !== goal; presses++) {
      assert.ok(presses < 10, `${key} reaches ${JSON.stringify(goal)}: ${JSON.stringify(await p.value(body))}`);
      const before = await p.value(body);
      p.xkey(key);
      await p.until(async () => (await p.value(body)) !== before, `${key} changed the text`);
    }
  }
});

test("Ctrl+Z undoes typing in a text field, Ctrl+Shift+Z and Ctrl+Y redo it, as real keys, and the tab follows", async () => {
  await p.click(p.label("Open request Create order"));
  // a body and examples that read as JSON (the tests before typed others), so that the save at the end can succeed
  await p.click(p.button("Body"));
  await p.choose(p.label("Body content"), "json");
  await p.fill(p.label("Body"), '{"item": "mug"}');
  await p.click(p.button("Examples"));
  await p.fill(p.label("Examples (JSON)"), "[]");
  await p.click(p.button("Headers"));
  if (!(await p.s.execute(`return !!document.querySelector('[aria-label="Headers Value 1"]');`))) await p.click(p.button("Add headers row"));
  await p.fill(p.label("Headers Name 1"), "Accept");
  await p.fill(p.label("Headers Value 1"), "text/plain");
  await p.fill(p.label("URL"), "http://shop.test/orders");
  await p.fill(p.label("Name"), "Create order");
  for (const label of ["URL", "Name", "Headers Value 1"]) {
    const field = p.label(label);
    const before = await p.value(field);
    await p.xclick(field);
    await p.until(async () => (await focused()) === label, `${label}: focused`);
    p.xkey("End");
    p.xtype("xyz");
    await p.until(async () => (await p.value(field)) === `${before}xyz`, `${label}: typed`);
    for (const [key, goal] of [["ctrl+z", before], ["ctrl+shift+z", `${before}xyz`], ["ctrl+z", before], ["ctrl+y", `${before}xyz`], ["ctrl+z", before]]) {
      p.xkey(key);
      await p.until(async () => (await p.value(field)) === goal, `${label}: ${key} gives ${JSON.stringify(goal)}`);
    }
  }
  // the tab holds what the fields show: the undone text is not saved
  await p.see("● Create order");
  p.xkey("ctrl+s");
  await p.see("Saved.");
  const file = readFileSync(join(root, "orders", "create.yaml"), "utf8");
  assert.ok(!file.includes("xyz"), file);
  assert.match(file, /url: http:\/\/shop\.test\/orders\n/);
  assert.match(file, /Accept: text\/plain\n/);
  // the question box's text field too, whose box holds the page's other shortcuts back
  await p.xclick(p.label("Rename Create order"));
  await p.until(async () => (await focused()) === "Request name", "the rename box");
  p.xkey("End");
  p.xtype(" now");
  await p.until(async () => (await p.value(p.label("Request name"))) === "Create order now", "typed into the box");
  p.xkey("ctrl+z");
  await p.until(async () => (await p.value(p.label("Request name"))) === "Create order", "undone in the box");
  p.xkey("Escape");
  await p.until(async () => (await focused()) !== "Request name", "the box closed");
});

test("the unsaved mark follows the text: undone back to what is saved in the URL field or the body, the tab is saved again", async () => {
  await p.click(p.label("Open request Marked"));
  const mark = async () => (await tabNames()).find((t) => t.endsWith("Marked"));
  await p.until(async () => (await mark()) === "Marked", "the tab open and saved");
  const fields = [
    ["URL", async () => {
      await p.xclick(p.label("URL"));
      p.xkey("End");
    }],
    ["Body", async () => {
      await p.click(p.button("Body"));
      await p.xclick(p.label("Body"));
      p.xkey("ctrl+End");
    }],
  ];
  for (const [label, focus] of fields) {
    await focus();
    await p.until(async () => (await focused()) === label, `${label}: focused`);
    const saved = await p.value(p.label(label));
    p.xtype("xyz");
    await p.until(async () => (await p.value(p.label(label))) === `${saved}xyz`, `${label}: typed`);
    await p.until(async () => (await mark()) === "● Marked", `${label}: the tab unsaved`);
    for (let presses = 0; (await p.value(p.label(label))) !== saved; presses++) {
      assert.ok(presses < 10, `${label}: Ctrl+Z reaches the saved text`);
      const before = await p.value(p.label(label));
      p.xkey("ctrl+z");
      await p.until(async () => (await p.value(p.label(label))) !== before, `${label}: Ctrl+Z changed the text`);
    }
    await p.until(async () => (await mark()) === "Marked", `${label}: the tab saved again once the text is what is saved`);
    p.xtype("q");
    await p.until(async () => (await mark()) === "● Marked", `${label}: unsaved again at the next key`);
    p.xkey("BackSpace");
    await p.until(async () => (await mark()) === "Marked", `${label}: saved again`);
  }
});

test("keys typed before a click reach the editor they were typed into while the page lags behind them", async () => {
  await p.click(p.button("Scripts"));
  const pre = p.label("Pre-request script");
  const post = p.label("Post-response script");
  await p.fill(pre, "");
  await p.fill(post, "");
  await p.xclick(pre);
  await p.until(async () => (await focused()) === "Pre-request script", "the pre-request editor focused");
  // where the click goes, found before the page is slowed down
  const target = await p.screenPoint(post);
  const before = "const early = 1; const later = 2; const last = 3;";
  const after = "const next = 4;";
  const release = slowPage(p);
  try {
    p.xtype(before);
    // the click as soon as the last key is pressed, and keys after it
    p.xdotool("mousemove", "--sync", String(target.x), String(target.y), "click", "1");
    p.xtype(after);
  } finally {
    release();
  }
  // every key taken: the last ones, typed after the click, end the text of the editor clicked
  await p.until(async () => (await p.value(post)).endsWith(after), "the keys after the click taken");
  assert.deepEqual([await p.value(pre), await p.value(post)], [before, after]);
});

test("a question box takes the focus, keeps it on Tab, answers Return and Escape, and gives the focus back", async () => {
  const dialog = 'Save the unsaved edits of "Create order"?';
  const tabOpen = () => p.s.execute(`return [...document.querySelectorAll('[aria-label="Open requests"] [role=tab]')].some((t) => t.textContent.includes("Create order"));`);
  const file = () => readFileSync(join(root, "orders", "create.yaml"), "utf8");
  const cases = [
    // Escape cancels: the tab stays, the focus is back in the URL field
    { how: "Escape", press: () => p.xkey("Escape"), closed: false },
    // by WebDriver too
    { how: "WebDriver Escape", press: () => p.keys(ESCAPE), closed: false },
    // Discard closes the tab and writes nothing
    { how: "Discard", press: () => p.xclick(p.xpath('//*[@role="dialog"]//button[normalize-space()="Discard"]')), closed: true, saved: false },
    // Return gives the default answer: the edits are saved, then the tab closes
    { how: "Return", press: () => p.xkey("Return"), closed: true, saved: true },
  ];
  for (const [n, c] of cases.entries()) {
    const url = `http://shop.test/orders?edited=${n}`;
    // opened, or made the active tab (the tests before leave another one active)
    await p.click(p.label("Open request Create order"));
    // a body that reads as JSON (the tests before left text in it), so that a save can succeed
    await p.click(p.button("Body"));
    await p.choose(p.label("Body content"), "json");
    await p.fill(p.label("Body"), '{"item": "mug"}');
    await p.fill(p.label("URL"), url);
    await p.see("● Create order");
    await p.xclick(p.label("URL"));
    await p.until(async () => (await focused()) === "URL", `${c.how}: the URL field focused`);
    p.xkey("ctrl+w");
    await p.until(async () => (await focused()) === dialog, `${c.how}: the focus in the question box`);
    // Tab and Shift+Tab go round the box's three buttons and stay inside
    for (const key of ["Tab", "Tab", "Tab", "Tab", "shift+Tab"]) {
      p.xkey(key);
      await p.until(async () => (await focused()) === dialog, `${c.how}: the focus kept inside after ${key}`);
    }
    // back on the default button (round the three buttons, on to the second, then once back)
    await p.until(() => p.s.execute("return document.activeElement.type === 'submit' && document.activeElement.textContent === 'Save';"), `${c.how}: the default button focused`);
    await c.press();
    await p.until(async () => (await p.text()).includes(dialog) === false, `${c.how}: the box gone`);
    await p.until(async () => (await tabOpen()) === !c.closed, `${c.how}: the tab ${c.closed ? "closed" : "kept"}`);
    if (!c.closed) assert.equal(await focused(), "URL", `${c.how}: the focus back in the URL field`);
    if (c.closed) assert.equal(file().includes(`url: ${url}`), c.saved, `${c.how}: ${file()}`);
  }
});

test("the page's own context menu: copy, paste and select all in fields, actions on tree rows, none elsewhere", async () => {
  const menu = () => p.s.execute("return [...document.querySelectorAll('[role=menu] [role=menuitem]')].map((b) => b.textContent);");
  const choose = async (text) => p.click(p.xpath(`//*[@role="menu"]//button[normalize-space()="${text}"]`));
  await p.click(p.label("Open request Health"));
  await p.fill(p.label("URL"), "http://shop.test/health?copied=1");
  await p.xclick(p.label("URL"), 3);
  await p.until(async () => JSON.stringify(await menu()) === JSON.stringify(["Cut", "Copy", "Paste", "Select all"]), "the field's menu");
  await choose("Select all");
  await p.xclick(p.label("URL"), 3);
  await p.until(async () => (await menu()).includes("Copy"), "the field's menu again");
  await choose("Copy");
  await p.fill(p.label("Name"), "");
  await p.xclick(p.label("Name"), 3);
  await p.until(async () => (await menu()).includes("Paste"), "the name field's menu");
  await choose("Paste");
  await p.until(async () => (await p.value(p.label("Name"))) === "http://shop.test/health?copied=1", "the URL pasted into the name");

  // a request row: its actions; a folder row: new request and folder
  await p.xclick(p.label("Open request Create order"), 3);
  await p.until(async () => (await menu()).join() === "Open,Rename…,Duplicate,Move…,Delete…", "the row's menu");
  await choose("Rename…");
  await p.until(async () => (await focused()) === "Request name", "the rename box");
  p.xkey("Escape");
  await p.xclick(p.label("Folder orders"), 3);
  await p.until(async () => (await menu()).join() === "New request,New folder…", "the folder's menu");
  p.xkey("Escape");
  await p.until(async () => (await menu()).length === 0, "the menu closed by Escape");

  // anywhere else no menu at all: every menu that opens is noted, and a right click in a field
  // after the others shows when the page has taken them all
  await p.s.execute(`
    window.__menus = [];
    const seen = new WeakSet();
    new MutationObserver(() => {
      const m = document.querySelector("[role=menu]");
      if (m && !seen.has(m)) {
        seen.add(m);
        window.__menus.push(m.textContent);
      }
    }).observe(document.body, { childList: true, subtree: true });`);
  await p.xclick(p.label("Request parts"), 3);
  await p.xclick(p.label("Resize the editor and the response"), 3);
  await p.xclick(p.label("URL"), 3);
  await p.until(async () => (await menu()).includes("Paste"), "the field's menu last");
  p.xkey("Escape");
  assert.deepEqual(await p.s.execute("return window.__menus;"), ["CutCopyPasteSelect all"]);
});

test("a large JSON body typed into in its middle with real keys is highlighted to its end once the keys stop", async () => {
  await p.click(p.label("Open request Create order"));
  await p.click(p.button("Body"));
  await p.choose(p.label("Body content"), "json");
  const body = p.label("Body");
  const items = Array.from({ length: 1500 }, (_, i) => `  {"id": ${i}, "name": "item ${i}"}`);
  await p.fill(body, `[\n${items.join(",\n")}\n]`);
  await p.xclick(body);
  // the caret at the end of the middle item's line (line 752), drawn in the editor's view
  await p.until(() => p.s.execute(`
    const content = document.querySelector('.cm-content[aria-label="Body"]');
    content.parentElement.scrollTop = content.parentElement.scrollHeight / 2 - content.parentElement.clientHeight / 2;
    const line = [...content.querySelectorAll(".cm-line")].find((l) => l.textContent === arguments[0]);
    if (!line) return false;
    content.focus();
    getSelection().collapse(line, line.childNodes.length);
    return document.querySelector(".cm-activeLineGutter")?.textContent === "752";`, [`${items[750]},`]), "the caret on the middle line");
  // keys that leave the text invalid, as it is halfway through typing
  p.xtype(" 1 2");
  const typed = `[\n${items.slice(0, 751).join(",\n")}, 1 2\n${items.slice(751).join(",\n")}\n]`;
  await p.until(async () => (await p.value(body)) === typed, "the keys taken after the middle item");
  await p.until(() => p.s.execute(`
    const content = document.querySelector('.cm-content[aria-label="Body"]');
    content.parentElement.scrollTop = content.parentElement.scrollHeight;
    const line = [...content.querySelectorAll(".cm-line")].find((l) => l.textContent === arguments[0]);
    return !!line && [...line.querySelectorAll(".tok-propertyName")].map((t) => t.textContent).join() === '"id","name"';`, [items[1499]]), "the last item highlighted");
});

test("a reload keeps the open tabs with their unsaved edits", async () => {
  await p.click(p.label("Open request Create order"));
  await p.click(p.button("Body"));
  await p.choose(p.label("Body content"), "json");
  await p.fill(p.label("Body"), '{"item": "mug"}');
  await p.fill(p.label("URL"), "http://shop.test/orders?draft=1");
  await p.see("● Create order");
  const reloads = [() => p.s.execute("setTimeout(() => location.reload()); return null;"), () => p.s.navigate(pageUrl)];
  for (const reload of reloads) {
    await p.s.execute("window.__before = true;");
    await reload();
    await p.until(() => p.s.execute("return !window.__before && document.readyState === 'complete' && !!window.__KELVANORE__;"), "the page loaded again");
    await p.see("● Create order");
    await p.until(async () => (await p.value(p.label("URL"))) === "http://shop.test/orders?draft=1", "the edited URL kept");
    await p.click(p.button("Body"));
    await p.until(async () => (await p.value(p.label("Body"))) === '{"item": "mug"}', "the edited body kept");
  }
});

test("the window's close asks about the unsaved tabs also at once after a reload or a navigation to the page's own address", async () => {
  // the folder as a reload leaves it: closed
  if (!(await p.s.execute(`return !!document.querySelector('[aria-label="Open request Create order"]');`))) await p.click(p.label("Folder orders"));
  await p.click(p.label("Open request Create order"));
  await p.fill(p.label("URL"), "http://shop.test/orders?closing=1");
  await p.see("● Create order");
  const loads = [
    ["a reload", () => p.s.execute("setTimeout(() => location.reload()); return null;")],
    ["a navigation", () => p.s.navigate(pageUrl)],
    ["a navigation from the page", () => p.s.execute("setTimeout(() => { location.href = arguments[0]; }); return null;", [pageUrl])],
  ];
  for (const [what, load] of loads) {
    await p.s.execute("window.__before = true;");
    await load();
    await p.until(() => p.s.execute("return !window.__before && !!window.__KELVANORE__;"), `${what}: the page loaded again`);
    // the close request as soon as the new page can make calls, before it has taken its tabs back
    await p.w.invoke("plugin:window|close");
    await p.see("Some tabs have unsaved edits.", 30000);
    // Escape, a real key, keeps the window and its tabs
    await p.until(async () => (await focused())?.startsWith("Some tabs have unsaved edits."), `${what}: the question focused`);
    p.xkey("Escape");
    await p.until(async () => !(await p.text()).includes("Some tabs have unsaved edits."), `${what}: the question gone`);
    await p.see("● Create order");
    assert.equal(await p.value(p.label("URL")), "http://shop.test/orders?closing=1", what);
  }
});

test("Return pressed twice in the new collection's name while the page lags behind the keys makes one collection", async () => {
  // no unsaved tab, whose question would take the second Return
  for (let left; (left = await tabNames()).length > 0; ) {
    await p.click(p.xpath('//button[starts-with(@aria-label, "Close tab ")]'));
    if (left[0].startsWith("●")) await p.answer("Discard");
    await p.until(async () => (await tabNames()).length < left.length, "a tab closed");
  }
  const ws = dirname(root);
  const name = p.label("New collection name");
  await p.fill(name, "Twice");
  await p.xclick(name);
  await p.until(async () => (await focused()) === "New collection name", "the name field focused");
  const release = slowPage(p);
  try {
    // the second Return reaches the page before the first one's collection is made
    p.xkey("Return", "Return");
  } finally {
    release();
  }
  await p.until(async () => (await p.value(name)) === "" && (await p.text()).includes("Twice"), "Twice made and open");
  // a command through the page after the keys' own
  await p.w.invoke("settings_get");
  assert.deepEqual(readdirSync(ws).filter((d) => d.startsWith("twice")), ["twice"]);
});
