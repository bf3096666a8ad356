// The JSON parse of the code editors while keys arrive (src/held_parse.ts), checked on editor
// states alone (bundled on the fly with the esbuild of web/node_modules): whatever the order of
// the edits, the tree the editor holds after each one has, before the caret's line (or before its
// own end, where it stayed behind), exactly the nodes of a parse of the whole text made afresh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const esbuild = createRequire(join(web, "package.json"))("esbuild");
const built = esbuild.buildSync({
  stdin: {
    contents: `export { heldJson, scriptJavascript } from "./src/held_parse.ts";
      export { EditorState } from "@codemirror/state";
      export { syntaxTree, indentOnInput } from "@codemirror/language";
      export { jsonLanguage } from "@codemirror/lang-json";`,
    resolveDir: web,
    loader: "ts",
  },
  bundle: true,
  format: "esm",
  write: false,
});
const { heldJson, scriptJavascript, EditorState, syntaxTree, indentOnInput, jsonLanguage } = await import("data:text/javascript;base64," + Buffer.from(built.outputFiles[0].text).toString("base64"));

// 5 lines an item and 4 around them, as the body of a request. The edits stay in the part that a
// new editor parses at once (its first 3,000 characters), which here needs no view to go further.
const items = Array.from({ length: 400 }, (_, i) => ({ id: i, name: `item ${i}`, price: i / 10 }));
const text = JSON.stringify({ items }, null, 2);

/** The nodes that end before `to`, as "Name from-to", in the order a walk of the tree meets them. */
function nodesBefore(tree, to) {
  const out = [];
  tree.iterate({ to, enter: (n) => void (n.to < to && out.push(`${n.name} ${n.from}-${n.to}`)) });
  return out;
}

/** What each edit does: a change typed at the caret, or made elsewhere with the caret kept. */
function apply(state, edit) {
  const line = state.doc.line(edit.line);
  const at = edit.at === "end" ? line.to : line.from + edit.at;
  if (edit.caret === "kept") {
    const head = state.selection.main.head;
    const changes = { from: at, to: at + (edit.delete ?? 0), insert: edit.insert };
    return state.update({ changes, selection: { anchor: head + (at <= head ? edit.insert.length - (edit.delete ?? 0) : 0) }, userEvent: "input.type" }).state;
  }
  return state.update({ changes: { from: at, insert: edit.insert }, selection: { anchor: at + edit.insert.length }, userEvent: "input.type" }).state;
}

const keys = (line, word, at = "end") => [...word].map((c, i) => ({ line, at: at === "end" ? "end" : at + i, insert: c }));

const cases = [
  { name: "letters typed at the end of a line well down", edits: keys(100, "abcdefghij") },
  { name: "letters typed into a line, then into one far above it, then below again", edits: [...keys(100, "abc"), ...keys(12, "xyz", 14), ...keys(100, "def")] },
  { name: "a change far above the caret's line, the caret staying where it was", edits: [...keys(100, "ab"), { line: 8, at: 0, insert: '"k": 1, ', caret: "kept" }, ...keys(100, "cd")] },
  { name: "a change far above the caret's line that keeps the text's length, the caret staying", edits: [...keys(100, "ab"), { line: 9, at: 10, delete: 1, insert: ",", caret: "kept" }, ...keys(100, "cd")] },
  { name: "a change on the line above the caret's that keeps the text's length, the caret staying", edits: [...keys(100, "ab"), { line: 99, at: 10, delete: 1, insert: ",", caret: "kept" }, ...keys(100, "cd")] },
  { name: "a line break typed, then letters on the new line", edits: [...keys(100, "ab"), { line: 100, at: "end", insert: "\n" }, ...keys(101, "xy")] },
  { name: "letters that close the caret's line's string and open an object", edits: keys(100, '"}, {"a": [', 10) },
];

for (const c of cases) {
  test(`held parse: ${c.name}`, () => {
    let state = EditorState.create({ doc: text, extensions: [heldJson()] });
    for (const [i, edit] of c.edits.entries()) {
      state = apply(state, edit);
      // the tree reaches the caret's line, or stays where it was while the caret moved down
      const caretLine = state.doc.lineAt(state.selection.main.head);
      const tree = syntaxTree(state);
      const to = Math.min(tree.length, caretLine.from);
      assert.ok(to > 0, `edit ${i}: no tree`);
      const fresh = jsonLanguage.parser.parse(state.doc.toString());
      assert.deepEqual(nodesBefore(tree, to), nodesBefore(fresh, to), `edit ${i}`);
    }
  });
}

// A key's transaction parses for at most 20 ms of the clock; on a busy machine the editor may be
// kept off the CPU for longer than that in the middle of the parse. The tree the key's
// indentation reads must still reach the caret's line: here every look at the clock finds it
// 5 ms later.
const closings = [
  { language: "JSON", extension: heldJson, text: '{\n  "a": {\n    "b": [\n      1\n      ', key: "]", indented: "    ]" },
  { language: "JavaScript", extension: scriptJavascript, text: "function f() {\n  if (x) {\n    y();\n    ", key: "}", indented: "  }" },
];
for (const c of closings) {
  test(`held parse: a closing bracket typed in ${c.language} while the clock runs out in the parse indents as the brackets before it say`, () => {
    let state = EditorState.create({ doc: c.text, selection: { anchor: c.text.length }, extensions: [c.extension(), indentOnInput()] });
    const realNow = Date.now;
    let clock = realNow();
    Date.now = () => (clock += 5);
    try {
      state = state.update({ changes: { from: c.text.length, insert: c.key }, selection: { anchor: c.text.length + 1 }, userEvent: "input.type" }).state;
    } finally {
      Date.now = realNow;
    }
    const lines = state.doc.toString().split("\n");
    assert.equal(lines.at(-1), c.indented);
  });
}
