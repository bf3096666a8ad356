// The code editor of bodies, scripts and example texts: CodeMirror with its own commands (the
// default keymap, whose Enter is insertNewlineAndIndent, its undo history, indenting with Tab),
// line numbers, bracket matching, JSON or JavaScript highlighting and {{name}} placeholders
// marked. Its editable element answers `value` as a text area does, so that it reads and fills
// like the other fields.
//
// A change of the text hands the page a way to read the text, not the text: the page takes it when
// it needs it (a save, a send, a render), so that a key in a large body copies nothing.
//
// Every key that changes the text's structure (Enter, Backspace, Delete, Tab, undo) is a command
// bound in the keymap, which takes the key before the browser does: the browser's own editing of
// the content-editable element is left to plain characters, which CodeMirror reads back as text.

import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import { EditorState, type Extension, type Text } from "@codemirror/state";
import {
  Decoration,
  EditorView,
  MatchDecorator,
  ViewPlugin,
  dropCursor,
  highlightActiveLineGutter,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  placeholder as placeholderText,
  type DecorationSet,
  type ViewUpdate,
} from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab, isolateHistory } from "@codemirror/commands";
import { bracketMatching, indentOnInput, syntaxHighlighting } from "@codemirror/language";
import { classHighlighter } from "@lezer/highlight";
import { heldJson, scriptJavascript } from "./held_parse";

export type CodeLanguage = "json" | "javascript" | "text";

const placeholderMark = Decoration.mark({ class: "cm-placeholder-var" });
const placeholders = ViewPlugin.fromClass(
  class {
    marks: DecorationSet;
    matcher = new MatchDecorator({ regexp: /\{\{[^{}\n]+\}\}/g, decoration: () => placeholderMark });
    constructor(view: EditorView) {
      this.marks = this.matcher.createDeco(view);
    }
    update(u: ViewUpdate) {
      this.marks = this.matcher.updateDeco(u, this.marks);
    }
  },
  { decorations: (p) => p.marks },
);

function languageOf(language: CodeLanguage): Extension {
  if (language === "json") return heldJson();
  if (language === "javascript") return scriptJavascript();
  return [];
}

/** What every code editor has, whatever its language. */
function editing(): Extension {
  return [
    lineNumbers(),
    highlightActiveLineGutter(),
    highlightSpecialChars(),
    history(),
    // The caret and the selection are the browser's own, not drawn by the editor in layers of its
    // own: those layers are measured and drawn again in the frame after every key (an extra layout
    // pass), and the caret's blink is an animation the window composites. One caret and one range
    // is all these editors take, which the browser draws alike. A key in the middle of a 5,004-line
    // body, means of ten runs each, with and without taken in turn (bench/editor_keystroke.mjs,
    // taskset -c 2,3): a character 14.1 ms against 15.2, Return 14.7 against 16.1, Backspace 13.9
    // against 15.5; the frame after the key 4-5 ms against 5-7 for a character. With no caret
    // layer to lie above, the line numbers' gutter (which stays put on the left) is no longer
    // composited as a layer as tall as the text and repainted at every key, which made a Return
    // take 42 ms: the keys take the same, within a millisecond, as with a gutter kept in the
    // text's flow (4 runs each, in turn).
    dropCursor(),
    indentOnInput(),
    bracketMatching(),
    syntaxHighlighting(classHighlighter),
    placeholders,
    // Tab indents; Escape then Tab leaves the editor, as CodeMirror provides for keyboard users.
    // Ctrl+Enter is the page's Send, in every field: the default keymap's Mod-Enter (a blank line
    // inserted below) is left out, so that the key reaches the page and changes no text.
    keymap.of([...defaultKeymap.filter((b) => b.key !== "Mod-Enter"), ...historyKeymap, indentWithTab]),
    EditorView.lineWrapping,
  ];
}

/** A text set from outside the editor (a reload, a value filled in): one undoable step of its own. */
function replaceAll(v: EditorView, text: string) {
  v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: text }, annotations: isolateHistory.of("full") });
}

export function CodeEditor(props: {
  label: string;
  value: string;
  /**
   * The text changed; `text()` gives it as it is when called, `same(t)` whether it is `t` (without
   * reading the text out when their lengths differ).
   */
  onInput: (text: () => string, same: (t: string) => boolean) => void;
  language: CodeLanguage;
  placeholder?: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const onInput = useRef(props.onInput);
  onInput.current = props.onInput;
  // the text of the last document read, kept until the document changes
  const read = useRef<{ doc: Text; text: string } | null>(null);
  const textOf = (doc: Text) => {
    if (read.current?.doc !== doc) read.current = { doc, text: doc.toString() };
    return read.current.text;
  };

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: props.value,
        extensions: [
          editing(),
          languageOf(props.language),
          props.placeholder ? placeholderText(props.placeholder) : [],
          EditorView.contentAttributes.of({ "aria-label": props.label, "aria-multiline": "true", spellcheck: "false" }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) {
              const doc = v.state.doc;
              onInput.current(() => textOf(doc), (t) => t.length === doc.length && textOf(doc) === t);
            }
          }),
        ],
      }),
    });
    // The editable element reads and takes its text as `value`, as a text area does.
    Object.defineProperty(v.contentDOM, "value", {
      configurable: true,
      get: () => textOf(v.state.doc),
      set: (text: string) => replaceAll(v, String(text)),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // The language and label are fixed for an editor's life; the parent keys it when they change.
  }, []);

  // A value set from outside (a reload, another tab's text) replaces the editor's text. This runs
  // as a layout effect, in the same task as the render that brought the value: an effect run later
  // (after the frame, or first thing at the next render) would hold the value of a render that
  // keys typed since have overtaken, put that older text back, and the editor and the page would
  // then set each other's text back and forth for ever. The value that the page read from this
  // editor is the very text kept here, so telling it from the editor's text takes no comparison.
  useLayoutEffect(() => {
    const v = view.current;
    if (v && props.value !== textOf(v.state.doc)) replaceAll(v, props.value);
  }, [props.value]);

  return (
    <div class="field wide code-field">
      <span class="field-label">{props.label}</span>
      <div class="code-editor" ref={host} />
    </div>
  );
}
