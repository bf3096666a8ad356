// The Params table and the URL's query are one: the URL read as rows, and rows written back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const esbuild = createRequire(join(web, "package.json"))("esbuild");
const built = esbuild.buildSync({ entryPoints: [join(web, "src/query.ts")], bundle: true, format: "esm", write: false });
const Q = await import("data:text/javascript;base64," + Buffer.from(built.outputFiles[0].text).toString("base64"));

test("a URL reads as its base, query rows and fragment, and writes back the same", () => {
  const cases = [
    ["https://h.test/a", "https://h.test/a", [], ""],
    ["{{base}}/orders?page=1&size={{n}}", "{{base}}/orders", [["page", "1"], ["size", "{{n}}"]], ""],
    ["/x?flag&a=b=c#top", "/x", [["flag", ""], ["a", "b=c"]], "#top"],
    ["/x?a=%20b&&c=", "/x", [["a", "%20b"], ["c", ""]], ""],
  ];
  for (const [url, base, rows, hash] of cases) {
    assert.deepEqual(Q.splitUrl(url), { base, rows, hash }, url);
  }
  // written back: one "&" between rows, an empty value as the bare name
  for (const url of ["https://h.test/a", "{{base}}/orders?page=1&size={{n}}", "/x?flag&a=b=c#top"]) {
    const s = Q.splitUrl(url);
    assert.equal(Q.joinUrl(s.base, s.rows, s.hash), url);
  }
});

test("rows written into a URL: nameless rows left out, characters that would cut a row escaped", () => {
  const cases = [
    [[["a", "1"], ["", "x"]], "/p?a=1"],
    [[], "/p"],
    [[["q", "fish & chips"], ["a=b", "#1"]], "/p?q=fish %26 chips&a%3Db=%231"],
  ];
  for (const [rows, url] of cases) {
    assert.equal(Q.joinUrl("/p", rows, ""), url);
    // and the URL reads back as the rows that have a name
    assert.equal(Q.splitUrl(url).rows.length, rows.filter(([k]) => k !== "").length);
  }
});
