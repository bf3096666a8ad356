// Small controls shared by the views. Every control carries a visible label or an aria-label.

import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { linesToMap, mapToLines } from "./logic";

export function Field(props: { label: string; children: ComponentChildren; wide?: boolean }) {
  return (
    <label class={props.wide ? "field wide" : "field"}>
      <span class="field-label">{props.label}</span>
      {props.children}
    </label>
  );
}

export function TextInput(props: {
  label: string;
  value: string;
  onInput: (v: string) => void;
  placeholder?: string;
  type?: string;
  wide?: boolean;
}) {
  return (
    <Field label={props.label} wide={props.wide}>
      <input
        type={props.type ?? "text"}
        aria-label={props.label}
        value={props.value}
        placeholder={props.placeholder}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
    </Field>
  );
}

export function TextArea(props: { label: string; value: string; onInput: (v: string) => void; rows?: number }) {
  return (
    <Field label={props.label} wide>
      <textarea
        aria-label={props.label}
        rows={props.rows ?? 6}
        spellcheck={false}
        value={props.value}
        onInput={(e) => props.onInput((e.currentTarget as HTMLTextAreaElement).value)}
      />
    </Field>
  );
}

export function Select<T extends string>(props: {
  label: string;
  value: T;
  options: readonly T[] | { value: T; text: string }[];
  onChange: (v: T) => void;
}) {
  const opts = (props.options as (T | { value: T; text: string })[]).map((o) =>
    typeof o === "string" ? { value: o, text: o } : o,
  );
  return (
    <Field label={props.label}>
      <select
        aria-label={props.label}
        value={props.value}
        onChange={(e) => props.onChange((e.currentTarget as HTMLSelectElement).value as T)}
      >
        {opts.map((o) => (
          <option value={o.value}>{o.text}</option>
        ))}
      </select>
    </Field>
  );
}

export function Check(props: { label: string; checked: boolean; onChange: (v: boolean) => void; disabled?: boolean }) {
  return (
    <label class="check">
      <input
        type="checkbox"
        aria-label={props.label}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      {props.label}
    </label>
  );
}

/** Error text of a failed call, shown where the call was made and scrolled into sight when it comes. */
export function ErrorLine(props: { text: string | null }) {
  const shown = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    if (props.text) shown.current?.scrollIntoView({ block: "nearest" });
  }, [props.text]);
  if (!props.text) return null;
  // A message of many lines shows its first line; the rest, the detail, is folded.
  const cut = props.text.indexOf("\n");
  if (cut < 0) {
    return (
      <p class="banner error" role="alert" ref={shown as preact.Ref<HTMLParagraphElement>}>
        {props.text}
      </p>
    );
  }
  return (
    <div class="banner error" role="alert" ref={shown as preact.Ref<HTMLDivElement>}>
      <span>{props.text.slice(0, cut)}</span>
      <details>
        <summary>Detail</summary>
        <pre class="code">{props.text.slice(cut + 1)}</pre>
      </details>
    </div>
  );
}

export function Notice(props: { text: string | null }) {
  if (!props.text) return null;
  return (
    <p class="banner notice" role="status">
      {props.text}
    </p>
  );
}

/** Editor of a map of texts as rows of name and value; an empty name row is dropped. */
export function MapEditor(props: {
  label: string;
  value: Record<string, string>;
  onChange: (v: Record<string, string>) => void;
  keyLabel?: string;
  valueLabel?: string;
}) {
  const [rows, setRows] = useState<[string, string][]>(() => Object.entries(props.value));
  const [seen, setSeen] = useState(props.value);
  if (seen !== props.value && JSON.stringify(Object.fromEntries(rows.filter((r) => r[0] !== ""))) !== JSON.stringify(props.value)) {
    setSeen(props.value);
    setRows(Object.entries(props.value));
  }
  const push = (next: [string, string][]) => {
    setRows(next);
    const map: Record<string, string> = {};
    for (const [k, v] of next) if (k !== "") map[k] = v;
    setSeen(map);
    props.onChange(map);
  };
  const kl = props.keyLabel ?? "Name";
  const vl = props.valueLabel ?? "Value";
  const [bulk, setBulk] = useState<string | null>(null);
  const toggle = (
    <button
      type="button"
      class="link"
      aria-pressed={bulk !== null}
      onClick={() => setBulk(bulk === null ? mapToLines(Object.fromEntries(rows.filter((r) => r[0] !== ""))) : null)}
    >
      {bulk === null ? "Bulk edit" : "Table"}
    </button>
  );
  if (bulk !== null) {
    return (
      <fieldset class="map">
        <legend>
          {props.label} {toggle}
        </legend>
        <textarea
          aria-label={`${props.label} as text`}
          class="code"
          rows={Math.max(4, bulk.split("\n").length + 1)}
          spellcheck={false}
          placeholder={`One ${kl.toLowerCase()}: ${vl.toLowerCase()} a line`}
          value={bulk}
          onInput={(e) => {
            const text = (e.currentTarget as HTMLTextAreaElement).value;
            setBulk(text);
            push(Object.entries(linesToMap(text)));
          }}
        />
      </fieldset>
    );
  }
  return (
    <fieldset class="map">
      <legend>
        {props.label} {toggle}
      </legend>
      {rows.length === 0 && <p class="empty">No {props.label.toLowerCase()} yet.</p>}
      {rows.map(([k, v], i) => (
        <div class="row">
          <input
            aria-label={`${props.label} ${kl} ${i + 1}`}
            value={k}
            placeholder={kl}
            onInput={(e) => push(rows.map((r, j) => (j === i ? [(e.currentTarget as HTMLInputElement).value, r[1]] : r)))}
          />
          <input
            aria-label={`${props.label} ${vl} ${i + 1}`}
            value={v}
            placeholder={vl}
            onInput={(e) => push(rows.map((r, j) => (j === i ? [r[0], (e.currentTarget as HTMLInputElement).value] : r)))}
          />
          <button type="button" aria-label={`Remove ${props.label} row ${i + 1}`} onClick={() => push(rows.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" onClick={() => push([...rows, ["", ""]])}>
        Add {props.label.toLowerCase()} row
      </button>
    </fieldset>
  );
}

export interface AskState {
  title: string;
  label?: string; // a text field when given
  value?: string;
  confirm: string;
  /** A second answer beside the default one, given as "other". */
  other?: string;
  resolve: (v: string | null) => void;
}

/** The controls of a box that take the focus, in their order. */
function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>("input, select, textarea, button, [tabindex]")].filter(
    (e) => !(e as HTMLButtonElement).disabled && e.tabIndex >= 0,
  );
}

/**
 * The page's own question box (a text or a yes/no), answered in the page. While it is open it
 * holds the focus: its text field, else its default button, has it; Tab and Shift+Tab go round
 * its controls; Return gives the default answer, Escape cancels; then the focus goes back to
 * where it was.
 */
export function AskBox(props: { ask: AskState | null; done: () => void }) {
  const [value, setValue] = useState(props.ask?.value ?? "");
  const [forAsk, setForAsk] = useState<AskState | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const a = props.ask;
  if (a !== forAsk) {
    setForAsk(a);
    setValue(a?.value ?? "");
  }
  useLayoutEffect(() => {
    if (!a || !box.current) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = box.current.querySelector<HTMLInputElement>("input") ?? box.current.querySelector<HTMLElement>("button[type=submit]");
    first?.focus();
    if (first instanceof HTMLInputElement) first.select();
    // a focus that leaves the box (a click beside it) comes back to it
    const keep = (e: FocusEvent) => {
      const b = box.current;
      if (b && e.target instanceof Node && !b.contains(e.target)) (focusables(b)[0] ?? b).focus();
    };
    document.addEventListener("focusin", keep);
    return () => {
      document.removeEventListener("focusin", keep);
      if (before && before.isConnected) before.focus();
    };
  }, [a]);
  if (!a) return null;
  const finish = (v: string | null) => {
    a.resolve(v);
    props.done();
  };
  return (
    <div
      class="modal"
      role="dialog"
      aria-modal="true"
      aria-label={a.title}
      ref={box}
      tabIndex={-1}
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          finish(null);
        } else if (e.key === "Tab" && box.current) {
          const all = focusables(box.current);
          if (all.length === 0) return;
          const at = all.indexOf(document.activeElement as HTMLElement);
          const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at < 0 || at === all.length - 1 ? 0 : at + 1;
          e.preventDefault();
          all[next].focus();
        } else if (e.ctrlKey || e.metaKey || e.altKey) {
          // the page's shortcuts wait until the question is answered
          e.stopPropagation();
        }
      }}
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          finish(a.label ? value : "yes");
        }}
      >
        <p>{a.title}</p>
        {a.label && <input aria-label={a.label} value={value} onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)} />}
        <div class="buttons">
          <button type="submit">{a.confirm}</button>
          {a.other && (
            <button type="button" onClick={() => finish("other")}>
              {a.other}
            </button>
          )}
          <button type="button" onClick={() => finish(null)}>
            Cancel
          </button>
        </div>
      </form>
    </div>
  );
}

function storedNumber(key: string, fallback: number): number {
  try {
    const v = Number(localStorage.getItem(key));
    return Number.isFinite(v) && v > 0 ? v : fallback;
  } catch {
    return fallback;
  }
}

/**
 * Two panes over each other with a divider between that the user drags (or moves with the arrow
 * keys); the top pane's share of the height is kept in local storage under `storageKey`.
 */
export function SplitPane(props: { storageKey: string; top: ComponentChildren; bottom: ComponentChildren; initial?: number }) {
  const [share, setShare] = useState(() => Math.min(0.85, Math.max(0.15, storedNumber(props.storageKey, props.initial ?? 0.5))));
  const [box, setBox] = useState<HTMLDivElement | null>(null);
  const keep = (v: number) => {
    const next = Math.min(0.85, Math.max(0.15, v));
    setShare(next);
    try {
      localStorage.setItem(props.storageKey, String(Math.round(next * 1000) / 1000));
    } catch {
      // storage refused: the split still applies for this run
    }
  };
  const drag = (e: PointerEvent) => {
    if (!box) return;
    e.preventDefault();
    const handle = e.currentTarget as HTMLElement;
    handle.setPointerCapture(e.pointerId);
    const rect = box.getBoundingClientRect();
    const move = (m: PointerEvent) => keep((m.clientY - rect.top) / rect.height);
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
  };
  return (
    <div class="split" ref={setBox}>
      <div class="split-top" style={{ flexBasis: `${share * 100}%` }}>
        {props.top}
      </div>
      <div
        class="divider"
        role="separator"
        aria-orientation="horizontal"
        aria-label="Resize the editor and the response"
        aria-valuenow={Math.round(share * 100)}
        tabIndex={0}
        onPointerDown={drag}
        onKeyDown={(e) => {
          if (e.key === "ArrowUp") keep(share - 0.05);
          else if (e.key === "ArrowDown") keep(share + 0.05);
        }}
      />
      <div class="split-bottom">{props.bottom}</div>
    </div>
  );
}

const SIDEBAR_KEY = "kelvanore.sidebar.width";
const SIDEBAR_MIN = 180;
const SIDEBAR_MAX = 640;

/**
 * The divider right of the sidebar: dragged, or moved with the arrow keys, it sets the sidebar's
 * width (the `--sidebar-width` of the shell), which local storage keeps.
 */
export function SidebarDivider() {
  const [width, setWidth] = useState(() => Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, storedNumber(SIDEBAR_KEY, 280))));
  const handle = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    handle.current?.parentElement?.style.setProperty("--sidebar-width", `${width}px`);
  }, [width]);
  const keep = (v: number) => {
    const next = Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, v)));
    setWidth(next);
    try {
      localStorage.setItem(SIDEBAR_KEY, String(next));
    } catch {
      // storage refused: the width still applies for this run
    }
  };
  const drag = (e: PointerEvent) => {
    e.preventDefault();
    const h = e.currentTarget as HTMLElement;
    h.setPointerCapture(e.pointerId);
    const left = h.parentElement!.getBoundingClientRect().left;
    const move = (m: PointerEvent) => keep(m.clientX - left);
    const up = () => {
      h.removeEventListener("pointermove", move);
      h.removeEventListener("pointerup", up);
    };
    h.addEventListener("pointermove", move);
    h.addEventListener("pointerup", up);
  };
  return (
    <div
      ref={handle}
      class="side-divider"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize the sidebar"
      aria-valuenow={width}
      tabIndex={0}
      onPointerDown={drag}
      onKeyDown={(e) => {
        if (e.key === "ArrowLeft") keep(width - 20);
        else if (e.key === "ArrowRight") keep(width + 20);
        else return;
        e.preventDefault();
      }}
    />
  );
}
