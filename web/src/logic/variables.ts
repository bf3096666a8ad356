// How set and captured values and script changes are stored in variables.

import type { CapturedValue, StringMap, VariableChange, VariableValue, Variables } from "../api";

/** One secret to store through secret_set: the reference stays in the variables. */
export interface SecretWrite {
  key: string;
  value: string;
}

/**
 * Sets one variable. A variable that holds a secret reference keeps its reference and the value
 * goes to the credential store under the reference's key; nothing secret lands in a file.
 */
export function setVariable(vars: Variables, name: string, value: string, secrets: SecretWrite[]): Variables {
  const current: VariableValue | undefined = vars[name];
  if (current !== undefined && typeof current === "object") {
    secrets.push({ key: current.keychain, value });
    return vars;
  }
  return { ...vars, [name]: value };
}

export function unsetVariable(vars: Variables, name: string): Variables {
  if (!(name in vars)) return vars;
  const next = { ...vars };
  delete next[name];
  return next;
}

export interface CapturePlan {
  variables: Variables;
  secrets: SecretWrite[];
  changed: boolean;
  /** "No value for a, b" when some captures found nothing. */
  notice: string | null;
}

/** Where the captured values of one send go: into the given variables (environment or collection). */
export function planCaptures(vars: Variables, captured: CapturedValue[]): CapturePlan {
  const secrets: SecretWrite[] = [];
  let variables = vars;
  let changed = false;
  const missing: string[] = [];
  for (const c of captured) {
    if (c.value === null) {
      missing.push(c.name);
      continue;
    }
    const before = variables;
    variables = setVariable(variables, c.name, c.value, secrets);
    if (variables !== before) changed = true;
  }
  return { variables, secrets, changed, notice: missing.length ? `No value for ${missing.join(", ")}` : null };
}

export interface ScriptChangePlan {
  runtime: StringMap;
  globals: Variables;
  collection: Variables | null; // null: unchanged
  environment: Variables | null; // null: unchanged
  secrets: SecretWrite[];
}

/**
 * Keeps the variable changes of a send's scripts: runtime and globals in the page, collection
 * and environment ones for saving, secret references through the credential store. Without an
 * active environment the environment changes stay in the runtime variables.
 */
export function planScriptChanges(
  changes: VariableChange[],
  scopes: { runtime: StringMap; globals: Variables; collection: Variables; environment: Variables | null },
): ScriptChangePlan {
  const secrets: SecretWrite[] = [];
  let runtime = scopes.runtime;
  let globals = scopes.globals;
  let collection = scopes.collection;
  let environment = scopes.environment;
  let collectionChanged = false;
  let environmentChanged = false;
  const setRuntime = (name: string, value: string | null) => {
    runtime = { ...runtime };
    if (value === null) delete runtime[name];
    else runtime[name] = value;
  };
  for (const ch of changes) {
    switch (ch.scope) {
      case "runtime":
        setRuntime(ch.name, ch.value);
        break;
      case "globals":
        globals = ch.value === null ? unsetVariable(globals, ch.name) : setVariable(globals, ch.name, ch.value, secrets);
        break;
      case "collection": {
        const next =
          ch.value === null ? unsetVariable(collection, ch.name) : setVariable(collection, ch.name, ch.value, secrets);
        if (next !== collection) collectionChanged = true;
        collection = next;
        break;
      }
      case "environment": {
        if (environment === null) {
          setRuntime(ch.name, ch.value);
          break;
        }
        const next =
          ch.value === null ? unsetVariable(environment, ch.name) : setVariable(environment, ch.name, ch.value, secrets);
        if (next !== environment) environmentChanged = true;
        environment = next;
        break;
      }
    }
  }
  return {
    runtime,
    globals,
    collection: collectionChanged ? collection : null,
    environment: environmentChanged ? environment : null,
    secrets,
  };
}
