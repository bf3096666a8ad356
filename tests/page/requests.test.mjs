// Request tabs in the real window: the tree, edits saved with Ctrl+S in their file form, what
// the page refuses, moves, reloads that keep unsaved edits, cURL into new tabs, and sends.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { openPage, CTRL, ENTER, NO_KEY } from "./support/page.mjs";

let p;
let root;
let server;
let serverUrl;
const request = (name, url, extra = {}) => ({ name, method: "GET", url, headers: {}, auth: null, params: {}, body: null, examples: [], ...extra });

before(async () => {
  server = createServer((req, res) => {
    res.setHeader("Content-Type", "application/json");
    res.setHeader("X-Seen", req.headers["x-test"] ?? "");
    res.end(JSON.stringify({ token: "tok-1", path: req.url }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  serverUrl = `http://127.0.0.1:${server.address().port}`;
  p = await openPage({
    prepare: (sandbox, invoke) => {
      invoke("onboarding_use_default");
      const ws = invoke("settings_get").activeWorkspaceRoot;
      root = invoke("collection_create", { root: ws, name: "Shop" }).root;
      invoke("request_save", { root, requestPath: "orders/list.yaml", request: request("List orders", "http://shop.test/orders") });
      invoke("request_save", { root, requestPath: "health.yaml", request: request("Health", "http://shop.test/health") });
    },
  });
  await p.see("Shop");
});
after(async () => {
  await p?.stop();
  server?.close();
});

test("the tree shows folders and requests by name; Ctrl+S writes the edited request to its file", async () => {
  await p.see("Health");
  await p.click(p.label("Folder orders"));
  await p.click(p.label("Open request List orders"));
  await p.fill(p.label("URL"), "http://shop.test/orders?page=2");
  await p.click(p.button("Headers"));
  await p.click(p.button("Add headers row"));
  await p.fill(p.label("Headers Name 1"), "Accept");
  await p.fill(p.label("Headers Value 1"), "application/json");
  await p.click(p.button("Auth"));
  await p.choose(p.label("Auth type"), "bearer");
  await p.fill(p.label("Token"), "{{token}}");
  await p.type(p.label("Token"), `${CTRL}s${NO_KEY}`);
  await p.see("Saved.");
  const file = readFileSync(join(root, "orders", "list.yaml"), "utf8");
  assert.match(file, /url: http:\/\/shop\.test\/orders\?page=2/);
  assert.match(file, /Accept: application\/json/);
  assert.match(file, /type: bearer/);
  assert.match(file, /token: '?\{\{token\}\}'?/);
});

test("examples that are not a JSON array are refused and nothing is written", async () => {
  const before = readFileSync(join(root, "orders", "list.yaml"), "utf8");
  await p.click(p.button("Examples"));
  await p.fill(p.label("Examples (JSON)"), '{"name": "ok", "status": 200}');
  await p.click(p.button("Save"));
  await p.see("Examples must be a JSON array");
  assert.equal(readFileSync(join(root, "orders", "list.yaml"), "utf8"), before);
  await p.fill(p.label("Examples (JSON)"), '[{"name": "ok", "status": 200, "body": {"id": 1}}]');
  await p.click(p.button("Save"));
  await p.see("Saved.");
  assert.match(readFileSync(join(root, "orders", "list.yaml"), "utf8"), /name: ok\n\s+status: 200/);
});

test("a changed file path moves the request, then saves it there", async () => {
  await p.fill(p.label("File"), "archive/list.yaml");
  await p.fill(p.label("Name"), "List archived orders");
  await p.type(p.label("Name"), `${CTRL}s${NO_KEY}`);
  const moved = join(root, "archive", "list.yaml");
  await p.until(() => existsSync(moved) && readFileSync(moved, "utf8").includes("name: List archived orders"), "the moved, saved file");
  assert.equal(existsSync(join(root, "orders", "list.yaml")), false);
  await p.button("List archived orders"); // the tab is saved: no unsaved mark
});

test("a failed save keeps the tab's edits", async () => {
  await p.fill(p.label("File"), "../outside.yaml");
  await p.fill(p.label("URL"), "http://shop.test/kept");
  await p.click(p.button("Save"));
  const err = p.reply("request_move", { root, from: "archive/list.yaml", to: "../outside.yaml" }).err;
  await p.see(err.message);
  assert.equal(await p.value(p.label("URL")), "http://shop.test/kept");
  assert.equal(await p.value(p.label("File")), "../outside.yaml");
  assert.ok(existsSync(join(root, "archive", "list.yaml")));
  await p.fill(p.label("File"), "archive/list.yaml");
  await p.click(p.button("Save"));
  await p.see("Saved.");
});

test("a change on disk reloads clean tabs and never discards unsaved edits", async () => {
  await p.click(p.label("Open request Health"));
  await p.fill(p.label("URL"), "http://shop.test/health?mine=1");
  writeFileSync(join(root, "health.yaml"), readFileSync(join(root, "health.yaml"), "utf8").replace("/health", "/healthz"));
  await p.see("This request changed on disk");
  assert.equal(await p.value(p.label("URL")), "http://shop.test/health?mine=1");
  // the other tab had no edits: it takes the disk copy
  const archived = join(root, "archive", "list.yaml");
  writeFileSync(archived, readFileSync(archived, "utf8").replace("http://shop.test/kept", "http://shop.test/theirs"));
  await p.click(p.button("List archived orders"));
  await p.until(async () => (await p.value(p.label("URL"))) === "http://shop.test/theirs", "the reloaded URL");
});

test("a pasted cURL command opens as a new unsaved tab", async () => {
  await p.click(p.button("Import"));
  await p.fill(p.label("cURL command"), "curl -X POST https://api.shop.test/carts -H 'X-Cart: 1' -d '{\"sku\":\"a\"}'");
  await p.click(p.button("Open as new tabs"));
  await p.see("POST https://api.shop.test/carts");
  assert.equal(await p.value(p.label("Method")), "POST");
  assert.equal(await p.value(p.label("URL")), "https://api.shop.test/carts");
  await p.see("● POST https://api.shop.test/carts");
});

test("a send shows status, headers and the pretty-printed body; a failed send says so with its error", async () => {
  await p.click(p.button("New request"));
  await p.fill(p.label("URL"), "http://127.0.0.1:1/refused");
  await p.type(p.label("URL"), `${CTRL}${ENTER}${NO_KEY}`);
  await p.label("Send error");
  const status = await p.s.elementText(await p.label("Status"));
  assert.equal(status, "Send failed");
  const errorLine = await p.s.elementText(await p.label("Send error"));
  assert.match(errorLine, /^network: /);
  await p.fill(p.label("URL"), `${serverUrl}/orders`);
  await p.click(p.button("Headers"));
  await p.click(p.button("Add headers row"));
  await p.fill(p.label("Headers Name 1"), "X-Test");
  await p.fill(p.label("Headers Value 1"), "yes");
  await p.click(p.button("Send"));
  await p.until(async () => (await p.s.elementText(await p.label("Status"))) === "200 OK", "status 200");
  const body = await p.s.elementText(await p.label("Response body"));
  assert.equal(body, JSON.stringify({ token: "tok-1", path: "/orders" }, null, 2));
});

test("captured values go into the active environment; names without a value are reported", async () => {
  p.invoke("environment_save", { root, previousName: null, environment: { name: "Dev", variables: { token: "old" } } });
  await p.click(p.button("Environments"));
  // the environment was written behind the page's back: it is offered once the reload shows it
  await p.until(() => p.xpath('//select[@aria-label="Active environment"]/option[@value="Dev"]'), "Dev offered");
  await p.choose(p.label("Active environment"), "Dev");
  await p.click(p.button("Requests"));
  await p.click(p.button("Captures"));
  await p.click(p.button("Add captures row"));
  await p.fill(p.label("Captures Variable 1"), "token");
  await p.fill(p.label("Captures Source 1"), "$.token");
  await p.click(p.button("Add captures row"));
  await p.fill(p.label("Captures Variable 2"), "missing");
  await p.fill(p.label("Captures Source 2"), "$.nothing");
  await p.click(p.button("Send"));
  await p.see("No value for missing");
  await p.until(() => /token: tok-1/.test(readFileSync(join(root, "environments", "dev.yaml"), "utf8")), "the captured token on disk");
});

test("a request renamed in the tree while its tab holds unsaved edits: the tab takes the new name, and its save keeps it", async () => {
  await p.click(p.label("Open request Health"));
  await p.fill(p.label("URL"), "http://shop.test/health?edited=1");
  const warned = () => p.s.execute("return !!document.querySelector('.warning');");
  const warnedBefore = await warned();
  await p.xclick(p.label("Rename Health"));
  await p.until(() => p.s.execute("return document.activeElement.getAttribute('aria-label') === 'Request name';"), "the rename box");
  p.xkey("ctrl+a");
  p.xtype("Status");
  p.xkey("Return");
  await p.until(() => existsSync(join(root, "status.yaml")), "the file renamed");
  await p.until(async () => (await p.value(p.label("Name"))) === "Status", "the new name in the tab");
  assert.equal(await p.value(p.label("URL")), "http://shop.test/health?edited=1", "the edits kept");
  assert.equal(await warned(), warnedBefore, "the rename is no change on disk to warn of");
  p.xkey("ctrl+s");
  await p.see("Saved.");
  const file = readFileSync(join(root, "status.yaml"), "utf8");
  assert.match(file, /^name: Status\n/, file);
  assert.match(file, /url: http:\/\/shop\.test\/health\?edited=1\n/, file);
  assert.equal(existsSync(join(root, "health.yaml")), false);
});
