// The JSON language of the code editors, with its parse kept short of the caret while keys arrive.
//
// The editor parses in every transaction (up to 20 ms) and in a background worker that runs, in
// this browser, 100 ms slices from a timer. In a large body each key then paid for a parse of the
// text after the edit, and the slices stopped the keys for 100 ms at a time. Here the parser is
// wrapped: while keys arrive, a parse ends at the start of the caret's line, and at other times it
// goes on past the editor's viewport (the drawn part of the text) for at most `sliceMs` in one
// task. The text past the end is handed back as skipped, with a promise (the keys stopping, or the
// next task) on which the editor's worker takes the parse up again, so that the whole text is
// parsed and highlighted once typing stops. Until then the highlighter keeps the marks it had past
// the end of the shorter tree, moved with the edits (as it does when a parse lags behind).
//
// The caret's line is left out because the letters typed into it usually leave the text invalid
// halfway through a word, and a parse through invalid text runs the parser's error recovery over
// the whole typed run again at every key: that was most of a key's script time. Return, whose
// indentation is read from the tree at the caret, first has the parse carried to the caret; the
// indentation of a closing bracket typed at a line's start, and bracket matching (which scans the
// text where the tree ends), need nothing past the line's start.
//
// The parser's tree buffers (runs of small nodes stored flat, which a later parse cannot reuse
// piecewise) are kept short, so that a parse after an edit in a long list takes up again close to
// the edit rather than up to a thousand tokens before it.
//
// The part of a parse that a key's indentation reads (up to the caret's line while keys arrive,
// up to the caret for Return) is finished in the parse's first call, whatever the clock says. The
// editor gives a key's parse 20 ms of the clock and keeps the tree where the parse stopped; on a
// busy machine the page can be kept off the CPU for longer than that in the middle of the parse,
// and the tree then ended before the caret's line: a closing bracket typed at a line's start kept
// the indentation of the line above it. The script editors' JavaScript parse is wrapped for the
// same rule alone, without being held.

import { EditorState, Prec, type Extension, type Transaction } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { Language, LanguageSupport, ParseContext, ensureSyntaxTree, syntaxTree } from "@codemirror/language";
import { insertNewlineAndIndent } from "@codemirror/commands";
import { jsonLanguage } from "@codemirror/lang-json";
import { javascript, javascriptLanguage } from "@codemirror/lang-javascript";
import { Parser, type Tree, type Input, type PartialParse, type TreeFragment } from "@lezer/common";

/** How long after the last key the parse past the shown text is held back. */
const quietMs = 300;
/** The most time one task spends parsing past the shown text when no keys arrive. */
const sliceMs = 12;
/** Parse steps between two looks at the clock. */
const stepsPerLook = 32;
/** The longest run of small nodes stored flat in the tree. */
const treeBufferLength = 128;
/** The most parse steps taken past the clock to reach what a key's indentation reads. */
const finishSteps = 20000;

let lastKeyAt = -Infinity;
let quietTimer: ReturnType<typeof setTimeout> | null = null;
let quiet: { promise: Promise<void>; resolve: () => void } | null = null;
/** A position that a command needs parsed before it runs, whether or not keys arrive. */
let wantedTo = -1;

/** A change of the text by the user (typing, deleting, undo): the parse is held back for a while. */
function noteTextEdit() {
  lastKeyAt = Date.now();
  if (quietTimer === null) quietTimer = setTimeout(endOfKeys, quietMs);
}

function endOfKeys() {
  const left = lastKeyAt + quietMs - Date.now();
  if (left > 0) {
    quietTimer = setTimeout(endOfKeys, left);
    return;
  }
  quietTimer = null;
  const q = quiet;
  quiet = null;
  q?.resolve();
}

function keysStopped(): Promise<void> {
  if (!quiet) {
    let resolve!: () => void;
    const promise = new Promise<void>((r) => (resolve = r));
    quiet = { promise, resolve };
  }
  return quiet.promise;
}

const nextTask = () => new Promise<void>((r) => setTimeout(r, 0));

// The start of the current run of parse steps: looks at the clock more than a couple of
// milliseconds apart belong to different tasks.
let runStart = 0;
let lastLookAt = -Infinity;

/** Where the parse that made a tree was held (the tree may end a little past it). */
const heldAt = new WeakMap<Tree, number>();

class HeldParse implements PartialParse {
  stoppedAt: number | null = null;
  private held: number | null = null;
  private resume: Promise<void> | null = null;
  private steps = 0;
  /** Where this parse goes whatever the clock says (-1: nowhere). */
  private finishTo = -1;
  private finishFor = -1;

  constructor(
    private readonly inner: PartialParse,
    private readonly input: Input,
    private readonly end: number,
    /** Where the trees of the last parse, reused from the text's start, end (null: none kept). */
    private readonly reusedTo: number | null,
    /** The last parse's tree when it starts the text and all its text is unchanged. */
    private readonly kept: Tree | null,
    /** Whether the parse is held short of the caret while keys arrive (JSON), or only finished to it. */
    private readonly hold: boolean,
  ) {}

  get parsedPos() {
    return this.inner.parsedPos;
  }

  stopAt(pos: number) {
    this.stoppedAt = pos;
    if (this.inner.stoppedAt === null || this.inner.stoppedAt > pos) this.inner.stopAt(pos);
  }

  advance(): Tree | null {
    const first = this.steps === 0;
    // again when Return asks for a place to be parsed while this parse runs
    if (first || this.finishFor !== wantedTo) {
      this.finishFor = wantedTo;
      this.finishTo = this.whatKeysRead();
    }
    if (this.hold && this.held === null && this.steps % stepsPerLook === 0) this.holdIfDue();
    this.steps++;
    // Held, from the start, where the last parse was held, its text unchanged (another key on the
    // caret's line): that parse's tree is what the parser would only put together again from its
    // pieces, a walk through the whole tree before the caret at every key. The script time of a
    // key's update (EditorView.update timed in the page, the keys of bench/editor_typing.mjs,
    // taskset -c 0,1, one run each, in turn): at line 2,500 of the 5,004-line body 1.06 ms
    // against 1.33, in the 10-line body 0.85 against 0.77; the bench's CPU a key does not tell
    // a difference of that size from its noise.
    let tree = first && this.held !== null && this.kept !== null && heldAt.get(this.kept) === this.held ? this.kept : this.inner.advance();
    for (let extra = 0; !tree && this.inner.parsedPos < this.finishTo && extra < finishSteps; extra++) tree = this.inner.advance();
    if (!tree || this.held === null) return tree;
    heldAt.set(tree, this.held);
    // An empty range at the tree's end is marked skipped: the editor then takes the parse up again
    // when the promise resolves, and the trees of the text after it are kept for that parse.
    ParseContext.getSkippingParser(this.resume!).createParse(this.input, [], [{ from: tree.length, to: tree.length }]).advance();
    return tree;
  }

  /** While keys arrive, or for Return: the caret's line's start (held) or the caret (not held). */
  private whatKeysRead(): number {
    const cx = ParseContext.get();
    if (!cx || (wantedTo < 0 && Date.now() - lastKeyAt >= quietMs)) return -1;
    const head = cx.state.selection.main.head;
    return Math.max(wantedTo, this.hold ? cx.state.doc.lineAt(head).from : head);
  }

  private holdIfDue() {
    const cx = ParseContext.get();
    if (!cx) return;
    const now = performance.now();
    if (now - lastLookAt > 2) runStart = now;
    lastLookAt = now;
    const typing = Date.now() - lastKeyAt < quietMs;
    if (!typing && now - runStart < sliceMs) return;
    const { state } = cx;
    // While keys arrive, no new text is parsed either when the last parse ended before the line
    // above the caret's (a body just opened): a key would otherwise carry on that parse for up to
    // 20 ms. The line above, which a Return just left, is parsed.
    const line = state.doc.lineAt(state.selection.main.head);
    const above = line.number > 1 ? state.doc.line(line.number - 1).from : 0;
    const typingLimit = this.reusedTo !== null && this.reusedTo < above ? this.reusedTo : line.from;
    const limit = Math.max(this.inner.parsedPos, wantedTo, typing ? typingLimit : cx.viewport.to);
    if (limit >= (this.stoppedAt ?? this.end)) return;
    if (this.inner.stoppedAt === null || this.inner.stoppedAt > limit) this.inner.stopAt(limit);
    this.held = limit;
    this.resume = typing ? keysStopped() : nextTask();
  }
}

/**
 * Return's indentation reads the tree at the caret: the parse is first carried there, and the tree
 * it gives and the new line go to the view together, in one update. The tree was taken into the
 * view in an update of its own before (the parse forced, then an empty transaction), and then the
 * new line in another: two updates of the view for one key, each with its plugins, its drawing of
 * the lines and its layout when the caret is set, which made a Return cost twice a character.
 * A Return in the middle of a 5,004-line body (bench/editor_keystroke.mjs, taskset -c 0,1, on a
 * shared machine): median 13-22 ms, by the load beside it, against 20-21 before. What is left is
 * the editor's own: a Return on an indented blank line clears its indentation and starts a line,
 * and setting the caret after those changes forces a layout of some 4-7 ms, as much in an editor
 * with no extensions.
 */
function newlineAfterParse(view: EditorView): boolean {
  const to = Math.max(...view.state.selection.ranges.map((r) => r.to));
  if (syntaxTree(view.state).length >= to) return false;
  wantedTo = to;
  try {
    ensureSyntaxTree(view.state, to, 50);
  } finally {
    wantedTo = -1;
  }
  // the parse went on in the state's parse context: a transaction takes its tree into a state
  const parsed = view.state.update({});
  let line: Transaction | null = null;
  insertNewlineAndIndent({ state: parsed.state, dispatch: (tr) => (line = tr) });
  if (!line) return false;
  view.dispatch(parsed, line);
  return true;
}

class HeldParser extends Parser {
  constructor(
    private readonly inner: Parser,
    private readonly hold: boolean,
  ) {
    super();
  }
  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    const start = fragments.length && fragments[0].from === 0 ? fragments[0] : null;
    const kept = start && start.offset === 0 && start.to === start.tree.length && ranges.length === 1 && ranges[0].from === 0 ? start.tree : null;
    return new HeldParse(this.inner.createParse(input, fragments, ranges), input, ranges[ranges.length - 1].to, start ? start.to : null, kept, this.hold);
  }
}

const heldJsonLanguage = new Language(jsonLanguage.data, new HeldParser(jsonLanguage.parser.configure({ bufferLength: treeBufferLength }), true), [], "json");
const scriptLanguage = new Language(javascriptLanguage.data, new HeldParser(javascriptLanguage.parser, false), [], "javascript");

/** Notes the user's changes of the text, which the parse is held back or finished for. */
const textEdits = EditorState.transactionExtender.of((tr) => {
  if (tr.docChanged && ["input", "delete", "undo", "redo"].some((e) => tr.isUserEvent(e))) noteTextEdit();
  return null;
});

/** JSON for a code editor: highlighting, indentation and brackets from a parse kept near the edit. */
export function heldJson(): Extension {
  return [
    new LanguageSupport(heldJsonLanguage),
    Prec.high(keymap.of([{ key: "Enter", run: newlineAfterParse, shift: newlineAfterParse }])),
    textEdits,
  ];
}

/** JavaScript for a script editor, its parse finished to the caret while keys arrive. */
export function scriptJavascript(): Extension {
  return [new LanguageSupport(scriptLanguage, javascript().support), textEdits];
}
