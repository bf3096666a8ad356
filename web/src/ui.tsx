// Small controls shared by the views. Every control carries a visible label or an aria-label.

import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";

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

/** Error text of a failed call, shown where the call was made. */
export function ErrorLine(props: { text: string | null }) {
  if (!props.text) return null;
  return (
    <p class="error" role="alert">
      {props.text}
    </p>
  );
}

export function Notice(props: { text: string | null }) {
  if (!props.text) return null;
  return (
    <p class="notice" role="status">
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
  return (
    <fieldset class="map">
      <legend>{props.label}</legend>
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
  resolve: (v: string | null) => void;
}

/** The page's own question box (a text or a yes/no), answered in the page. */
export function AskBox(props: { ask: AskState | null; done: () => void }) {
  const [value, setValue] = useState(props.ask?.value ?? "");
  const [forAsk, setForAsk] = useState<AskState | null>(null);
  const a = props.ask;
  if (a !== forAsk) {
    setForAsk(a);
    setValue(a?.value ?? "");
  }
  if (!a) return null;
  const finish = (v: string | null) => {
    a.resolve(v);
    props.done();
  };
  return (
    <div class="modal" role="dialog" aria-label={a.title}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          finish(a.label ? value : "yes");
        }}
      >
        <p>{a.title}</p>
        {a.label && (
          <input aria-label={a.label} value={value} autoFocus onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)} />
        )}
        <div class="buttons">
          <button type="submit">{a.confirm}</button>
          <button type="button" onClick={() => finish(null)}>
            Cancel
          </button>
        </div>
      </form>
    </div>
  );
}
