// The request tree: folders and requests by path, new request paths, which change events concern
// the open collection, and the tree's filter.

import type { RequestEntryDto } from "../api";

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
