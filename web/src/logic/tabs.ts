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
