// Environments of the open collection (plain values and secret references), the active one,
// and the variable-map editor shared with the collection settings and the globals.

import { useState } from "preact/hooks";
import type { Environment, Variables } from "../api";
import type { Store } from "../store";
import { ErrorLine, Notice, TextInput } from "../ui";

interface VarRow {
  name: string;
  secret: boolean;
  value: string; // plain value, or the secret's key
  secretValue: string; // a new secret text to store, empty to keep the stored one
}

export function rowsOf(vars: Variables): VarRow[] {
  return Object.entries(vars).map(([name, v]) =>
    typeof v === "string" ? { name, secret: false, value: v, secretValue: "" } : { name, secret: true, value: v.keychain, secretValue: "" },
  );
}

export function varsOf(rows: VarRow[]): { variables: Variables; secrets: Record<string, string> } {
  const variables: Variables = {};
  const secrets: Record<string, string> = {};
  for (const r of rows) {
    if (r.name === "") continue;
    variables[r.name] = r.secret ? { keychain: r.value } : r.value;
    if (r.secret && r.secretValue !== "" && r.value !== "") secrets[r.value] = r.secretValue;
  }
  return { variables, secrets };
}

export function VariablesEditor(props: { label: string; rows: VarRow[]; onChange: (r: VarRow[]) => void }) {
  const { rows, onChange, label } = props;
  const put = (i: number, patch: Partial<VarRow>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  return (
    <fieldset class="map">
      <legend>{label}</legend>
      {rows.map((r, i) => (
        <div class="row">
          <input aria-label={`${label} name ${i + 1}`} placeholder="Name" value={r.name} onInput={(e) => put(i, { name: (e.currentTarget as HTMLInputElement).value })} />
          <select
            aria-label={`${label} kind ${i + 1}`}
            value={r.secret ? "secret" : "plain"}
            onChange={(e) => put(i, { secret: (e.currentTarget as HTMLSelectElement).value === "secret" })}
          >
            <option value="plain">plain</option>
            <option value="secret">secret</option>
          </select>
          <input
            aria-label={r.secret ? `${label} secret key ${i + 1}` : `${label} value ${i + 1}`}
            placeholder={r.secret ? "Secret key" : "Value"}
            value={r.value}
            onInput={(e) => put(i, { value: (e.currentTarget as HTMLInputElement).value })}
          />
          {r.secret && (
            <input
              type="password"
              aria-label={`${label} secret value ${i + 1}`}
              placeholder="New secret value (kept when empty)"
              value={r.secretValue}
              onInput={(e) => put(i, { secretValue: (e.currentTarget as HTMLInputElement).value })}
            />
          )}
          <button type="button" aria-label={`Remove ${label} row ${i + 1}`} onClick={() => onChange(rows.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" onClick={() => onChange([...rows, { name: "", secret: false, value: "", secretValue: "" }])}>
        Add variable
      </button>
    </fieldset>
  );
}

function EnvironmentForm(props: { store: Store; env: Environment | null; onDone: () => void }) {
  const { store, env } = props;
  const [name, setName] = useState(env?.name ?? "");
  const [rows, setRows] = useState(() => rowsOf(env?.variables ?? {}));
  return (
    <form
      class="panel-form"
      aria-label="Environment editor"
      onSubmit={async (e) => {
        e.preventDefault();
        const { variables, secrets } = varsOf(rows);
        if (await store.saveEnvironment(env ? env.name : null, { name, variables }, secrets)) props.onDone();
      }}
    >
      <TextInput label="Environment name" value={name} onInput={setName} />
      <VariablesEditor label="Variables" rows={rows} onChange={setRows} />
      <div class="buttons">
        <button type="submit">Save environment</button>
        <button type="button" onClick={props.onDone}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export function Environments(props: { store: Store }) {
  const { store } = props;
  const s = store.s;
  const [editing, setEditing] = useState<string | null | undefined>(undefined); // undefined: none, null: new
  const c = s.collection;
  if (!c) return <p class="empty">Open a collection first.</p>;
  const env = editing ? (c.environments.find((e) => e.name === editing) ?? null) : null;
  return (
    <section class="panel" aria-label="Environments">
      <h2>Environments</h2>
      <label class="field">
        <span class="field-label">Active environment</span>
        <select
          aria-label="Active environment"
          value={s.activeEnv ?? ""}
          onChange={(e) => {
            const v = (e.currentTarget as HTMLSelectElement).value;
            store.chooseEnv(v === "" ? null : v);
          }}
        >
          <option value="">No environment</option>
          {c.environments.map((e) => (
            <option value={e.name}>{e.name}</option>
          ))}
        </select>
      </label>
      <ul class="list">
        {c.environments.map((e) => (
          <li>
            <span>{e.name}</span> <span class="muted">{Object.keys(e.variables).length} variable(s)</span>
            <button type="button" aria-label={`Edit environment ${e.name}`} onClick={() => setEditing(e.name)}>
              Edit
            </button>
            <button type="button" aria-label={`Delete environment ${e.name}`} onClick={() => store.deleteEnvironment(e.name)}>
              Delete
            </button>
          </li>
        ))}
      </ul>
      <div class="buttons">
        <button type="button" onClick={() => setEditing(null)}>
          New environment
        </button>
        <button type="button" onClick={() => store.importEnvironment()}>
          Import environment…
        </button>
      </div>
      {editing !== undefined && <EnvironmentForm key={editing ?? "(new)"} store={store} env={env} onDone={() => setEditing(undefined)} />}
      <ErrorLine text={s.error} />
      <Notice text={s.notice} />
    </section>
  );
}
