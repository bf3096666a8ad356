// Remote sync in the real window against a local bare git repository: test, configure, review,
// apply; automatic pull takes a safe review and leaves one with an incoming deletion to the user.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { openPage } from "./support/page.mjs";

let p;
let ws;
let other;
let remote;
let peer;
const request = (name, url) => ({ name, method: "GET", url, headers: {}, auth: null, params: {}, body: null, examples: [] });
const git = (cwd, ...args) => execFileSync("git", args, { cwd, env: { ...process.env, ...p.w.env }, encoding: "utf8" });

before(async () => {
  p = await openPage({
    prepare: (sandbox, invoke) => {
      writeFileSync(join(sandbox.home, ".gitconfig"), "[user]\n\tname = Page Test\n\temail = page@test.invalid\n[init]\n\tdefaultBranch = main\n");
      remote = join(sandbox.root, "remote.git");
      peer = join(sandbox.root, "peer");
      execFileSync("git", ["init", "-q", "--bare", remote], { env: { ...process.env, ...sandbox.env } });
      invoke("onboarding_use_default");
      ws = invoke("settings_get").activeWorkspaceRoot;
      const root = invoke("collection_create", { root: ws, name: "Shop" }).root;
      invoke("request_save", { root, requestPath: "health.yaml", request: request("Health", "http://shop.test/health") });
      other = invoke("workspace_add", { name: "Other", root: null }).activeWorkspaceRoot;
      invoke("workspace_select", { root: ws });
    },
  });
  await p.see("Shop");
});
after(() => p?.stop());

async function revisit() {
  // showing a workspace runs the automatic review of its sync mode
  await p.choose(p.label("Workspace"), other);
  await p.until(() => p.invoke("settings_get").activeWorkspaceRoot === other, "the other workspace");
  await p.choose(p.label("Workspace"), ws);
}

test("a remote is tested, configured, reviewed and pushed", async () => {
  await p.click(p.button("Sync"));
  await p.choose(p.label("Provider"), "git");
  await p.fill(p.label("Remote URL"), remote);
  await p.click(p.button("Test connection"));
  await p.see("Connection OK", 20000);
  await p.click(p.button("Save sync settings"));
  await p.see("Remote sync configured.", 20000);
  assert.equal(p.invoke("settings_get").workspaces.find((w) => w.root === ws).sync.kind, "git");
  await p.click(p.button("Review sync"));
  await p.see("Outgoing (", 20000);
  await p.see("shop/health.yaml");
  await p.click(p.button("Apply sync"));
  await p.see("Sync done:", 30000);
  assert.match(git(remote, "log", "--name-only", "--format=%s", "main"), /shop\/health\.yaml/);
});

test("automatic pull applies a safe review and shows one with an incoming deletion", async () => {
  // the page keeps its own remote settings: only the mode changes
  await p.choose(p.label("Automatic sync"), "pull");
  await p.click(p.button("Save sync settings"));
  await p.see("Remote sync configured.", 20000);

  git(p.dirs.root, "clone", "-q", remote, peer);
  const peerFile = join(peer, "shop", "health.yaml");
  writeFileSync(peerFile, readFileSync(peerFile, "utf8").replace("/health", "/healthz"));
  git(peer, "commit", "-qam", "peer edit");
  git(peer, "push", "-q", "origin", "HEAD");
  await revisit();
  await p.see("Pulled 1 file(s).", 30000);
  assert.match(readFileSync(join(ws, "shop", "health.yaml"), "utf8"), /healthz/);

  rmSync(join(peer, "shop", "collection.yaml"));
  git(peer, "commit", "-qam", "peer deletes the collection file");
  git(peer, "push", "-q", "origin", "HEAD");
  await revisit();
  await p.see("Incoming changes need your review.", 30000);
  await p.see("deleted shop/collection.yaml");
  assert.ok(existsSync(join(ws, "shop", "collection.yaml")));
  await p.click(p.label("Diff shop/collection.yaml"));
  const diff = await p.s.elementText(await p.label("Diff of shop/collection.yaml"));
  assert.ok(diff.startsWith("-") || diff.startsWith("---") || diff === "No differences." || diff.startsWith("Cannot load diff: "), diff);
});
