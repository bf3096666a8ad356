// The mock server in the real window: a port outside 1-65535 is refused before the call; a
// started server shows the traffic of a request the test sends, its path with its query, and
// opens its exchange, whose row
// keeps the focus as newer traffic comes above it; a restart keeps the unsaved tabs that went in
// as drafts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { openPage } from "./support/page.mjs";

let p;
let root;
const request = (name, url, extra = {}) => ({ name, method: "GET", url, headers: {}, auth: null, params: {}, body: null, examples: [], ...extra });

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

before(async () => {
  p = await openPage({
    prepare: (sandbox, invoke) => {
      invoke("onboarding_use_default");
      const ws = invoke("settings_get").activeWorkspaceRoot;
      root = invoke("collection_create", { root: ws, name: "Pets" }).root;
      invoke("request_save", {
        root,
        requestPath: "pets.yaml",
        request: request("List pets", "http://pets.test/pets", {
          examples: [{ name: "ok", status: 200, headers: { "Content-Type": "application/json" }, body: [{ id: 1 }], when: null }],
        }),
      });
    },
  });
  await p.see("Pets");
  await p.click(p.button("Mock"));
});
after(async () => {
  if (p) {
    await p.w.invoke("mock_stop", {});
    await p.stop();
  }
});

test("ports outside 1-65535 are refused before the call", async () => {
  for (const port of ["0", "65536", "80a"]) {
    await p.fill(p.label("Port"), port);
    await p.click(p.button("Start mock server"));
    await p.see("The port must be a number from 1 to 65535");
  }
});

test("the traffic of a request sent to the mock server, and its exchange", async () => {
  const port = await freePort();
  await p.fill(p.label("Port"), String(port));
  await p.click(p.button("Start mock server"));
  await p.see(`Mock server running at http://127.0.0.1:${port}`);
  // the row shows the path with its query, as the traffic event carries them
  const answer = await fetch(`http://127.0.0.1:${port}/pets?kind=cat&n=2`);
  assert.equal(answer.status, 200);
  assert.deepEqual(await answer.json(), [{ id: 1 }]);
  // the row is there before its text is read: the traffic event may reach the page after the answer
  const row = await p.until(() => p.xpath('//button[starts-with(@aria-label, "Show exchange")]'), "a traffic row");
  const rowText = () => p.s.execute("return document.querySelector('[aria-label^=\"Show exchange\"]').textContent;");
  assert.equal(await rowText(), "/pets?kind=cat&n=2");
  await p.xclick(row);
  await p.see("GET /pets?kind=cat&n=2");
  await p.see("→ 200");
  // a newer row comes above it: the focus stays on the row of /pets, which Return opens again;
  // a request without a query shows its path alone
  await fetch(`http://127.0.0.1:${port}/other`);
  await p.see("/other");
  assert.equal(await rowText(), "/other");
  const focused = () => p.s.execute("return document.activeElement.textContent;");
  assert.equal(await focused(), "/pets?kind=cat&n=2");
  p.xkey("Return");
  await p.see("GET /pets?kind=cat&n=2");
  assert.equal(await focused(), "/pets?kind=cat&n=2");
  // the mock answered both itself (an example, no route): nothing there to record
  assert.deepEqual(await p.s.execute("return [...document.querySelectorAll('tbody tr')].map((r) => r.lastElementChild.textContent);"), ["", ""]);

  // a restart ends the session; unsaved tabs go in as drafts and stay open
  await p.click(p.button("Requests"));
  await p.click(p.label("Open request List pets"));
  await p.fill(p.label("URL"), "http://pets.test/pets?draft=1");
  await p.click(p.button("Mock ●"));
  // the form still holds the port after the visit to another view
  assert.equal(await p.value(p.label("Port")), String(port));
  await p.click(p.button("Restart mock server"));
  // the new session starts with no traffic, on the same port
  const restarted = () =>
    p.s.execute(
      "const a = document.querySelector('[aria-label=\"Mock address\"]');" +
        "return !!a && a.textContent.includes(arguments[0]) && !document.querySelector('[aria-label^=\"Show exchange\"]');",
      [`http://127.0.0.1:${port}`],
    );
  await p.until(restarted, "the new session, without the old traffic");
  await p.see(`Mock server running at http://127.0.0.1:${port}`);
  assert.equal((await fetch(`http://127.0.0.1:${port}/pets`)).status, 200);
  await p.click(p.button("Requests"));
  assert.equal(await p.value(p.label("URL")), "http://pets.test/pets?draft=1");
  await p.see("● List pets");
});
