// First run, workspaces, collections, environments, cookies, settings and the close guard,
// through the real window: the disk, the replies and the view agree.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { openPage, CTRL, NO_KEY } from "./support/page.mjs";

let p;
let elsewhere;
before(async () => {
  p = await openPage({
    dialogs: (sandbox) => {
      elsewhere = join(sandbox.root, "elsewhere");
      mkdirSync(elsewhere);
      // the folder of "Add workspace from folder…", then one that does not exist
      return [elsewhere, join(sandbox.root, "missing")];
    },
  });
});
after(() => p?.stop());

test("first run: the default folder makes the Personal workspace", async () => {
  await p.see("Welcome to Kelvanore");
  await p.click(p.button("Use the default folder"));
  await p.see("Create collection");
  const settings = p.invoke("settings_get");
  assert.equal(settings.onboardingComplete, true);
  assert.equal(settings.workspaces[0].name, "Personal");
  assert.equal(await p.value(p.label("Workspace")), settings.activeWorkspaceRoot);
});

test("collections: an empty name is refused, a name makes the folder and opens it", async () => {
  await p.click(p.button("Create collection"));
  await p.see("A name is required");
  await p.fill(p.label("New collection name"), "Billing API");
  await p.click(p.button("Create collection"));
  await p.see("Billing API");
  const root = p.invoke("settings_get").activeWorkspaceRoot;
  assert.ok(existsSync(join(root, "billing-api", "collection.yaml")));
});

test("workspaces: by name, from a folder, and a failing folder shows the command's error", async () => {
  await p.click(p.button("Settings"));
  await p.fill(p.label("New workspace name"), "Team");
  await p.click(p.button("Add workspace"));
  await p.until(() => p.invoke("settings_get").workspaces.some((w) => w.name === "Team"), "workspace Team");
  await p.fill(p.label("New workspace name"), "Elsewhere");
  await p.click(p.button("Add workspace from folder…"));
  await p.until(() => p.invoke("settings_get").activeWorkspaceRoot === elsewhere, "workspace Elsewhere active");
  assert.deepEqual(p.dialogCalls()[0], { cmd: "open", args: { title: "Workspace folder", directory: true, multiple: false, filters: [] } });
  await p.fill(p.label("New workspace name"), "Nowhere");
  await p.click(p.button("Add workspace from folder…"));
  const failed = p.reply("workspace_add", { name: "Nowhere", root: join(p.dirs.root, "missing") }).err;
  // shown as its code, ": " and its message, with its detail folded under it
  await p.see(`${failed.code}: ${failed.message}`);
  const detail = await p.s.execute("const d = [...document.querySelectorAll('.banner.error details')].pop(); return d && d.textContent;");
  assert.ok(detail && detail.includes(failed.detail), `the folded detail: ${detail}`);
  assert.equal(p.invoke("settings_get").workspaces.some((w) => w.name === "Nowhere"), false);
});

test("environments: saved to their file, renamed with the previous name, chosen as active", async () => {
  await p.fill(p.label("New collection name"), "Env Demo");
  await p.click(p.button("Create collection"));
  await p.see("Env Demo");
  const root = join(elsewhere, "env-demo");
  await p.click(p.button("Environments"));
  await p.click(p.button("New environment"));
  await p.fill(p.label("Environment name"), "Local");
  await p.click(p.button("Add variable"));
  await p.fill(p.label("Variables name 1"), "host");
  await p.fill(p.label("Variables value 1"), "localhost:8080");
  await p.click(p.button("Save environment"));
  await p.see("Environment saved.");
  assert.match(readFileSync(join(root, "environments", "local.yaml"), "utf8"), /host: localhost:8080/);
  await p.choose(p.label("Active environment"), "Local");
  await p.click(p.label("Edit environment Local"));
  await p.fill(p.label("Environment name"), "Staging");
  await p.click(p.button("Save environment"));
  await p.see("Staging");
  assert.equal(existsSync(join(root, "environments", "local.yaml")), false);
  assert.ok(existsSync(join(root, "environments", "staging.yaml")));
  assert.equal(await p.value(p.label("Active environment")), "Staging");
});

test("cookies: set, listed by address, deleted", async () => {
  await p.click(p.button("Cookies"));
  await p.fill(p.label("Cookie address"), "http://example.test/app");
  await p.fill(p.label("Cookie name"), "sid");
  await p.fill(p.label("Cookie value"), "abc123");
  await p.click(p.button("Set cookie"));
  await p.see("abc123");
  await p.click(p.label("Delete cookie sid"));
  await p.until(async () => !(await p.text()).includes("abc123"), "the cookie gone");
});

test("settings: the version, and an update check on request", async () => {
  await p.click(p.button("Settings"));
  await p.see("Version 0.3.4");
  await p.click(p.button("Check for updates"));
  const reply = await p.w.invoke("update_check");
  if ("err" in reply) await p.see(reply.err.message ?? String(reply.err));
  else await p.see(reply.ok ? `Version ${reply.ok.version} is available` : "You have the newest version.");
});

test("the window's close waits while a tab holds unsaved edits", async () => {
  await p.click(p.button("Requests"));
  await p.click(p.button("New request"));
  await p.type(p.label("URL"), "http://example.test/");
  await p.w.invoke("plugin:window|close");
  await p.see("Some tabs have unsaved edits.");
  await p.click(p.button("Cancel"));
  // still open and still edited; Ctrl+S then saves the tab
  assert.equal(await p.value(p.label("URL")), "http://example.test/");
  await p.type(p.label("URL"), `${CTRL}s${NO_KEY}`);
  await p.see("Saved.");
  assert.ok(existsSync(join(elsewhere, "env-demo", "new-request.yaml")));
});

test("an imported text becomes a collection of the active workspace and opens", async () => {
  await p.click(p.button("Import"));
  await p.fill(p.label("Collection text to import"), "curl https://example.test/ping");
  await p.click(p.button("Import text"));
  const shown = await p.until(async () => (await p.text()).match(/Imported "([^"]+)" with 1 request\(s\)\./), "the import notice");
  const scan = p.invoke("workspace_scan", { root: elsewhere });
  const entry = scan.find((e) => e.name === shown[1]);
  assert.ok(entry, JSON.stringify(scan));
  await p.until(async () => (await p.value(p.label("Collection"))) === entry.root, "the imported collection open");
});

test("adding a workspace, which becomes the active one, asks first for the unsaved tabs it would drop", async () => {
  await p.click(p.button("Requests"));
  await p.click(p.button("New request"));
  await p.fill(p.label("URL"), "http://example.test/kept");
  await p.click(p.button("Settings"));
  await p.fill(p.label("New workspace name"), "Later");
  const added = () => p.invoke("settings_get").workspaces.some((w) => w.name === "Later");
  await p.click(p.button("Add workspace"));
  await p.see("Some tabs have unsaved edits. Save them before switching to the new workspace?");
  await p.click(p.xpath('//*[@role="dialog"]//button[normalize-space()="Cancel"]'));
  await p.until(async () => !(await p.text()).includes("before switching to the new workspace"), "the question cancelled");
  assert.equal(added(), false);
  await p.click(p.button("Requests"));
  assert.equal(await p.value(p.label("URL")), "http://example.test/kept");
  await p.click(p.button("Settings"));
  await p.fill(p.label("New workspace name"), "Later");
  await p.click(p.button("Add workspace"));
  await p.answer("Switch without saving");
  await p.until(() => added() && p.invoke("settings_get").workspaces.find((w) => w.name === "Later").root === p.invoke("settings_get").activeWorkspaceRoot, "Later added and active");
});
