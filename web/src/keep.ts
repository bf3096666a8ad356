// The open tabs, their unsaved edits among them, kept over a reload of the page: when the page
// goes (a reload, a navigation) it writes them to the session's storage, and the next start
// takes them back for the same collection. A reload thus never drops an unsaved edit.

import type { TabState } from "./logic";

const KEY = "kelvanore.openTabs";

/** What a tab is made of again after a reload: its request, paths and texts, not its response. */
export interface KeptTab {
  path: string;
  savedPath: string | null;
  request: TabState["request"];
  disk: TabState["request"] | null;
  expectedExamples: TabState["expectedExamples"];
  dirty: boolean;
  draft: TabState["draft"];
  bodyKind: string;
  bodyText: string;
  examplesText: string;
  /** What the file holds, as the tab's texts were when last saved or read (absent: from `disk`). */
  saved?: { request: TabState["request"]; bodyKind: string; bodyText: string; examplesText: string } | null;
}

interface Kept {
  root: string;
  active: number | null;
  tabs: KeptTab[];
}

/** Writes the tabs of the collection at `root`; `active` is the index of the active tab. */
export function keepTabs(root: string | null, tabs: KeptTab[], active: number | null) {
  try {
    if (!root || tabs.length === 0) sessionStorage.removeItem(KEY);
    else {
      const kept: Kept = {
        root,
        active,
        tabs: tabs.map((t) => ({
          path: t.path,
          savedPath: t.savedPath,
          request: t.request,
          disk: t.disk,
          expectedExamples: t.expectedExamples,
          dirty: t.dirty,
          draft: t.draft,
          bodyKind: t.bodyKind,
          bodyText: t.bodyText,
          examplesText: t.examplesText,
          saved: t.saved,
        })),
      };
      sessionStorage.setItem(KEY, JSON.stringify(kept));
    }
  } catch {
    // no session storage: the window still asks before it closes over unsaved edits
  }
}

/** The tabs kept for the collection at `root`, taken once: a later open of it starts afresh. */
export function takeKeptTabs(root: string): { tabs: KeptTab[]; active: number | null } | null {
  try {
    const text = sessionStorage.getItem(KEY);
    if (!text) return null;
    const kept = JSON.parse(text) as Kept;
    if (kept.root !== root || !Array.isArray(kept.tabs)) return null;
    sessionStorage.removeItem(KEY);
    return { tabs: kept.tabs, active: typeof kept.active === "number" ? kept.active : null };
  } catch {
    return null;
  }
}
