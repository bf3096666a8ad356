// What a user meets in the first hour, in the real window: the environment picked beside the URL,
// the URL's query and the Params table as one, folders made from the tree, a sidebar that is
// resized and keeps its width, a status with its reason, the response part chosen per tab, a
// busy mark drawn without a font glyph, and a tree filter that a change of collection clears.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { openPage, CTRL, ENTER, NO_KEY } from "./support/page.mjs";
import { pageUrl } from "../window/support/harness.mjs";

let p;
let root;
let billing;
let server;
let serverUrl;
const seen = [];
let release = null;
const request = (name, url, extra = {}) => ({ name, method: "GET", url, headers: {}, auth: null, params: {}, body: null, examples: [], ...extra });

before(async () => {
  server = createServer((req, res) => {
    seen.push(req.url);
    if (req.url.startsWith("/slow")) {
      // answered when the test lets it go
      release = () => res.end("late");
      return;
    }
    res.setHeader("Content-Type", "application/json");
    if (req.url.startsWith("/secret")) res.statusCode = 401;
    res.end(JSON.stringify({ path: req.url }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  serverUrl = `http://127.0.0.1:${server.address().port}`;
  p = await openPage({
    prepare: (sandbox, invoke) => {
      invoke("onboarding_use_default");
      const ws = invoke("settings_get").activeWorkspaceRoot;
      billing = invoke("collection_create", { root: ws, name: "Billing" }).root;
      invoke("request_save", { root: billing, requestPath: "invoices.yaml", request: request("List invoices", "http://billing.test/") });
      root = invoke("collection_create", { root: ws, name: "Shop" }).root;
      invoke("request_save", { root, requestPath: "orders/list.yaml", request: request("List orders", "{{base}}/orders") });
      invoke("request_save", { root, requestPath: "health.yaml", request: request("Health", "{{base}}/health") });
      invoke("environment_save", { root, previousName: null, environment: { name: "Local", variables: { base: serverUrl } } });
    },
  });
  // the first collection of the workspace opens: Shop is chosen
  await p.label("Open request List invoices");
  await p.choose(p.label("Collection"), root);
  await p.label("Open request Health");
});
after(async () => {
  release?.();
  await p?.stop();
  server?.close();
});

const status = async () => p.s.elementText(await p.label("Status"));
const send = () => p.type(p.label("URL"), `${CTRL}${ENTER}${NO_KEY}`);

test("the environment is picked beside the URL, where the request is sent, and is the one the Environments view shows", async () => {
  await p.click(p.label("Open request Health"));
  await p.choose(p.label("Environment"), "Local");
  await send();
  await p.until(() => seen.includes("/health"), "the send with the environment's base");
  assert.equal(await status(), "200 OK");
  await p.click(p.button("Environments"));
  assert.equal(await p.value(p.label("Active environment")), "Local");
  await p.click(p.button("Requests"));
});

test("a status shows its reason text; a send with no answer says it failed", async () => {
  const cases = [
    [`${serverUrl}/secret`, "401 Unauthorized"],
    ["http://127.0.0.1:1/refused", "Send failed"],
  ];
  for (const [url, shown] of cases) {
    await p.fill(p.label("URL"), url);
    await send();
    await p.until(async () => (await status()) === shown, shown);
  }
});

test("the URL's query and the Params table are one: an edit of either shows in the other", async () => {
  await p.fill(p.label("URL"), "{{base}}/health?page=1&size={{n}}");
  await p.click(p.button("Params"));
  const rows = () => p.s.execute(`return [...document.querySelectorAll('input[aria-label^="Params Name"]')].map((n, i) =>
    [n.value, document.querySelector('[aria-label="Params Value ' + (i + 1) + '"]').value]);`);
  assert.deepEqual(await rows(), [["page", "1"], ["size", "{{n}}"]]);
  await p.fill(p.label("Params Value 1"), "2");
  await p.until(async () => (await p.value(p.label("URL"))) === "{{base}}/health?page=2&size={{n}}", "the URL after the table's edit");
  await p.click(p.button("Add params row"));
  await p.fill(p.label("Params Name 3"), "sort");
  await p.fill(p.label("Params Value 3"), "name");
  await p.until(async () => (await p.value(p.label("URL"))) === "{{base}}/health?page=2&size={{n}}&sort=name", "the added row in the URL");
  await p.click(p.label("Remove Params row 2"));
  await p.until(async () => (await p.value(p.label("URL"))) === "{{base}}/health?page=2&sort=name", "the removed row gone from the URL");
  await p.fill(p.label("URL"), "{{base}}/health?only=yes");
  await p.until(async () => JSON.stringify(await rows()) === JSON.stringify([["only", "yes"]]), "the table after the URL's edit");
});

test("the response opens on the part last chosen in its own tab", async () => {
  const selected = () => p.s.execute(`return document.querySelector('[aria-label="Response parts"] [aria-selected=true]').textContent;`);
  await p.fill(p.label("URL"), "{{base}}/health");
  await send();
  await p.until(async () => (await status()) === "200 OK", "Health answered");
  await p.click(p.button("Log"));
  assert.equal(await selected(), "Log");
  await p.click(p.label("Folder orders"));
  await p.click(p.label("Open request List orders"));
  await send();
  await p.until(async () => (await status()) === "200 OK", "List orders answered");
  assert.equal(await selected(), "Body");
  // the URL is back to the file's, so the tab reads as saved
  await p.click(p.xpath('//*[@aria-label="Open requests"]//button[normalize-space()="Health"]'));
  assert.equal(await selected(), "Log");
});

test("a send in progress shows a busy mark drawn by the style sheet, not a glyph", async () => {
  await p.fill(p.label("URL"), `${serverUrl}/slow`);
  await send();
  const mark = await p.until(() => p.s.execute(`
    const e = document.querySelector(".busy");
    if (!e) return null;
    const m = getComputedStyle(e, "::before");
    return { content: m.content, width: parseFloat(m.width), border: parseFloat(m.borderTopWidth), text: e.textContent };`), "the busy mark");
  assert.equal(mark.text, "Sending…");
  assert.ok(!mark.content.includes("⏳"), `no glyph: ${mark.content}`);
  assert.ok(mark.width > 0 && mark.border > 0, `a drawn ring: ${JSON.stringify(mark)}`);
  await p.until(() => release, "the send at the server");
  release();
  release = null;
  await p.until(async () => (await status()) === "200 OK", "the late answer");
});

test("New folder and New request on a folder row; a new request's file is named after it at its first save", async () => {
  // a folder row's actions show while the focus (or the pointer) is in the row
  const inRow = (label) => p.s.execute(`document.querySelector('[aria-label="Folder orders"]').focus(); document.querySelector('[aria-label="${label}"]').focus();`);
  await inRow("New request in orders");
  await p.click(p.label("New request in orders"));
  assert.equal(await p.value(p.label("File")), "orders/new-request.yaml");
  await inRow("New folder in orders");
  await p.click(p.label("New folder in orders"));
  await p.until(() => p.s.execute("return document.activeElement.getAttribute('aria-label');").then((l) => l === "Folder name"), "the folder name asked");
  await p.type(p.label("Folder name"), `archive${ENTER}`);
  await p.label("Folder orders/archive");
  assert.equal(await p.value(p.label("File")), "orders/archive/new-request.yaml");
  await p.fill(p.label("Name"), "Old orders");
  await p.type(p.label("Name"), `${CTRL}s${NO_KEY}`);
  // saved as new-request.yaml, then renamed after the request: the folder ends with the one file
  const listed = () => (existsSync(join(root, "orders", "archive")) ? readdirSync(join(root, "orders", "archive")) : []);
  await p.until(() => JSON.stringify(listed()) === JSON.stringify(["old-orders.yaml"]), `orders/archive holds old-orders.yaml alone: ${listed()}`);
  await p.until(async () => (await p.value(p.label("File"))) === "orders/archive/old-orders.yaml", "the tab on the named file");
  await p.label("Open request Old orders");
});

test("the sidebar is resized with its divider and keeps its width over a reload", async () => {
  const width = () => p.s.execute("return Math.round(document.querySelector('.sidebar').getBoundingClientRect().width);");
  const before = await width();
  await p.type(p.label("Resize the sidebar"), "\uE014\uE014\uE014");
  await p.until(async () => (await width()) === before + 60, `the sidebar ${before + 60} wide`);
  await p.s.navigate(pageUrl);
  await p.w.waitForBridge();
  await p.label("Open request Health");
  await p.until(async () => (await width()) === before + 60, "the width kept");
});

test("a tree filter is cleared when another collection opens", async () => {
  await p.fill(p.label("Filter requests"), "health");
  await p.until(() => p.s.execute("return document.querySelectorAll('.tree .req-open').length === 1;"), "one match");
  await p.choose(p.label("Collection"), billing);
  // the open tabs hold unsaved edits: the switch asks first
  await p.answer("Open without saving");
  await p.label("Open request List invoices");
  assert.equal(await p.value(p.label("Filter requests")), "");
});
