// Prints the sizes of a built page (plain and brotli) and fails when a file is over its budget.
// Usage: node tools/sizes.mjs DIST_FOLDER
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const budgets = {
  ".js": { plain: 700 * 1000, brotli: 220 * 1000 },
  ".css": { plain: 60 * 1000, brotli: Infinity },
};

const dir = process.argv[2];
const assets = join(dir, "assets");
const files = readdirSync(assets).sort();
const scripts = files.filter((f) => f.endsWith(".js"));
const sheets = files.filter((f) => f.endsWith(".css"));
let failed = false;
if (scripts.length !== 1 || sheets.length !== 1 || files.length !== 2) {
  console.error(`the page must be one script and one style sheet; assets/ holds: ${files.join(", ")}`);
  failed = true;
}
for (const f of files) {
  const bytes = readFileSync(join(assets, f));
  const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  const ext = f.slice(f.lastIndexOf("."));
  const b = budgets[ext];
  const over = b && (bytes.length > b.plain || brotli > b.brotli);
  console.log(`${f}: ${bytes.length} bytes, ${brotli} brotli${over ? "  OVER BUDGET" : ""}`);
  if (over) failed = true;
}
const html = readFileSync(join(dir, "index.html"), "utf8");
if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html)) {
  console.error("index.html holds an inline script");
  failed = true;
}
process.exit(failed ? 1 : 0);
