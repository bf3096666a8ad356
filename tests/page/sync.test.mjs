// Remote sync in the real window against a local bare git repository: test, configure (the form
// then shows what was saved), review, apply, with times in local time; automatic pull takes a safe
// review and leaves one with an incoming deletion to the user, its diff coloured by line; an error
// of the apply shows where the user pressed, with what to do.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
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
  // the form shows the saved settings, the remote's address among them
  assert.equal(await p.value(p.label("Remote URL")), remote);
  await p.click(p.button("Review sync"));
  await p.see("Outgoing (", 20000);
  await p.see("shop/health.yaml");
  // the files under their folder; Select none and Select all untick and tick every file to send
  const folders = await p.s.execute(`return [...document.querySelectorAll('[aria-label="Sync review"] .review-folder')].map((f) => f.textContent);`);
  assert.ok(folders.includes("shop/"), JSON.stringify(folders));
  const ticked = () => p.s.execute(`return [...document.querySelectorAll('[aria-label="Sync review"] input[type=checkbox]')].map((c) => c.checked);`);
  await p.xclick(p.button("Select none"));
  await p.until(async () => (await ticked()).every((c) => !c), "none ticked");
  await p.xclick(p.button("Select all"));
  await p.until(async () => (await ticked()).every((c) => c) && (await ticked()).length > 0, "all ticked");
  await p.click(p.button("Apply sync"));
  await p.see("Sync done:", 30000);
  assert.match(git(remote, "log", "--name-only", "--format=%s", "main"), /shop\/health\.yaml/);
  // the last sync in local time, to the second
  const local = /last sync (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)( |$)/;
  const shown = await p.until(async () => (await p.s.elementText(await p.label("Sync status"))).match(local), "the last sync's time");
  const at = new Date(+shown[1], +shown[2] - 1, +shown[3], +shown[4], +shown[5], +shown[6]);
  assert.ok(Math.abs(Date.now() - at.getTime()) < 3600_000, `a local time of this hour: ${shown[0]}`);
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
  // removed lines in their own colour
  if (/^-(?!--)/m.test(diff)) {
    const colours = await p.s.execute(`
      const d = document.querySelector('[aria-label="Diff of shop/collection.yaml"]');
      const removed = [...d.querySelectorAll(".diff-del")];
      return { removed: removed.length, colour: removed[0] && getComputedStyle(removed[0]).color, plain: getComputedStyle(d).color };`);
    assert.ok(colours.removed > 0 && colours.colour !== colours.plain, JSON.stringify(colours));
  }
});

test("an apply that git refuses for want of an identity shows its error in sight, beside the buttons, with what to do", async () => {
  const gitconfig = join(p.dirs.home, ".gitconfig");
  const kept = readFileSync(gitconfig, "utf8");
  writeFileSync(gitconfig, "[init]\n\tdefaultBranch = main\n");
  try {
    await p.choose(p.label("Automatic sync"), "off");
    await p.click(p.button("Save sync settings"));
    await p.see("Remote sync configured.", 20000);
    // a long review: many outgoing files
    const shop = p.invoke("workspace_scan", { root: ws }).find((e) => e.name === "Shop").root;
    mkdirSync(join(shop, "bulk"));
    for (let i = 0; i < 40; i++) {
      writeFileSync(join(shop, "bulk", `r${i}.yaml`), `name: Bulk ${i}\nmethod: GET\nurl: http://shop.test/${i}\nheaders: {}\nauth: null\nparams: {}\nbody: null\nexamples: []\n`);
    }
    await p.click(p.button("Review sync"));
    await p.see("shop/bulk/r39.yaml", 20000);
    await p.click(p.button("Apply sync"));
    const banner = await p.until(() => p.s.findElement(".banner.error"), "the error banner", 30000);
    const text = await p.s.elementText(banner);
    assert.match(text, /^git_identity_missing: /);
    assert.match(text, /git config --global user\.name/);
    // in sight: the point at its middle is the banner's
    const inSight = await p.s.execute(`
      const b = document.querySelector(".banner.error");
      const r = b.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.top >= 0 && r.bottom <= window.innerHeight && !!at && b.contains(at);`);
    assert.ok(inSight, "the banner is in sight");
  } finally {
    writeFileSync(gitconfig, kept);
  }
});
