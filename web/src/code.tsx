// The code editor of bodies, scripts and example texts: line numbers, bracket matching, JSON or
// JavaScript highlighting and {{name}} placeholders marked. Its editable element answers `value`
// as a text area does, so that it reads and fills like the other fields.

import { useEffect, useRef } from "preact/hooks";
import { EditorState, type ChangeSet, type Extension } from "@codemirror/state";
import {
  Decoration,
  EditorView,
  MatchDecorator,
  ViewPlugin,
  drawSelection,
  highlightSpecialChars,
  keymap,
  lineNumbers,
  placeholder as placeholderText,
  type DecorationSet,
  type ViewUpdate,
} from "@codemirror/view";
import { bracketMatching, syntaxHighlighting } from "@codemirror/language";
import { classHighlighter } from "@lezer/highlight";
import { json } from "@codemirror/lang-json";
import { javascript } from "@codemirror/lang-javascript";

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

/**
 * Undo and redo of the editor's own edits (Ctrl+Z, Ctrl+Shift+Z, Ctrl+Y): edits that follow each
 * other within half a second undo together.
 */
function undoHistory(): Extension {
  interface Step {
    changes: ChangeSet;
    at: number;
    typing: boolean;
  }
  const done: Step[] = [];
  const undone: ChangeSet[] = [];
  let applying = false;
  const record = EditorView.updateListener.of((u) => {
    if (applying || !u.docChanged) return;
    for (const tr of u.transactions) {
      if (!tr.docChanged) continue;
      const inverse = tr.changes.invert(tr.startState.doc);
      const last = done[done.length - 1];
      const now = Date.now();
      // typing runs together; a text set from outside is a step of its own
      const typing = tr.isUserEvent("input") || tr.isUserEvent("delete");
      if (last && typing && last.typing && now - last.at < 500) {
        done[done.length - 1] = { changes: inverse.compose(last.changes), at: now, typing };
      } else done.push({ changes: inverse, at: now, typing });
      if (done.length > 200) done.shift();
      undone.length = 0;
    }
  });
  const apply = (view: EditorView, from: ChangeSet[], to: ChangeSet[] | Step[], asStep: boolean) => {
    const changes = from.pop();
    if (!changes) return true;
    const inverse = changes.invert(view.state.doc);
    applying = true;
    view.dispatch({ changes, scrollIntoView: true });
    applying = false;
    if (asStep) (to as Step[]).push({ changes: inverse, at: 0, typing: false });
    else (to as ChangeSet[]).push(inverse);
    return true;
  };
  const undo = (view: EditorView) => {
    const step = done.pop();
    if (!step) return true;
    const stack = [step.changes];
    return apply(view, stack, undone, false);
  };
  const redo = (view: EditorView) => apply(view, undone, done, true);
  return [
    record,
    keymap.of([
      { key: "Mod-z", run: undo, preventDefault: true },
      { key: "Mod-Shift-z", run: redo, preventDefault: true },
      { key: "Mod-y", run: redo, preventDefault: true },
    ]),
  ];
}

function languageOf(language: CodeLanguage): Extension {
  if (language === "json") return json();
  if (language === "javascript") return javascript();
  return [];
}

export function CodeEditor(props: {
  label: string;
  value: string;
  onInput: (v: string) => void;
  language: CodeLanguage;
  placeholder?: string;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const onInput = useRef(props.onInput);
  onInput.current = props.onInput;

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: props.value,
        extensions: [
          lineNumbers(),
          highlightSpecialChars(),
          drawSelection(),
          bracketMatching(),
          syntaxHighlighting(classHighlighter),
          placeholders,
          undoHistory(),
          languageOf(props.language),
          EditorView.lineWrapping,
          props.placeholder ? placeholderText(props.placeholder) : [],
          EditorView.contentAttributes.of({ "aria-label": props.label, "aria-multiline": "true", spellcheck: "false" }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) onInput.current(u.state.doc.toString());
          }),
        ],
      }),
    });
    // The editable element reads and takes its text as `value`, as a text area does.
    Object.defineProperty(v.contentDOM, "value", {
      configurable: true,
      get: () => v.state.doc.toString(),
      set: (text: string) => v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: String(text) } }),
    });
    view.current = v;
    return () => {
      v.destroy();
      view.current = null;
    };
    // The language and label are fixed for an editor's life; the parent keys it when they change.
  }, []);

  // A value set from outside (a reload, another tab's text) replaces the editor's text.
  useEffect(() => {
    const v = view.current;
    if (v && v.state.doc.toString() !== props.value) {
      v.dispatch({ changes: { from: 0, to: v.state.doc.length, insert: props.value } });
    }
  }, [props.value]);

  return (
    <div class="field wide code-field">
      <span class="field-label">{props.label}</span>
      <div class="code-editor" ref={host} />
    </div>
  );
}
