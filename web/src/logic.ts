// Decisions of the page that need no window: the request tree, new request paths, which change
// events concern the open collection, what a reload does to open tabs, and how captured values
// and script changes are stored.

import type {
  CapturedValue,
  Example,
  Json,
  Preview,
  Request,
  RequestEntryDto,
  StringMap,
  VariableChange,
  VariableValue,
  Variables,
} from "./api";

// ---------------------------------------------------------------- tree

export interface TreeFolder {
  name: string;
  path: string; // "a/b", "" for the collection itself
  folders: TreeFolder[];
  requests: RequestEntryDto[];
}

/** Folders and requests by path; folders first, both in name order. */
export function buildTree(entries: RequestEntryDto[]): TreeFolder {
  const root: TreeFolder = { name: "", path: "", folders: [], requests: [] };
  const index = new Map<string, TreeFolder>();
  index.set("", root);
  const folderFor = (dir: string): TreeFolder => {
    const known = index.get(dir);
    if (known) return known;
    const cut = dir.lastIndexOf("/");
    const parent = folderFor(cut < 0 ? "" : dir.slice(0, cut));
    const f: TreeFolder = { name: dir.slice(cut + 1), path: dir, folders: [], requests: [] };
    parent.folders.push(f);
    index.set(dir, f);
    return f;
  };
  for (const e of entries) {
    const cut = e.path.lastIndexOf("/");
    folderFor(cut < 0 ? "" : e.path.slice(0, cut)).requests.push(e);
  }
  const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  for (const f of index.values()) {
    f.folders.sort((a, b) => byText(a.name, b.name));
    f.requests.sort((a, b) => byText(a.request.name, b.request.name) || byText(a.path, b.path));
  }
  return root;
}

/** "new-request.yaml", else the first "new-request-N.yaml" that no known path holds. */
export function newRequestPath(taken: Iterable<string>): string {
  return freePath("new-request.yaml", taken);
}

/** The path itself when free, else the first "stem-N.yaml" (N from 2) that is free. */
export function freePath(path: string, taken: Iterable<string>): string {
  const used = new Set(taken);
  if (!used.has(path)) return path;
  const stem = path.endsWith(".yaml") ? path.slice(0, -5) : path;
  for (let n = 2; ; n++) {
    const candidate = `${stem}-${n}.yaml`;
    if (!used.has(candidate)) return candidate;
  }
}

/** Folder part of a request path: "" at the top of the collection. */
export function folderOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

// ---------------------------------------------------------------- change events

function components(path: string): string[] {
  return path.split(/[\\/]+/).filter((c) => c !== "" && c !== ".");
}

/**
 * Whether a changed path lies inside the collection folder. Whole components are compared, so
 * "/w/api-v2/x.yaml" does not belong to the collection at "/w/api".
 */
export function pathIsInside(changed: string, root: string): boolean {
  const c = components(changed);
  const r = components(root);
  if (r.length === 0 || c.length < r.length) return false;
  for (let i = 0; i < r.length; i++) if (c[i] !== r[i]) return false;
  return true;
}

// ---------------------------------------------------------------- tabs and reloads

export interface TabState {
  id: number;
  /** The path the tab will be saved under. */
  path: string;
  /** The path its file lies under on disk; null before the first save. */
  savedPath: string | null;
  request: Request;
  /** The request as last read from disk (null for a tab never saved). */
  disk: Request | null;
  /** The examples last received from the back end, handed back as the save guard. */
  expectedExamples: Example[] | null;
  dirty: boolean;
  changedOnDisk: boolean;
  /** A mock recording shown in this tab: the session's revision to resolve after a save. */
  draft: { sessionId: number; path: string; revision: number } | null;
}

export function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/**
 * Brings open tabs up to date with a collection read from disk. A tab without unsaved edits
 * takes the disk copy; a tab with edits keeps them and is marked changed on disk when its file
 * now differs from what it was loaded from (or is gone).
 */
export function reconcileTabs(tabs: TabState[], entries: RequestEntryDto[]): TabState[] {
  const byPath = new Map(entries.map((e) => [e.path, e.request]));
  return tabs.map((t) => {
    if (t.savedPath === null) return t;
    const onDisk = byPath.get(t.savedPath) ?? null;
    if (!t.dirty) {
      if (!onDisk) return { ...t, changedOnDisk: t.disk !== null };
      if (sameJson(onDisk, t.disk) && !t.changedOnDisk) return t;
      return { ...t, request: onDisk, disk: onDisk, expectedExamples: onDisk.examples, changedOnDisk: false };
    }
    if (onDisk && sameJson(onDisk, t.disk)) return t;
    return { ...t, changedOnDisk: true };
  });
}

// ---------------------------------------------------------------- input the page must refuse

/** The examples of a request from their JSON text; a text that is no JSON array is refused. */
export function parseExamples(text: string): { ok: true; examples: Example[] } | { ok: false; error: string } {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: `Examples are not valid JSON: ${(e as Error).message}` };
  }
  if (!Array.isArray(v)) return { ok: false, error: "Examples must be a JSON array" };
  return { ok: true, examples: v as Example[] };
}

/** A port typed by the user: a whole number from 1 to 65535, else null. */
export function parsePort(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

export function isBlank(text: string): boolean {
  return text.trim() === "";
}

export type BodyKind = "none" | "text" | "json";

export function bodyKindOf(body: Json): BodyKind {
  if (body === null || body === undefined) return "none";
  return typeof body === "string" ? "text" : "json";
}

export function bodyText(body: Json): string {
  if (body === null || body === undefined) return "";
  return typeof body === "string" ? body : JSON.stringify(body, null, 2);
}

/** The structured body from the editor's text: text as it is, JSON parsed (refused when invalid). */
export function bodyFromText(kind: BodyKind, text: string): { ok: true; body: Json } | { ok: false; error: string } {
  if (kind === "none") return { ok: true, body: null };
  if (kind === "text") return { ok: true, body: text };
  try {
    return { ok: true, body: JSON.parse(text) as Json };
  } catch (e) {
    return { ok: false, error: `Body is not valid JSON: ${(e as Error).message}` };
  }
}

/** A response body for reading: JSON pretty-printed, anything else unchanged. */
export function prettyBody(body: string): string {
  const t = body.trim();
  if (!(t.startsWith("{") || t.startsWith("["))) return body;
  try {
    return JSON.stringify(JSON.parse(t), null, 2);
  } catch {
    return body;
  }
}

// ---------------------------------------------------------------- storing variables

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

// ---------------------------------------------------------------- sync

/**
 * Whether automatic pull may apply a review on its own: something to pull, no conflict, no
 * incoming deletion (a remote that lost files would delete local work unasked), and no unsaved
 * tab. Otherwise the review is shown to the user.
 */
export function autoPullMayApply(preview: Preview, unsavedTabs: boolean): boolean {
  return (
    preview.incoming.length > 0 &&
    preview.conflicts.length === 0 &&
    !preview.incoming.some((c) => c.kind === "deleted") &&
    !unsavedTabs
  );
}
