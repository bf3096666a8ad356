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
import { reasonPhrase } from "./status_text";

// ---------------------------------------------------------------- tree

export interface TreeFolder {
  name: string;
  path: string; // "a/b", "" for the collection itself
  folders: TreeFolder[];
  requests: RequestEntryDto[];
}

/** Folders and requests by path; folders first, both in name order. `folders` adds folders that hold no request yet. */
export function buildTree(entries: RequestEntryDto[], folders: string[] = []): TreeFolder {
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
  for (const f of folders) if (f !== "") folderFor(f);
  const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  for (const f of index.values()) {
    f.folders.sort((a, b) => byText(a.name, b.name));
    f.requests.sort((a, b) => byText(a.request.name, b.request.name) || byText(a.path, b.path));
  }
  return root;
}

/** Items by the folder of their path ("" at the top), folders and items in path order. */
export function groupByFolder<T extends { path: string }>(items: T[]): [string, T[]][] {
  const groups = new Map<string, T[]>();
  const sorted = [...items].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  for (const item of sorted) {
    const folder = folderOf(item.path);
    const group = groups.get(folder);
    if (group) group.push(item);
    else groups.set(folder, [item]);
  }
  return [...groups].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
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

/**
 * The entries a review says sync leaves out, as "path: reason" lines for the folded list; empty
 * when the review has none. Entries without a string path are dropped, a missing reason reads "".
 */
export function skippedLines(preview: Preview): string[] {
  const list = Array.isArray(preview.skipped) ? preview.skipped : [];
  const out: string[] = [];
  for (const e of list) {
    if (!e || typeof e.path !== "string") continue;
    const reason = typeof e.reason === "string" ? e.reason : "";
    out.push(reason ? `${e.path}: ${reason}` : e.path);
  }
  return out;
}

// ---------------------------------------------------------------- the tree's filter

/** What a filter matches a request by: its name, method and URL, lower-cased once. */
export interface FilterEntry {
  entry: RequestEntryDto;
  haystack: string;
}

export function filterIndex(entries: RequestEntryDto[]): FilterEntry[] {
  return entries.map((entry) => ({
    entry,
    haystack: `${entry.request.name}\n${entry.request.method}\n${entry.request.url}`.toLowerCase(),
  }));
}

/**
 * The requests whose name, method or URL hold every word of the filter, in name order; at most
 * `limit` of them, with the count of all that match.
 */
export function filterRequests(index: FilterEntry[], text: string, limit: number): { shown: RequestEntryDto[]; total: number } {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  const shown: RequestEntryDto[] = [];
  let total = 0;
  for (const f of index) {
    let all = true;
    for (const w of words) {
      if (!f.haystack.includes(w)) {
        all = false;
        break;
      }
    }
    if (!all) continue;
    total++;
    if (shown.length < limit) shown.push(f.entry);
  }
  shown.sort((a, b) => (a.request.name < b.request.name ? -1 : a.request.name > b.request.name ? 1 : 0));
  return { shown, total };
}

// ---------------------------------------------------------------- the response view

/** Bodies over this size are shown raw and cut to it. */
export const LARGE_BODY = 2 * 1024 * 1024;
/** Pretty JSON up to this size is highlighted token by token; larger stays plain text. */
export const HIGHLIGHT_LIMIT = 512 * 1024;

/** "2xx" … "5xx", or "none" for a send that got no status. */
export function statusClass(status: number): string {
  if (status >= 100 && status < 600) return `s${Math.floor(status / 100)}xx`;
  return "none";
}

/** "401 Unauthorized", "299" for a code without a known reason; a send that got no status says so. */
export function statusText(status: number): string {
  if (status < 100 || status >= 600) return "Send failed";
  const reason = reasonPhrase(status);
  return reason ? `${status} ${reason}` : String(status);
}

/** An instant as local time to the second ("2024-05-01 14:03:09"); a text that is no time stays as it is. */
export function localTime(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** The kind of each line of a unified diff, for its colour. */
export function diffLineKind(line: string): "add" | "del" | "hunk" | "same" {
  if (line.startsWith("+++") || line.startsWith("---")) return "same";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  if (line.startsWith("@@")) return "hunk";
  return "same";
}

/** "512 B", "1.5 KB", "2.0 MB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function headerValue(headers: [string, string][], name: string): string | null {
  const n = name.toLowerCase();
  for (const [k, v] of headers) if (k.toLowerCase() === n) return v;
  return null;
}

/** application/json, text/json and every "+json" type. */
export function isJsonType(contentType: string | null): boolean {
  if (!contentType) return false;
  const t = contentType.split(";")[0].trim().toLowerCase();
  return t === "application/json" || t === "text/json" || t.endsWith("+json");
}

const TEXT_TYPES = /^(text\/|application\/(json|xml|javascript|ecmascript|x-www-form-urlencoded|yaml|x-yaml|graphql|problem\+xml)|.*\+(json|xml)$)/;

/** A body that is not text: a binary type, or control characters a text would not hold. */
export function looksBinary(contentType: string | null, body: string): boolean {
  const t = (contentType ?? "").split(";")[0].trim().toLowerCase();
  if (t && !TEXT_TYPES.test(t) && !t.startsWith("multipart/")) return true;
  const head = body.slice(0, 4096);
  let odd = 0;
  for (let i = 0; i < head.length; i++) {
    const c = head.charCodeAt(i);
    if (c === 0) return true;
    if ((c < 32 && c !== 9 && c !== 10 && c !== 13) || c === 0xfffd) odd++;
  }
  return head.length > 0 && odd / head.length > 0.1;
}

export type BodyView =
  | { kind: "json"; text: string }
  | { kind: "text"; text: string; note: string | null }
  | { kind: "binary"; size: number; type: string | null };

/**
 * How a response body is shown: pretty JSON, raw text with an optional note, or, for a binary
 * body, only its size and type: the body reaches the page as text, in which bytes that are not
 * UTF-8 are already replaced, so a dump of it would not show the bytes that came.
 */
export function bodyView(headers: [string, string][], body: string, size: number): BodyView {
  const type = headerValue(headers, "content-type");
  if (looksBinary(type, body)) return { kind: "binary", size, type: type ? type.split(";")[0].trim() : null };
  if (body.length > LARGE_BODY) {
    return {
      kind: "text",
      text: body.slice(0, LARGE_BODY),
      note: `The body is ${formatSize(size)}; it is shown raw and cut at ${formatSize(LARGE_BODY)}.`,
    };
  }
  const t = body.trim();
  if (readsAsJson(type, t)) {
    try {
      return { kind: "json", text: JSON.stringify(JSON.parse(t), null, 2) };
    } catch {
      if (isJsonType(type)) return { kind: "text", text: body, note: "The body is not valid JSON; it is shown raw." };
    }
  }
  return { kind: "text", text: body, note: null };
}

/** A JSON type, or no type and a text that opens as an object or an array. */
function readsAsJson(type: string | null, trimmed: string): boolean {
  return trimmed !== "" && (isJsonType(type) || ((trimmed.startsWith("{") || trimmed.startsWith("[")) && !type));
}

/** The lines of pretty JSON a large body shows before the whole of it is pretty-printed. */
export const HEAD_LINES = 200;

/**
 * The first view of a response body. A large JSON body comes first as the head of its pretty
 * form (`prettyJsonHead`), which takes a screen's worth of the text; bodyView then parses and
 * pretty-prints the whole, and decides whether it is JSON at all. Any other body: bodyView.
 */
export function firstBodyView(headers: [string, string][], body: string, size: number): BodyView | { kind: "json-head"; head: string } {
  if (body.length > VIRTUAL_LIMIT && body.length <= LARGE_BODY) {
    const type = headerValue(headers, "content-type");
    if (!looksBinary(type, body)) {
      const t = body.trim();
      const head = readsAsJson(type, t) ? prettyJsonHead(t, HEAD_LINES) : null;
      if (head !== null) return { kind: "json-head", head };
    }
  }
  return bodyView(headers, body, size);
}

/**
 * The first `lines` lines of JSON.stringify(JSON.parse(text), null, 2), read from the start of the
 * text only; null when that start is not JSON. Numbers and strings are written as the full print
 * writes them. Where the full print reorders (an object with integer-like keys, a repeated key),
 * the head shows the keys in their order in the text.
 */
export function prettyJsonHead(text: string, lines: number): string | null {
  const token = /\s*(?:("(?:[^"\\]|\\.)*")|(-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?)|(true|false|null)|([{}[\],:]))/y;
  let at = 0;
  const next = (): string | null => {
    token.lastIndex = at;
    const m = token.exec(text);
    if (!m) return null;
    at = token.lastIndex;
    if (m[1] !== undefined) return JSON.stringify(JSON.parse(m[1]) as string);
    if (m[2] !== undefined) return JSON.stringify(Number(m[2]));
    return m[3] ?? m[4] ?? null;
  };
  const peek = (): string | null => {
    const from = at;
    const t = next();
    at = from;
    return t;
  };
  const open: string[] = [];
  let out = "";
  let count = 0;
  const newline = () => {
    count++;
    out += "\n" + "  ".repeat(open.length);
  };
  try {
    reading: for (;;) {
      // a value
      let t = next();
      if (t === "{" || t === "[") {
        const close = t === "{" ? "}" : "]";
        if (peek() === close) {
          next();
          out += t + close;
        } else {
          open.push(close);
          out += t;
          newline();
          if (close === "}") {
            const key = next();
            if (key === null || key[0] !== '"' || next() !== ":") return null;
            out += key + ": ";
          }
          if (count >= lines) break;
          continue;
        }
      } else if (t === null || "}],:".includes(t)) return null;
      else out += t;
      // what follows a value: the end, a comma or the close of its container
      for (;;) {
        if (open.length === 0) return next() === null && at >= text.trimEnd().length ? out : null;
        t = next();
        if (t === open[open.length - 1]) {
          open.pop();
          newline();
          if (count >= lines) break reading;
          out += t;
          continue;
        }
        if (t !== ",") return null;
        out += ",";
        newline();
        if (open[open.length - 1] === "}") {
          const key = next();
          if (key === null || key[0] !== '"' || next() !== ":") return null;
          out += key + ": ";
        }
        break;
      }
      if (count >= lines) break;
    }
  } catch {
    // a string with a bad escape or a control character
    return null;
  }
  return out.slice(0, out.lastIndexOf("\n"));
}

export type JsonToken = { t: "key" | "string" | "number" | "literal" | "punct" | "space"; v: string };

/** Splits pretty-printed JSON text into tokens for highlighting; the texts join to the input. */
export function jsonTokens(text: string): JsonToken[] {
  const out: JsonToken[] = [];
  const re = /("(?:[^"\\]|\\.)*")(\s*:)?|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|(true|false|null)|([{}[\],:])|(\s+)/gy;
  let at = 0;
  while (at < text.length) {
    re.lastIndex = at;
    const m = re.exec(text);
    if (!m) {
      out.push({ t: "punct", v: text.slice(at) });
      break;
    }
    if (m[1] !== undefined) {
      if (m[2] !== undefined) {
        out.push({ t: "key", v: m[1] });
        out.push({ t: "punct", v: m[2] });
      } else out.push({ t: "string", v: m[1] });
    } else if (m[3] !== undefined) out.push({ t: "number", v: m[3] });
    else if (m[4] !== undefined) out.push({ t: "literal", v: m[4] });
    else if (m[5] !== undefined) out.push({ t: "punct", v: m[5] });
    else out.push({ t: "space", v: m[6] });
    at = re.lastIndex;
  }
  return out;
}

// ---------------------------------------------------------------- bulk edit of tables

/** A map as "name: value" lines. */
export function mapToLines(map: Record<string, string>): string {
  return Object.entries(map)
    .map(([k, v]) => `${k}: ${v}`)
    .join("\n");
}

/** "name: value" lines as a map; blank lines are skipped, a line without ":" is a name with "". */
export function linesToMap(text: string): Record<string, string> {
  const map: Record<string, string> = {};
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (line === "") continue;
    const cut = line.indexOf(":");
    const name = (cut < 0 ? line : line.slice(0, cut)).trim();
    if (name === "") continue;
    map[name] = cut < 0 ? "" : line.slice(cut + 1).trim();
  }
  return map;
}

/** Texts longer than this are shown through a view that lays out only the lines in sight. */
export const VIRTUAL_LIMIT = 100 * 1024;

/**
 * The lines of a large text for display, each made only when it comes into sight: the view of a
 * body of megabytes keeps offsets, not hundreds of thousands of strings.
 */
export interface ViewLines {
  readonly count: number;
  line(i: number): string;
}

/** The text's lines, a line longer than `width` cut into pieces of that width. */
export function textLines(text: string, width = 2000): ViewLines {
  let starts = new Int32Array(1024);
  let ends = new Int32Array(1024);
  let count = 0;
  const add = (from: number, to: number) => {
    if (count === starts.length) {
      starts = grown(starts);
      ends = grown(ends);
    }
    starts[count] = from;
    ends[count] = to;
    count++;
  };
  let at = 0;
  for (;;) {
    const cut = text.indexOf("\n", at);
    const end = cut < 0 ? text.length : cut;
    if (end - at <= width) add(at, end);
    else for (let p = at; p < end; p += width) add(p, Math.min(end, p + width));
    if (cut < 0) break;
    at = cut + 1;
  }
  return { count, line: (i) => text.slice(starts[i], ends[i]) };
}

/** The array copied into one twice as long. */
function grown(a: Int32Array<ArrayBuffer>): Int32Array<ArrayBuffer> {
  const b = new Int32Array(a.length * 2);
  b.set(a);
  return b;
}

/** The text's lines for display as strings (see textLines). */
export function viewLines(text: string, width = 2000): string[] {
  const lines = textLines(text, width);
  return Array.from({ length: lines.count }, (_, i) => lines.line(i));
}
