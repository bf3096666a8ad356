// A large JSON body in the real window, with real keys and clicks (xdotool, XTEST): the body
// freshly opened from the tree each time, keys typed into its middle, and what is typed after a
// click on another tab while the page is still taking the body's keys.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { bodyLineEnd, openPage, slowPage } from "./support/page.mjs";

let p;
const request = (name, url, body = null) => ({ name, method: "POST", url, headers: {}, auth: null, params: {}, body, examples: [] });
// 5 lines an item and 2 around them: 5,002 lines
const items = Array.from({ length: 1000 }, (_, i) => ({ id: i, name: `item ${i}`, price: i / 10 }));
const bigText = JSON.stringify(items, null, 2);
// long enough that a click in the field's middle puts the caret inside the text
const otherUrl = `http://shop.test/other?${Array.from({ length: 12 }, (_, i) => `key${i}=value${i}`).join("&")}`;

before(async () => {
  p = await openPage({
    prepare: (sandbox, invoke) => {
      invoke("onboarding_use_default");
      const ws = invoke("settings_get").activeWorkspaceRoot;
      const root = invoke("collection_create", { root: ws, name: "Shop" }).root;
      invoke("request_save", { root, requestPath: "big.yaml", request: request("Big body", "http://shop.test/big", items) });
      invoke("request_save", { root, requestPath: "other.yaml", request: request("Other", otherUrl) });
    },
  });
  await p.see("Shop");
  await p.xclick(p.label("Open request Other"));
  await p.click(p.button("Body"));
});
after(() => p?.stop());

const tabButton = (name) => p.xpath(`//*[@aria-label="Open requests"]//button[@role="tab"][contains(., ${JSON.stringify(name)})]`);
const bodyShown = () => p.s.execute(`const c = document.querySelector('.cm-content[aria-label="Body"]'); return !!c && c.offsetParent !== null && c.value.includes('"item 999"');`);
const caretLine = () => p.s.execute(`return Number(document.querySelector(".cm-activeLineGutter")?.textContent);`);

/** The large body's tab closed (its edits dropped) and the request opened again from the tree, shown at its Body. */
async function openBigAfresh() {
  if (await p.s.execute(`return !!document.querySelector('[aria-label="Close tab Big body"]');`)) {
    await p.click(p.label("Close tab Big body"));
    if (await p.s.execute(`return !!document.querySelector('[role=dialog]');`)) await p.answer("Discard");
    await p.until(async () => !(await p.s.execute(`return !!document.querySelector('[aria-label="Close tab Big body"]');`)), "the large body's tab closed");
  }
  await p.xclick(p.label("Open request Big body"));
  await p.until(bodyShown, "the large body shown");
}

/** A real click at the end of the body's line `n`, scrolled into the editor's view first. */
async function clickLineEnd(n) {
  for (let attempt = 0; ; attempt++) {
    const at = await p.until(() => p.s.execute(bodyLineEnd(n)), `line ${n} drawn`);
    const win = await p.s.windowRect();
    p.xdotool("mousemove", "--sync", String(Math.round(win.x + at.x)), String(Math.round(win.y + at.y)), "click", "1");
    const reached = await p.until(async () => (await caretLine()) || null, "the caret placed").catch(() => 0);
    if (reached === n) return;
    // the editor measured its lines anew after the scroll, and the line moved under the pointer
    assert.ok(attempt < 5, `the caret on line ${reached}, not ${n}`);
  }
}

test("keys typed after a click on another tab and on its URL field reach that field while the large body freshly opened is still taking its keys", async () => {
  const bodyKeys = "abcdefghij".repeat(10);
  const urlKeys = "&zz=123456";
  const lines = bigText.split("\n");
  for (let round = 0; round < 6; round++) {
    const what = `round ${round}`;
    await p.click(tabButton("Other"));
    await p.fill(p.label("URL"), otherUrl);
    await openBigAfresh();
    await clickLineEnd(1500);
    const tab = await p.screenPoint(tabButton("Other"));
    const url = await p.screenPoint(p.label("URL"));
    const release = slowPage(p);
    try {
      p.xdotool("type", "--delay", "20", bodyKeys);
      // at once: the other tab, its URL field (the caret lands inside the text), End, the keys
      p.xdotool("mousemove", String(tab.x), String(tab.y), "click", "1", "mousemove", String(url.x), String(url.y), "click", "1",
        "key", "End", "type", "--delay", "20", urlKeys);
    } finally {
      release();
    }
    await p.until(async () => (await p.value(p.label("URL"))).length >= otherUrl.length + urlKeys.length, `${what}: the URL keys taken`);
    assert.equal(await p.value(p.label("URL")), otherUrl + urlKeys, what);
    assert.equal(await p.s.execute("return document.activeElement.getAttribute('aria-label');"), "URL", what);
    await p.click(tabButton("Big body"));
    await p.until(bodyShown, `${what}: the large body shown again`);
    const body = (await p.value(p.label("Body"))).split("\n");
    assert.equal(body.length, lines.length, what);
    assert.equal(body[1499], lines[1499] + bodyKeys, what);
  }
});
