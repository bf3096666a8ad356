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
  sameRequestFields,
  type BodyKind,
  type TabState,
} from "../logic";
import { privateOf } from "./core";
import type { Store } from "../store";

/** The parts of a tab that are compared with what its file holds: its fields, and each code editor's text. */
export type TabPart = "fields" | "body" | "examples" | "pre" | "post";

/** What the tab's file holds, as the tab's texts were when it was last saved or read from the file. */
export interface SavedTexts {
  request: Request;
  bodyKind: BodyKind;
  bodyText: string;
  examplesText: string;
}

/** A tab with the editor's texts for the parts typed as text (body, examples). */
export interface Tab extends TabState {
  /** What the file holds; null while no file holds the tab's request (a new tab, a draft). */
  saved: SavedTexts | null;
  /** The parts that differ from `saved`: the tab is unsaved while one does (or nothing is saved). */
  differs: Partial<Record<TabPart, boolean>>;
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

/** The texts of a request as the tab's editors show them. */
function textsOf(request: Request): SavedTexts {
  return {
    request,
    bodyKind: bodyKindOf(request.body),
    bodyText: bodyText(request.body),
    examplesText: JSON.stringify(request.examples ?? [], null, 2),
  };
}

/** The saved text of a code editor's part. */
export function savedText(saved: SavedTexts, part: Exclude<TabPart, "fields">): string {
  if (part === "body") return saved.bodyText;
  if (part === "examples") return saved.examplesText;
  return (part === "pre" ? saved.request.script?.pre_request : saved.request.script?.post_response) ?? "";
}

/** Whether the tab's fields (its path and body kind among them) differ from what is saved. */
function fieldsDiffer(t: Tab): boolean {
  return t.saved === null || t.path !== t.savedPath || t.bodyKind !== t.saved.bodyKind || !sameRequestFields(t.request, t.saved.request);
}

/** The tab's unsaved mark from the parts that differ. */
export function marked(t: Tab): Tab {
  return { ...t, dirty: t.saved === null || Object.values(t.differs).some(Boolean) };
}

/** The tab with every part compared afresh with what is saved (its texts as they are in the state). */
export function compared(t: Tab): Tab {
  const s = t.saved;
  const differs: Tab["differs"] = s === null
    ? {}
    : {
        fields: fieldsDiffer(t),
        body: t.bodyText !== s.bodyText,
        examples: t.examplesText !== s.examplesText,
        pre: (t.request.script?.pre_request ?? "") !== savedText(s, "pre"),
        post: (t.request.script?.post_response ?? "") !== savedText(s, "post"),
      };
  return marked({ ...t, differs });
}

export function tabFor(path: string, savedPath: string | null, request: Request, disk: Request | null): Tab {
  const texts = textsOf(request);
  return compared({
    id: nextTabId++,
    path,
    savedPath,
    request,
    disk,
    expectedExamples: disk ? disk.examples : null,
    dirty: disk === null,
    changedOnDisk: false,
    draft: null,
    bodyKind: texts.bodyKind,
    bodyText: texts.bodyText,
    examplesText: texts.examplesText,
    saved: disk === null ? null : disk === request ? texts : textsOf(disk),
    differs: {},
    response: null,
    sendId: null,
    error: null,
    notice: null,
  });
}

/** A tab's texts refreshed from its request, which is what its file holds (after a reload took the disk copy). */
function withTexts(t: Tab): Tab {
  const texts = textsOf(t.request);
  return marked({ ...t, bodyKind: texts.bodyKind, bodyText: texts.bodyText, examplesText: texts.examplesText, saved: texts, differs: {} });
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
  /** Changes a tab; an edit (of its fields) is compared with what is saved, which the unsaved mark follows. */
  patchTab(this: Store, id: number, patch: Partial<Tab>, edit = true) {
    this.set({
      tabs: this.s.tabs.map((t) => {
        if (t.id !== id) return t;
        const next = { ...t, ...patch };
        return edit ? marked({ ...next, differs: { ...next.differs, fields: fieldsDiffer(next) } }) : next;
      }),
    });
  }

  /**
   * An edit typed into one of a tab's code editors (`part` names the editor): `patch` takes the
   * editor's text into the tab when the state is next read, and `same` tells whether the editor's
   * text is a given one, which it does without reading the text out when the lengths differ. A
   * key in a large body thus neither copies the text nor renders the page again, unless the tab's
   * unsaved mark comes or goes with it.
   */
  editLater(this: Store, id: number, part: Exclude<TabPart, "fields">, patch: (t: Tab) => Partial<Tab>, same: (text: string) => boolean) {
    this.later(`tab ${id} ${part}`, (s) => ({ ...s, tabs: s.tabs.map((t) => (t.id === id ? { ...t, ...patch(t) } : t)) }));
    const t = this.peek().tabs.find((x) => x.id === id);
    if (!t) return;
    const differs = t.saved === null || !same(savedText(t.saved, part));
    if ((t.differs[part] ?? false) === differs) return;
    const next = marked({ ...t, differs: { ...t.differs, [part]: differs } });
    const patched = (tabs: Tab[], mark: boolean) => tabs.map((x) => (x.id === id ? { ...x, differs: next.differs, ...(mark ? { dirty: next.dirty } : {}) } : x));
    // the page shows the unsaved mark, not which part differs
    if (next.dirty !== t.dirty) this.set({ tabs: patched(this.s.tabs, true) });
    else this.quietly((s) => ({ ...s, tabs: patched(s.tabs, false) }));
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
        tab.saved = null;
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

  /**
   * Whether what an action is about to drop may go: the tabs (every unsaved one by default) hold no
   * unsaved edits, or the user answered the question. Its default answer (Return) saves them
   * first, and the action goes on only once every one is saved; `discard` names the answer that
   * drops them; Cancel keeps everything.
   */
  async mayDropUnsaved(this: Store, question: string, discard: string, tabs: Tab[] = this.s.tabs.filter((t) => t.dirty)): Promise<boolean> {
    if (tabs.length === 0) return true;
    const answer = await this.ask(question, "Save all", undefined, undefined, discard);
    if (answer === null) return false;
    if (answer === "other") return true;
    for (const t of tabs) if (this.s.tabs.find((x) => x.id === t.id)?.dirty) await this.saveTab(t.id);
    // a save that failed keeps its tab unsaved, with its error shown, and the action waits
    const left = tabs.filter((t) => this.s.tabs.find((x) => x.id === t.id)?.dirty);
    if (left.length > 0) this.fail(`Not saved: ${left.map((t) => `"${t.request.name}"`).join(", ")}. Nothing was dropped.`);
    return left.length === 0;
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
  // What the file holds now: the tab's texts as they were sent. Edits made while the save is on its
  // way are not in the file: such a tab stays unsaved.
  const saved: SavedTexts = { request: t0.request, bodyKind: t0.bodyKind, bodyText: t0.bodyText, examplesText: t0.examplesText };
  try {
    const dto = await api.requestSave(c.root, path, request, t0.expectedExamples);
    const disk = dto.requests.find((r) => r.path === path)?.request ?? request;
    store.set({
      collection: dto,
      tabs: store.s.tabs.map((x) =>
        x.id === id
          ? compared({
              ...x,
              savedPath: path,
              disk,
              expectedExamples: disk.examples,
              saved,
              changedOnDisk: false,
              error: null,
              notice: "Saved.",
            })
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
