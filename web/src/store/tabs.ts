// The Requests view's tabs: a tab per open request with its unsaved edits and the editor's texts,
// opening and closing them, editing, and saving a tab (its move, its save, the file named after a
// new request). A tab follows its file when a collection reply brings a newer copy.

import { api, errorText, type Request, type RequestEntryDto, type SendResponseDto } from "../api";
import {
  bodyFromText,
  bodyKindOf,
  bodyText,
  freePath,
  isBlank,
  newRequestPath,
  parseExamples,
  reconcileTabs,
  type BodyKind,
  type TabState,
} from "../logic";
import { privateOf } from "./core";
import type { Store } from "../store";

/** A tab with the editor's texts for the parts typed as text (body, examples). */
export interface Tab extends TabState {
  bodyKind: BodyKind;
  bodyText: string;
  examplesText: string;
  response: SendResponseDto | null;
  sendId: string | null;
  error: string | null;
  notice: string | null;
  /** The path is the page's own "new-request" name, not typed: the first save names the file after the request. */
  autoPath?: boolean;
  /** The request as a recorded draft put it into the tab (builtRequest's text): edits since then are the user's. */
  draftBuilt?: string;
}

/** The tab's request as it would be saved or sent, as a text to compare. */
export function builtText(t: Tab): string {
  return JSON.stringify(builtRequest(t));
}

/**
 * Whether the tab holds unsaved edits of the user's: edits that a recorded draft did not put there
 * (a draft's tab is unsaved too, and replacing it with a later draft loses nothing).
 */
export function holdsUsersEdits(t: Tab): boolean {
  return t.dirty && (t.draftBuilt === undefined || builtText(t) !== t.draftBuilt);
}

let nextTabId = 1;

export function tabFor(path: string, savedPath: string | null, request: Request, disk: Request | null): Tab {
  return {
    id: nextTabId++,
    path,
    savedPath,
    request,
    disk,
    expectedExamples: disk ? disk.examples : null,
    dirty: disk === null,
    changedOnDisk: false,
    draft: null,
    bodyKind: bodyKindOf(request.body),
    bodyText: bodyText(request.body),
    examplesText: JSON.stringify(request.examples ?? [], null, 2),
    response: null,
    sendId: null,
    error: null,
    notice: null,
  };
}

/** A tab's texts refreshed from its request (after a reload took the disk copy). */
function withTexts(t: Tab): Tab {
  return {
    ...t,
    bodyKind: bodyKindOf(t.request.body),
    bodyText: bodyText(t.request.body),
    examplesText: JSON.stringify(t.request.examples ?? [], null, 2),
  };
}

/** The store's tabs as they follow the collection's entries; a tab that took its disk copy takes its texts too. */
export function reconciledTabs(store: Store, entries: RequestEntryDto[]): Tab[] {
  const before = new Map(store.s.tabs.map((t) => [t.id, t]));
  return (reconcileTabs(store.s.tabs, entries) as Tab[]).map((t) => {
    const old = before.get(t.id);
    return old && old.request !== t.request ? withTexts(t) : t;
  });
}

/** The request of a tab as it would be saved or sent; texts that cannot be read are refused. */
export function builtRequest(t: Tab): { ok: true; request: Request } | { ok: false; error: string } {
  const body = bodyFromText(t.bodyKind, t.bodyText);
  if (!body.ok) return body;
  const examples = parseExamples(t.examplesText);
  if (!examples.ok) return examples;
  return { ok: true, request: { ...t.request, body: body.body, examples: examples.examples } };
}

/** The save of each tab on its way, by tab id. */
const savesOf = privateOf(() => new Map<number, Promise<void>>());

function takenPaths(store: Store): string[] {
  return [...(store.s.collection?.requests.map((r) => r.path) ?? []), ...store.s.tabs.map((t) => t.path)];
}

export class TabActions {
  patchTab(this: Store, id: number, patch: Partial<Tab>, edit = true) {
    this.set({
      tabs: this.s.tabs.map((t) => (t.id === id ? { ...t, ...patch, dirty: edit ? true : (patch.dirty ?? t.dirty) } : t)),
    });
  }

  /**
   * An edit typed into one of a tab's code editors (`part` names the editor): the tab is unsaved
   * at once, and `patch` takes the editor's text into the tab when the state is next read. A key
   * in a large body thus neither copies the text nor renders the page again.
   */
  editLater(this: Store, id: number, part: string, patch: (t: Tab) => Partial<Tab>) {
    this.later(`tab ${id} ${part}`, (s) => ({ ...s, tabs: s.tabs.map((t) => (t.id === id ? { ...t, ...patch(t), dirty: true } : t)) }));
    if (this.peek().tabs.some((t) => t.id === id && !t.dirty)) this.patchTab(id, {});
  }

  editRequest(this: Store, id: number, patch: Partial<Request>) {
    const t = this.s.tabs.find((x) => x.id === id);
    if (t) this.patchTab(id, { request: { ...t.request, ...patch } });
  }

  openEntry(this: Store, entry: RequestEntryDto) {
    const open = this.s.tabs.find((t) => t.savedPath === entry.path);
    if (open) return this.set({ activeTab: open.id, view: "requests" });
    const tab = tabFor(entry.path, entry.path, entry.request, entry.request);
    this.set({ tabs: [...this.s.tabs, tab], activeTab: tab.id, view: "requests" });
  }

  /** A new unsaved request in the folder (the collection's top by default). */
  newRequest(this: Store, folder = "") {
    if (!this.s.collection) return;
    const path = folder ? freePath(`${folder}/${newRequestPath([])}`, takenPaths(this)) : newRequestPath(takenPaths(this));
    const request: Request = {
      name: "New request",
      method: "GET",
      url: "",
      headers: {},
      auth: null,
      params: {},
      body: null,
      examples: [],
    };
    const tab = { ...tabFor(path, null, request, null), autoPath: true };
    this.set({ tabs: [...this.s.tabs, tab], activeTab: tab.id, view: "requests" });
  }

  /** Opens requests that exist in no file yet (an import, a mock draft) as unsaved tabs. */
  openUnsaved(this: Store, entries: { path: string; request: Request; savedExamples?: unknown }[], draftOf?: (i: number) => Tab["draft"]) {
    const held = new Set(this.s.collection?.requests.map((r) => r.path) ?? []);
    const tabs = [...this.s.tabs];
    let last: number | null = null;
    entries.forEach((e, i) => {
      const draft = draftOf ? draftOf(i) : null;
      let tab: Tab;
      if (draft || held.has(e.path)) {
        // a draft of an existing request: its save replaces that file
        const onDisk = this.s.collection?.requests.find((r) => r.path === e.path)?.request ?? null;
        tab = tabFor(e.path, onDisk ? e.path : null, e.request, onDisk);
        tab.expectedExamples = Array.isArray(e.savedExamples) ? (e.savedExamples as Request["examples"]) : (onDisk?.examples ?? null);
        tab.dirty = true;
        tab.draft = draft;
        if (!draft) {
          tab.path = freePath(e.path, [...held, ...tabs.map((t) => t.path)]);
          tab.savedPath = null;
          tab.disk = null;
          tab.expectedExamples = null;
        }
      } else {
        tab = tabFor(freePath(e.path, tabs.map((t) => t.path)), null, e.request, null);
      }
      // One file, one tab: a draft of a file that a tab holds already goes into that tab.
      const open = draft ? tabs.findIndex((t) => t.savedPath === e.path) : -1;
      if (draft) tab.draftBuilt = builtText(tab);
      if (open >= 0) {
        tab = { ...tab, id: tabs[open].id };
        tabs[open] = tab;
      } else {
        tabs.push(tab);
      }
      last = tab.id;
    });
    this.set({ tabs, activeTab: last ?? this.s.activeTab, view: "requests" });
  }

  async closeTab(this: Store, id: number) {
    const t = this.s.tabs.find((x) => x.id === id);
    if (!t) return;
    if (t.dirty) {
      // Save is the default answer (Return), Discard the other
      const answer = await this.ask(`Save the unsaved edits of "${t.request.name}"?`, "Save", undefined, undefined, "Discard");
      if (answer === null) return;
      if (answer !== "other") {
        await this.saveTab(id);
        // a save that failed or left edits unsaved keeps the tab open, with its error shown
        if (this.s.tabs.find((x) => x.id === id)?.dirty !== false) return;
      }
    }
    const tabs = this.s.tabs.filter((x) => x.id !== id);
    this.set({ tabs, activeTab: this.s.activeTab === id ? (tabs[tabs.length - 1]?.id ?? null) : this.s.activeTab });
  }

  /**
   * Saves a tab. Saves of one tab run one after another: a Save pressed while one is on its way
   * waits for it, then saves what the tab holds by then.
   */
  saveTab(this: Store, id: number): Promise<void> {
    const saves = savesOf(this);
    const next = (saves.get(id) ?? Promise.resolve()).then(() => saveTabNow(this, id)).catch((e) => this.fail(e));
    saves.set(id, next);
    void next.then(() => {
      if (saves.get(id) === next) saves.delete(id);
    });
    return next;
  }
}

async function saveTabNow(store: Store, id: number) {
  const c = store.s.collection;
  const t0 = store.s.tabs.find((x) => x.id === id);
  if (!c || !t0) return;
  if (isBlank(t0.request.name)) return store.patchTab(id, { error: "A name is required", notice: null }, false);
  const b = builtRequest(t0);
  if (!b.ok) return store.patchTab(id, { error: b.error, notice: null }, false);
  const request = b.request;
  const path = t0.path;
  // Move first when the tab's path changed, then save on the new path.
  if (t0.savedPath !== null && path !== t0.savedPath) {
    const from = t0.savedPath;
    try {
      const moved = await api.requestMove(c.root, from, path);
      store.patchTab(id, { savedPath: path }, false);
      store.takeCollection(moved);
    } catch (e) {
      return store.patchTab(id, { error: errorText(e), notice: null }, false);
    }
  }
  const t = store.s.tabs.find((x) => x.id === id);
  if (!t) return;
  // Edits made while the save is on its way are not in the file: such a tab stays unsaved.
  const unchanged = (x: Tab) =>
    x.request === t0.request &&
    x.path === path &&
    x.bodyKind === t0.bodyKind &&
    x.bodyText === t0.bodyText &&
    x.examplesText === t0.examplesText;
  try {
    const dto = await api.requestSave(c.root, path, request, t0.expectedExamples);
    const disk = dto.requests.find((r) => r.path === path)?.request ?? request;
    store.set({
      collection: dto,
      tabs: store.s.tabs.map((x) =>
        x.id === id
          ? {
              ...x,
              savedPath: path,
              disk,
              expectedExamples: disk.examples,
              dirty: !unchanged(x),
              changedOnDisk: false,
              error: null,
              notice: "Saved.",
            }
          : x,
      ),
    });
    store.set({ tabs: reconciledTabs(store, dto.requests) });
    if (t0.autoPath && t0.savedPath === null) await nameFileAfterRequest(store, id, c.root, path, request.name);
    if (t.draft) {
      const d = t.draft;
      store.patchTab(id, { draft: null }, false);
      api.mockResolveRecording(d.sessionId, d.path, d.revision).catch((e) => store.setMock({ error: errorText(e) }));
    }
  } catch (e) {
    // the edits stay in the tab; after a move the tab keeps its new path
    store.patchTab(id, { error: errorText(e), notice: null }, false);
  }
}

/** After a new request's first save: its file takes the name that a rename to its name gives. */
async function nameFileAfterRequest(store: Store, id: number, root: string, path: string, name: string) {
  store.patchTab(id, { autoPath: false }, false);
  if (name === "New request") return;
  try {
    const r = await api.requestRename(root, path, name);
    store.set({ tabs: store.s.tabs.map((t) => (t.id === id && t.path === path ? { ...t, path: r.path, savedPath: r.path } : t)) });
    store.takeCollection(r.collection);
  } catch (e) {
    store.patchTab(id, { notice: `Saved as ${path}; the file keeps that name: ${errorText(e)}` }, false);
  }
}
