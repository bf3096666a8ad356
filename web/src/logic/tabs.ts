// Open tabs over a reload of the collection.

import type { Example, Request, RequestEntryDto } from "../api";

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

/** A value as JSON text with the members of every object in name order. */
function orderedJson(v: unknown): string {
  return JSON.stringify(v, (_key, value) =>
    value !== null && typeof value === "object" && !Array.isArray(value)
      ? Object.fromEntries(Object.entries(value as Record<string, unknown>).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : value,
  );
}

/** Optional parts of a request whose value is what their absence means. */
const DEFAULT_FIELDS: Record<string, unknown> = { body_mode: "auto", mock: "examples" };

/**
 * Whether two requests agree in what the tab's fields edit: everything but the body, the examples
 * and the scripts, which the code editors hold as texts of their own. A part left empty or at its
 * default (no notes, no captures, no form parts, body mode "auto") is the same as one not there,
 * and the members of objects are compared whatever their order: a field typed into and undone is
 * as it was.
 */
export function sameRequestFields(a: Request, b: Request): boolean {
  const fields = (r: Request) => {
    const { body: _body, examples: _examples, script: _script, ...rest } = r;
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(rest)) {
      const empty =
        v === undefined || v === null || v === "" || v === DEFAULT_FIELDS[k] ||
        (Array.isArray(v) ? v.length === 0 : typeof v === "object" && Object.keys(v).length === 0);
      if (!empty) out[k] = v;
    }
    return orderedJson(out);
  };
  return fields(a) === fields(b);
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
