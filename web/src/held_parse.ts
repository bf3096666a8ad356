// The JSON language of the code editors, with its parse kept near what is shown while keys arrive.
//
// The editor parses in every transaction (up to 20 ms) and in a background worker that runs, in
// this browser, 100 ms slices from a timer. In a large body each key then paid for a parse of the
// text after the edit (an invalid text, as it is halfway through typing, is parsed again through
// error recovery), and the slices stopped the keys for 100 ms at a time. Here the parser is
// wrapped: while keys arrive, a parse ends with the caret's line, and at other times it goes on
// past the editor's viewport (the drawn part of the text) for at most `sliceMs` in one task. The
// text past the end is handed back as skipped, with a promise (the keys stopping, or the next
// task) on which the editor's worker takes the parse up again, so that the whole text is parsed
// and highlighted once typing stops. Until then the highlighter keeps the marks it had past the
// end of the shorter tree, moved with the edits (as it does when a parse lags behind), and the
// caret's line, which indentation and bracket matching read, is always parsed.

import { EditorState, type Extension } from "@codemirror/state";
import { Language, LanguageSupport, ParseContext } from "@codemirror/language";
import { jsonLanguage } from "@codemirror/lang-json";
import { Parser, type Tree, type Input, type PartialParse, type TreeFragment } from "@lezer/common";

/** How long after the last key the parse past the shown text is held back. */
const quietMs = 300;
/** The most time one task spends parsing past the shown text when no keys arrive. */
const sliceMs = 12;

let lastKeyAt = -Infinity;
let quietTimer: ReturnType<typeof setTimeout> | null = null;
let quiet: { promise: Promise<void>; resolve: () => void } | null = null;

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

// The start of the current run of parse steps: steps more than a couple of milliseconds apart
// belong to different tasks.
let runStart = 0;
let lastStepAt = -Infinity;

class HeldParse implements PartialParse {
  stoppedAt: number | null = null;
  private held: number | null = null;
  private resume: Promise<void> | null = null;

  constructor(
    private readonly inner: PartialParse,
    private readonly input: Input,
    private readonly end: number,
  ) {}

  get parsedPos() {
    return this.inner.parsedPos;
  }

  stopAt(pos: number) {
    this.stoppedAt = pos;
    if (this.inner.stoppedAt === null || this.inner.stoppedAt > pos) this.inner.stopAt(pos);
  }

  advance(): Tree | null {
    const now = performance.now();
    if (now - lastStepAt > 2) runStart = now;
    if (this.held === null) this.holdIfDue(now);
    const tree = this.inner.advance();
    lastStepAt = performance.now();
    if (!tree || this.held === null) return tree;
    const end = this.stoppedAt ?? this.end;
    // The rest is marked skipped, so that the editor parses it again when the promise resolves.
    if (tree.length < end) ParseContext.getSkippingParser(this.resume!).createParse(this.input, [], [{ from: tree.length, to: end }]).advance();
    return tree;
  }

  private holdIfDue(now: number) {
    const cx = ParseContext.get();
    if (!cx) return;
    const typing = Date.now() - lastKeyAt < quietMs;
    if (!typing && now - runStart < sliceMs) return;
    const limit = Math.max(this.inner.parsedPos, typing ? cx.state.doc.lineAt(cx.state.selection.main.head).to : cx.viewport.to);
    if (limit >= (this.stoppedAt ?? this.end)) return;
    if (this.inner.stoppedAt === null || this.inner.stoppedAt > limit) this.inner.stopAt(limit);
    this.held = limit;
    this.resume = typing ? keysStopped() : nextTask();
  }
}

class HeldParser extends Parser {
  constructor(private readonly inner: Parser) {
    super();
  }
  createParse(input: Input, fragments: readonly TreeFragment[], ranges: readonly { from: number; to: number }[]): PartialParse {
    return new HeldParse(this.inner.createParse(input, fragments, ranges), input, ranges[ranges.length - 1].to);
  }
}

const heldJsonLanguage = new Language(jsonLanguage.data, new HeldParser(jsonLanguage.parser), [], "json");

/** JSON for a code editor: highlighting, indentation and brackets from a parse kept near the edit. */
export function heldJson(): Extension {
  return [
    new LanguageSupport(heldJsonLanguage),
    EditorState.transactionExtender.of((tr) => {
      if (tr.docChanged && ["input", "delete", "undo", "redo"].some((e) => tr.isUserEvent(e))) noteTextEdit();
      return null;
    }),
  ];
}
