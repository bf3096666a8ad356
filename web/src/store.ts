// The page's state and every action on it. Views read the state and call these actions; the
// actions call the back end through api.ts only. One mutable state object with a change signal
// keeps async actions from working on stale copies.

import {
  api,
  errorCode,
  errorText,
  listen,
  newSendId,
  shell,
  type AppSettings,
  type CollectionDto,
  type CollectionMeta,
  type Environment,
  type MockExchange,
  type MockMode,
  type MockStartResult,
  type MockTrafficEvent,
  type Preview,
  type RecordingDraft,
  type Request,
  type RequestEntryDto,
  type ScanEntryDto,
  type SendResponseDto,
  type StringMap,
  type SyncStatusDto,
  type UpdateInfoDto,
  type UpdateProgressPayload,
  type Variables,
} from "./api";
import {
  autoPullMayApply,
  bodyFromText,
  bodyKindOf,
  bodyText,
  freePath,
  isBlank,
  newRequestPath,
  parseExamples,
  parsePort,
  pathIsInside,
  planCaptures,
  planScriptChanges,
  reconcileTabs,
  type BodyKind,
  type SecretWrite,
  type TabState,
} from "./logic";
import type { AskState } from "./ui";
import { errorWithHint } from "./hints";
import { keepTabs, takeKeptTabs } from "./keep";

export type View = "requests" | "environments" | "collection" | "cookies" | "mock" | "sync" | "settings" | "import";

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
}

/** What the mock form holds; kept in the store so that it outlives a visit to another view. */
export interface MockForm {
  port: string;
  environment: string;
  mode: MockMode;
  record: boolean;
}

export interface MockState {
  form: MockForm;
  session: MockStartResult | null;
  traffic: MockTrafficEvent[];
  exchange: MockExchange | null;
  error: string | null;
  notice: string | null;
}

export interface SyncState {
  status: SyncStatusDto | null;
  preview: Preview | null;
  exclude: string[];
  decisions: Record<string, "keepMine" | "keepTheirs">;
  diffs: Record<string, string>;
  error: string | null;
  notice: string | null;
  busy: boolean;
}

export interface UpdateState {
  version: string | null;
  info: UpdateInfoDto | null;
  checking: boolean;
  installing: boolean;
  progress: UpdateProgressPayload | null;
  error: string | null;
  notice: string | null;
}

export interface State {
  ready: boolean;
  settings: AppSettings | null;
  scan: ScanEntryDto[];
  collection: CollectionDto | null;
  tabs: Tab[];
  activeTab: number | null;
  activeEnv: string | null;
  globals: Variables;
  runtime: StringMap;
  view: View;
  error: string | null;
  notice: string | null;
  mock: MockState;
  sync: SyncState;
  update: UpdateState;
  ask: AskState | null;
  closePending: boolean;
}

const MOCK_TRAFFIC_KEPT = 200;
const RELOAD_QUIET_MS = 180;
const AUTO_SYNC_MS = 60_000;

const storage = {
  get(key: string): string | null {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string | null) {
    try {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
    } catch {
      // storage unavailable: the preference is not kept
    }
  },
};

function loadGlobals(): Variables {
  const text = storage.get("kelvanore.globals");
  if (!text) return {};
  try {
    const v = JSON.parse(text) as unknown;
    if (v && typeof v === "object" && !Array.isArray(v)) return v as Variables;
  } catch {
    // a damaged entry starts the globals afresh
  }
  return {};
}

let nextTabId = 1;

function tabFor(path: string, savedPath: string | null, request: Request, disk: Request | null): Tab {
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

export class Store {
  s: State = {
    ready: false,
    settings: null,
    scan: [],
    collection: null,
    tabs: [],
    activeTab: null,
    activeEnv: null,
    globals: loadGlobals(),
    runtime: {},
    view: "requests",
    error: null,
    notice: null,
    mock: {
      form: { port: "4010", environment: "", mode: "mock", record: false },
      session: null,
      traffic: [],
      exchange: null,
      error: null,
      notice: null,
    },
    sync: { status: null, preview: null, exclude: [], decisions: {}, diffs: {}, error: null, notice: null, busy: false },
    update: { version: null, info: null, checking: false, installing: false, progress: null, error: null, notice: null },
    ask: null,
    closePending: false,
  };
  private listeners = new Set<() => void>();
  private reloadTimer: ReturnType<typeof setTimeout> | null = null;
  private saves = new Map<number, Promise<void>>();
  private reloading: Promise<void> | null = null;
  private reloadAgain = false;
  /** Counts the collections the page took, so that a read can tell whether a newer one came. */
  private collectionTurn = 0;
  private syncTimer: ReturnType<typeof setInterval> | null = null;
  private allowClose = false;

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  set(patch: Partial<State>) {
    if ("collection" in patch) this.collectionTurn++;
    this.s = { ...this.s, ...patch };
    for (const fn of this.listeners) fn();
  }
  setMock(patch: Partial<MockState>) {
    this.set({ mock: { ...this.s.mock, ...patch } });
  }
  setMockForm(patch: Partial<MockForm>) {
    this.setMock({ form: { ...this.s.mock.form, ...patch } });
  }
  setSync(patch: Partial<SyncState>) {
    this.set({ sync: { ...this.s.sync, ...patch } });
  }
  setUpdate(patch: Partial<UpdateState>) {
    this.set({ update: { ...this.s.update, ...patch } });
  }
  fail(e: unknown) {
    this.set({ error: errorText(e), notice: null });
  }
  say(text: string) {
    this.set({ notice: text, error: null });
  }

  /** Asks in the page: a text (label given) or a yes/no; null when cancelled. */
  ask(title: string, confirm: string, label?: string, value?: string): Promise<string | null> {
    return new Promise((resolve) => this.set({ ask: { title, confirm, label, value, resolve } }));
  }

  // ------------------------------------------------------------ start

  async start() {
    // a reload or a navigation away keeps the open tabs, unsaved edits and all, for the next start
    window.addEventListener("pagehide", () => {
      const active = this.s.tabs.findIndex((t) => t.id === this.s.activeTab);
      keepTabs(this.s.collection?.root ?? null, this.s.tabs, active < 0 ? null : active);
    });
    const subscriptions: [string, (p: unknown) => void][] = [
      ["collection:changed", (p) => this.onCollectionChanged(p as { path: string })],
      ["mock:event", (p) => this.onMockEvent(p as MockTrafficEvent)],
      ["mock:reloaded", (p) => this.onMockReloaded(p as { sessionId: number; upstream: string | null })],
      ["mock:reload-error", (p) => this.onMockReloadError(p as { sessionId: number; error: unknown })],
      ["update:progress", (p) => this.setUpdate({ progress: p as UpdateProgressPayload })],
      ["window:close-requested", () => void this.onCloseRequested()],
    ];
    for (const [name, fn] of subscriptions) {
      try {
        await listen(name, fn);
      } catch {
        // without the event the page still works; the view shows what the commands answer
      }
    }
    try {
      const settings = await api.settingsGet();
      this.set({ settings, ready: true });
      if (settings.onboardingComplete) await this.showWorkspace(settings.activeWorkspaceRoot);
    } catch (e) {
      this.set({ ready: true });
      this.fail(e);
    }
    shell.version().then(
      (version) => this.setUpdate({ version }),
      () => {},
    );
    this.checkUpdate(true);
    this.syncTimer = setInterval(() => void this.autoSyncTick(), AUTO_SYNC_MS);
  }

  // ------------------------------------------------------------ workspaces

  get workspaceRoot(): string | null {
    return this.s.settings?.activeWorkspaceRoot || null;
  }

  get workspace() {
    const root = this.workspaceRoot;
    return this.s.settings?.workspaces.find((w) => w.root === root) ?? null;
  }

  /** Scans a workspace and opens the collection used there last, else the first that reads. */
  async showWorkspace(root: string) {
    try {
      const scan = await api.workspaceScan(root);
      this.set({ scan });
      const last = storage.get(`kelvanore.lastCollection:${root}`);
      const pick = scan.find((e) => e.root === last && e.error === null) ?? scan.find((e) => e.error === null);
      if (pick) await this.openCollection(pick.root);
      else this.set({ collection: null });
      this.refreshSyncStatus();
      this.autoSyncTick();
    } catch (e) {
      this.fail(e);
    }
  }

  /** After a command that picked the active workspace: select it, then scan it. */
  async takeSettings(settings: AppSettings) {
    this.set({ settings });
    const root = settings.activeWorkspaceRoot;
    if (!root) return;
    try {
      const selected = await api.workspaceSelect(root);
      this.set({ settings: selected });
      await this.showWorkspace(selected.activeWorkspaceRoot);
    } catch (e) {
      this.fail(e);
    }
  }

  async run<T>(work: () => Promise<T>, done?: (v: T) => void | Promise<void>) {
    try {
      const v = await work();
      if (done) await done(v);
      return true;
    } catch (e) {
      this.fail(e);
      return false;
    }
  }

  async selectWorkspace(root: string) {
    if (this.unsavedTabs && (await this.ask("Some tabs have unsaved edits. Switch the workspace and lose them?", "Switch")) === null) {
      this.set({ settings: this.s.settings ? { ...this.s.settings } : null });
      return;
    }
    await this.run(
      () => api.workspaceSelect(root),
      async (settings) => {
        this.set({ settings, collection: null, scan: [] });
        this.setSync({ status: null, preview: null, error: null, notice: null, diffs: {} });
        await this.showWorkspace(settings.activeWorkspaceRoot);
      },
    );
  }

  // ------------------------------------------------------------ collections

  async openCollection(root: string) {
    performance.mark("collection-open-start");
    try {
      const dto = await api.collectionOpen(root);
      performance.mark("collection-open-reply");
      const ws = this.workspaceRoot;
      if (ws) storage.set(`kelvanore.lastCollection:${ws}`, dto.root);
      const sameRoot = this.s.collection?.root === dto.root;
      const env = storage.get(`kelvanore.env:${dto.root}`);
      const kept = sameRoot ? null : takeKeptTabs(dto.root);
      const restored = kept ? kept.tabs.map((k) => ({ ...tabFor(k.path, k.savedPath, k.request, k.disk), ...k, bodyKind: k.bodyKind as BodyKind })) : [];
      this.set({
        collection: dto,
        tabs: sameRoot ? this.reconciled(dto.requests) : restored,
        activeTab: sameRoot ? this.s.activeTab : kept?.active != null ? (restored[kept.active]?.id ?? null) : null,
        activeEnv: dto.environments.some((e) => e.name === env) ? env : null,
      });
      if (restored.length) this.set({ tabs: this.reconciled(dto.requests) });
    } catch (e) {
      this.fail(e);
    }
  }

  /** The user picks another collection: unsaved tabs of this one are only dropped when confirmed. */
  async switchCollection(root: string) {
    if (this.s.collection?.root === root) return;
    if (this.unsavedTabs && (await this.ask("Some tabs have unsaved edits. Open the other collection and lose them?", "Open")) === null) {
      this.set({ collection: this.s.collection ? { ...this.s.collection } : null });
      return;
    }
    await this.openCollection(root);
  }

  private reconciled(entries: RequestEntryDto[]): Tab[] {
    const before = new Map(this.s.tabs.map((t) => [t.id, t]));
    return (reconcileTabs(this.s.tabs, entries) as Tab[]).map((t) => {
      const old = before.get(t.id);
      return old && old.request !== t.request ? withTexts(t) : t;
    });
  }

  /** Takes a collection reply: the view and every open tab follow what lies on disk. */
  takeCollection(dto: CollectionDto) {
    if (this.s.collection && this.s.collection.root !== dto.root) {
      this.set({ collection: dto, tabs: [], activeTab: null });
      return;
    }
    this.set({ collection: dto, tabs: this.reconciled(dto.requests) });
  }

  /** A collection that a command opened (an import): it becomes the one shown and used last. */
  async takeOpened(dto: CollectionDto) {
    const ws = this.workspaceRoot;
    this.set({ collection: dto, tabs: [], activeTab: null, activeEnv: null });
    if (!ws) return;
    storage.set(`kelvanore.lastCollection:${ws}`, dto.root);
    this.set({ scan: await api.workspaceScan(ws) });
  }

  /**
   * Reads the open collection again. One read at a time: a reload asked for during one runs once
   * more after it. A read that another collection reply (a save, a move) overtook may be older
   * than what the page shows, so it is dropped and the read made again.
   */
  reloadCollection(): Promise<void> {
    if (this.reloading) {
      this.reloadAgain = true;
      return this.reloading;
    }
    this.reloading = this.reloadUntilCurrent().finally(() => {
      this.reloading = null;
    });
    return this.reloading;
  }

  private async reloadUntilCurrent() {
    do {
      this.reloadAgain = false;
      const c = this.s.collection;
      if (!c) return;
      const turn = this.collectionTurn;
      try {
        const dto = await api.collectionReload(c.root);
        if (turn === this.collectionTurn) this.takeCollection(dto);
        else this.reloadAgain = true;
      } catch (e) {
        this.fail(e);
      }
    } while (this.reloadAgain);
  }

  private onCollectionChanged(p: { path: string }) {
    const c = this.s.collection;
    if (!c || !p || typeof p.path !== "string" || !pathIsInside(p.path, c.root)) return;
    if (this.reloadTimer) clearTimeout(this.reloadTimer);
    this.reloadTimer = setTimeout(() => {
      this.reloadTimer = null;
      void this.reloadCollection();
    }, RELOAD_QUIET_MS);
  }

  async createCollection(name: string) {
    const ws = this.workspaceRoot;
    if (!ws) return;
    if (isBlank(name)) return this.fail("A name is required");
    await this.run(
      () => api.collectionCreate(ws, name),
      async (dto) => {
        this.set({ collection: dto, tabs: [], activeTab: null });
        storage.set(`kelvanore.lastCollection:${ws}`, dto.root);
        this.set({ scan: await api.workspaceScan(ws) });
      },
    );
  }

  async deleteCollection() {
    const c = this.s.collection;
    const ws = this.workspaceRoot;
    if (!c || !ws) return;
    if ((await this.ask(`Delete the collection "${c.meta.name}" and its folder?`, "Delete")) === null) return;
    await this.run(
      () => api.collectionDelete(c.root),
      async () => {
        this.set({ collection: null, tabs: [], activeTab: null });
        await this.showWorkspace(ws);
      },
    );
  }

  async saveMeta(meta: CollectionMeta) {
    const c = this.s.collection;
    if (!c) return false;
    if (isBlank(meta.name)) {
      this.fail("A name is required");
      return false;
    }
    return this.run(
      () => api.collectionMetaSave(c.root, meta),
      (dto) => {
        this.takeCollection(dto);
        this.say("Collection saved.");
      },
    );
  }

  // ------------------------------------------------------------ tabs

  get active(): Tab | null {
    return this.s.tabs.find((t) => t.id === this.s.activeTab) ?? null;
  }

  patchTab(id: number, patch: Partial<Tab>, edit = true) {
    this.set({
      tabs: this.s.tabs.map((t) => (t.id === id ? { ...t, ...patch, dirty: edit ? true : (patch.dirty ?? t.dirty) } : t)),
    });
  }

  editRequest(id: number, patch: Partial<Request>) {
    const t = this.s.tabs.find((x) => x.id === id);
    if (t) this.patchTab(id, { request: { ...t.request, ...patch } });
  }

  openEntry(entry: RequestEntryDto) {
    const open = this.s.tabs.find((t) => t.savedPath === entry.path);
    if (open) return this.set({ activeTab: open.id, view: "requests" });
    const tab = tabFor(entry.path, entry.path, entry.request, entry.request);
    this.set({ tabs: [...this.s.tabs, tab], activeTab: tab.id, view: "requests" });
  }

  private takenPaths(): string[] {
    return [...(this.s.collection?.requests.map((r) => r.path) ?? []), ...this.s.tabs.map((t) => t.path)];
  }

  /** A new unsaved request in the folder (the collection's top by default). */
  newRequest(folder = "") {
    if (!this.s.collection) return;
    const path = folder ? freePath(`${folder}/${newRequestPath([])}`, this.takenPaths()) : newRequestPath(this.takenPaths());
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
  openUnsaved(entries: { path: string; request: Request; savedExamples?: unknown }[], draftOf?: (i: number) => Tab["draft"]) {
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
      tabs.push(tab);
      last = tab.id;
    });
    this.set({ tabs, activeTab: last ?? this.s.activeTab, view: "requests" });
  }

  async closeTab(id: number) {
    const t = this.s.tabs.find((x) => x.id === id);
    if (!t) return;
    if (t.dirty && (await this.ask(`Discard the unsaved edits of "${t.request.name}"?`, "Discard")) === null) return;
    const tabs = this.s.tabs.filter((x) => x.id !== id);
    this.set({ tabs, activeTab: this.s.activeTab === id ? (tabs[tabs.length - 1]?.id ?? null) : this.s.activeTab });
  }

  /** The request of a tab as it would be saved or sent; texts that cannot be read are refused. */
  private built(t: Tab): { ok: true; request: Request } | { ok: false; error: string } {
    const body = bodyFromText(t.bodyKind, t.bodyText);
    if (!body.ok) return body;
    const examples = parseExamples(t.examplesText);
    if (!examples.ok) return examples;
    return { ok: true, request: { ...t.request, body: body.body, examples: examples.examples } };
  }

  /**
   * Saves a tab. Saves of one tab run one after another: a Save pressed while one is on its way
   * waits for it, then saves what the tab holds by then.
   */
  saveTab(id: number): Promise<void> {
    const next = (this.saves.get(id) ?? Promise.resolve()).then(() => this.saveTabNow(id)).catch((e) => this.fail(e));
    this.saves.set(id, next);
    void next.then(() => {
      if (this.saves.get(id) === next) this.saves.delete(id);
    });
    return next;
  }

  private async saveTabNow(id: number) {
    const c = this.s.collection;
    const t0 = this.s.tabs.find((x) => x.id === id);
    if (!c || !t0) return;
    if (isBlank(t0.request.name)) return this.patchTab(id, { error: "A name is required", notice: null }, false);
    const b = this.built(t0);
    if (!b.ok) return this.patchTab(id, { error: b.error, notice: null }, false);
    const request = b.request;
    const path = t0.path;
    // Move first when the tab's path changed, then save on the new path.
    if (t0.savedPath !== null && path !== t0.savedPath) {
      const from = t0.savedPath;
      try {
        const moved = await api.requestMove(c.root, from, path);
        this.patchTab(id, { savedPath: path }, false);
        this.takeCollection(moved);
      } catch (e) {
        return this.patchTab(id, { error: errorText(e), notice: null }, false);
      }
    }
    const t = this.s.tabs.find((x) => x.id === id);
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
      this.set({
        collection: dto,
        tabs: this.s.tabs.map((x) =>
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
      this.set({ tabs: this.reconciled(dto.requests) });
      if (t0.autoPath && t0.savedPath === null) await this.nameFileAfterRequest(id, c.root, path, request.name);
      if (t.draft) {
        const d = t.draft;
        this.patchTab(id, { draft: null }, false);
        api.mockResolveRecording(d.sessionId, d.path, d.revision).catch((e) => this.setMock({ error: errorText(e) }));
      }
    } catch (e) {
      // the edits stay in the tab; after a move the tab keeps its new path
      this.patchTab(id, { error: errorText(e), notice: null }, false);
    }
  }

  /** After a new request's first save: its file takes the name that a rename to its name gives. */
  private async nameFileAfterRequest(id: number, root: string, path: string, name: string) {
    this.patchTab(id, { autoPath: false }, false);
    if (name === "New request") return;
    try {
      const r = await api.requestRename(root, path, name);
      this.set({ tabs: this.s.tabs.map((t) => (t.id === id && t.path === path ? { ...t, path: r.path, savedPath: r.path } : t)) });
      this.takeCollection(r.collection);
    } catch (e) {
      this.patchTab(id, { notice: `Saved as ${path}; the file keeps that name: ${errorText(e)}` }, false);
    }
  }

  async renameRequest(path: string) {
    const c = this.s.collection;
    const entry = c?.requests.find((r) => r.path === path);
    if (!c || !entry) return;
    const name = await this.ask("New name (the file name follows the name)", "Rename", "Request name", entry.request.name);
    if (name === null) return;
    if (isBlank(name)) return this.fail("A name is required");
    await this.run(
      () => api.requestRename(c.root, path, name),
      (r) => {
        this.set({
          tabs: this.s.tabs.map((t) =>
            t.savedPath === path ? { ...t, savedPath: r.path, path: t.path === path ? r.path : t.path } : t,
          ),
        });
        this.takeCollection(r.collection);
      },
    );
  }

  async duplicateRequest(path: string) {
    const c = this.s.collection;
    if (!c) return;
    await this.run(
      () => api.requestDuplicate(c.root, path),
      (r) => {
        this.takeCollection(r.collection);
        const entry = r.collection.requests.find((e) => e.path === r.path);
        if (entry) this.openEntry(entry);
      },
    );
  }

  async moveRequest(path: string) {
    const c = this.s.collection;
    if (!c) return;
    const to = await this.ask("Move to path", "Move", "New path", path);
    if (to === null || to === path) return;
    await this.run(
      () => api.requestMove(c.root, path, to),
      (dto) => {
        this.set({
          tabs: this.s.tabs.map((t) => (t.savedPath === path ? { ...t, savedPath: to, path: t.path === path ? to : t.path } : t)),
        });
        this.takeCollection(dto);
      },
    );
  }

  async deleteRequest(path: string) {
    const c = this.s.collection;
    const entry = c?.requests.find((r) => r.path === path);
    if (!c || !entry) return;
    if ((await this.ask(`Delete the request "${entry.request.name}"?`, "Delete")) === null) return;
    await this.run(
      () => api.requestDelete(c.root, path),
      (dto) => {
        const tabs = this.s.tabs.filter((t) => t.savedPath !== path || t.dirty);
        this.set({ tabs, activeTab: tabs.some((t) => t.id === this.s.activeTab) ? this.s.activeTab : (tabs[0]?.id ?? null) });
        this.takeCollection(dto);
      },
    );
  }

  // ------------------------------------------------------------ send

  async send(id: number) {
    const c = this.s.collection;
    const t = this.s.tabs.find((x) => x.id === id);
    if (!c || !t || t.sendId) return;
    const b = this.built(t);
    if (!b.ok) return this.patchTab(id, { error: b.error, notice: null }, false);
    const sendId = newSendId();
    this.patchTab(id, { sendId, error: null, notice: null }, false);
    let response: SendResponseDto;
    try {
      response = await api.requestSend(c.root, b.request, this.s.activeEnv, this.s.globals, this.s.runtime, sendId);
      performance.mark("send-reply");
    } catch (e) {
      if (errorCode(e) === "cancelled") {
        this.patchTab(id, { sendId: null, notice: "Send cancelled." }, false);
        return;
      }
      response = {
        status: 0,
        headers: [],
        body: "",
        bodySize: 0,
        durationMs: 0,
        error: errorText(e),
        errorCode: errorCode(e),
        captured: [],
        script: { changes: [], log: [], tests: [] },
      };
    }
    this.patchTab(id, { sendId: null, response }, false);
    await this.keepVariables(response, t);
  }

  async cancel(id: number) {
    const t = this.s.tabs.find((x) => x.id === id);
    if (!t?.sendId) return;
    try {
      await api.requestCancel(t.sendId);
    } catch (e) {
      this.patchTab(id, { error: errorText(e) }, false);
    }
  }

  /** Stores what a send's scripts changed and what its captures found. */
  private async keepVariables(response: SendResponseDto, tab: Tab) {
    const c = this.s.collection;
    if (!c) return;
    const env = this.s.activeEnv ? (c.environments.find((e) => e.name === this.s.activeEnv) ?? null) : null;
    const plan = planScriptChanges(response.script?.changes ?? [], {
      runtime: this.s.runtime,
      globals: this.s.globals,
      collection: c.meta.variables,
      environment: env ? env.variables : null,
    });
    this.set({ runtime: plan.runtime });
    if (plan.globals !== this.s.globals) this.setGlobals(plan.globals);
    const secrets: SecretWrite[] = [...plan.secrets];
    let envVars = plan.environment ?? env?.variables ?? null;
    let collVars = plan.collection ?? c.meta.variables;
    let envChanged = plan.environment !== null;
    let collChanged = plan.collection !== null;
    const captures = planCaptures(env ? envVars! : collVars, response.captured ?? []);
    secrets.push(...captures.secrets);
    if (captures.changed) {
      if (env) {
        envVars = captures.variables;
        envChanged = true;
      } else {
        collVars = captures.variables;
        collChanged = true;
      }
    }
    const problems: string[] = [];
    for (const s of secrets) {
      try {
        await api.secretSet(s.key, s.value);
      } catch (e) {
        problems.push(errorText(e));
      }
    }
    try {
      if (env && envChanged && envVars) {
        this.takeCollection(await api.environmentSave(c.root, env.name, { name: env.name, variables: envVars }));
      }
      if (collChanged) {
        const meta = this.s.collection?.meta ?? c.meta;
        this.takeCollection(await api.collectionMetaSave(c.root, { ...meta, variables: collVars }));
      }
    } catch (e) {
      problems.push(errorText(e));
    }
    const notes = [captures.notice, ...problems].filter((x): x is string => !!x);
    if (notes.length) this.patchTab(tab.id, { notice: notes.join("\n") }, false);
  }

  setGlobals(globals: Variables) {
    storage.set("kelvanore.globals", JSON.stringify(globals));
    this.set({ globals });
  }

  // ------------------------------------------------------------ environments

  chooseEnv(name: string | null) {
    const c = this.s.collection;
    if (c) storage.set(`kelvanore.env:${c.root}`, name);
    this.set({ activeEnv: name });
  }

  async saveEnvironment(previousName: string | null, env: Environment, secretValues: Record<string, string>) {
    const c = this.s.collection;
    if (!c) return false;
    if (isBlank(env.name)) {
      this.fail("A name is required");
      return false;
    }
    for (const [key, value] of Object.entries(secretValues)) {
      if (value === "") continue;
      if (!(await this.run(() => api.secretSet(key, value)))) return false;
    }
    return this.run(
      () => api.environmentSave(c.root, previousName, env),
      (dto) => {
        this.takeCollection(dto);
        if (previousName !== null && this.s.activeEnv === previousName) this.chooseEnv(env.name);
        this.say("Environment saved.");
      },
    );
  }

  async deleteEnvironment(name: string) {
    const c = this.s.collection;
    if (!c) return;
    if ((await this.ask(`Delete the environment "${name}"?`, "Delete")) === null) return;
    await this.run(
      () => api.environmentDelete(c.root, name),
      (dto) => {
        this.takeCollection(dto);
        if (this.s.activeEnv === name) this.chooseEnv(null);
      },
    );
  }

  async importEnvironment() {
    const c = this.s.collection;
    if (!c) return;
    const path = await this.pick({ title: "Import environment", filters: [{ name: "JSON", extensions: ["json"] }] });
    if (!path) return;
    await this.run(() => api.environmentImport(c.root, path), (dto) => this.takeCollection(dto));
  }

  // ------------------------------------------------------------ dialogs

  async pick(options: Parameters<typeof shell.openOne>[0]): Promise<string | null> {
    try {
      return await shell.openOne(options);
    } catch (e) {
      this.fail(e);
      return null;
    }
  }

  async pickSave(options: Parameters<typeof shell.save>[0]): Promise<string | null> {
    try {
      return await shell.save(options);
    } catch (e) {
      this.fail(e);
      return null;
    }
  }

  // ------------------------------------------------------------ mock

  private draftsFromTabs(): RecordingDraft[] {
    return this.s.tabs
      .filter((t) => t.dirty)
      .flatMap((t) => {
        const b = this.built(t);
        return b.ok ? [{ path: t.path, request: b.request, savedExamples: t.expectedExamples, revision: 0 }] : [];
      });
  }

  private openDrafts(drafts: RecordingDraft[], sessionId: number | null) {
    const fresh = drafts.filter(
      (d) => !this.s.tabs.some((t) => t.path === d.path && t.dirty && JSON.stringify(t.request) === JSON.stringify(d.request)),
    );
    if (fresh.length === 0) return;
    this.openUnsaved(fresh, (i) =>
      sessionId !== null && fresh[i].revision > 0 ? { sessionId, path: fresh[i].path, revision: fresh[i].revision } : null,
    );
  }

  async startMock(portText: string, environment: string | null, mode: MockMode, record: boolean) {
    const c = this.s.collection;
    if (!c) return;
    const port = parsePort(portText);
    if (port === null) return this.setMock({ error: "The port must be a number from 1 to 65535", notice: null });
    // A start ends the running session and its drafts: take them into tabs first.
    const running = this.s.mock.session;
    if (running) {
      try {
        const drafts = await api.mockStop(running.sessionId);
        this.setMock({ session: null });
        this.openDrafts(drafts, null);
      } catch (e) {
        return this.setMock({ error: errorText(e), notice: null });
      }
    }
    try {
      const session = await api.mockStart(c.root, port, environment, mode, record, this.draftsFromTabs());
      this.setMock({ session, traffic: [], exchange: null, error: null, notice: `Mock server running at ${session.url}` });
    } catch (e) {
      this.setMock({ error: errorText(e), notice: null });
    }
  }

  async stopMock() {
    const running = this.s.mock.session;
    try {
      const drafts = await api.mockStop(running ? running.sessionId : null);
      this.setMock({ session: null, error: null, notice: "Mock server stopped." });
      this.openDrafts(drafts, null);
    } catch (e) {
      this.setMock({ error: errorText(e), notice: null });
    }
  }

  private onMockEvent(e: MockTrafficEvent) {
    const session = this.s.mock.session;
    if (!session || !e || e.sessionId !== session.sessionId) return;
    const traffic = [e, ...this.s.mock.traffic].slice(0, MOCK_TRAFFIC_KEPT);
    this.setMock({ traffic });
  }

  private onMockReloaded(p: { sessionId: number; upstream: string | null }) {
    const session = this.s.mock.session;
    if (!session || p.sessionId !== session.sessionId) return;
    this.setMock({ session: { ...session, upstream: p.upstream }, notice: "Mock rules reloaded.", error: null });
  }

  private onMockReloadError(p: { sessionId: number; error: unknown }) {
    const session = this.s.mock.session;
    if (!session || p.sessionId !== session.sessionId) return;
    this.setMock({ error: `Mock reload failed: ${errorText(p.error)}`, notice: null });
  }

  async openExchange(id: number) {
    const session = this.s.mock.session;
    if (!session) return;
    try {
      this.setMock({ exchange: await api.mockExchange(id, session.sessionId), error: null });
    } catch (e) {
      this.setMock({ error: errorText(e) });
    }
  }

  async clearTraffic() {
    const session = this.s.mock.session;
    if (!session) return;
    try {
      await api.mockClear(session.sessionId);
      this.setMock({ traffic: [], exchange: null, error: null });
    } catch (e) {
      this.setMock({ error: errorText(e) });
    }
  }

  async recordExchange(id: number) {
    const c = this.s.collection;
    const session = this.s.mock.session;
    if (!c || !session) return;
    try {
      const drafts = await api.mockRecord(c.root, id, session.sessionId);
      this.setMock({ notice: `Recorded: ${drafts.length} draft(s) waiting.`, error: null });
    } catch (e) {
      this.setMock({ error: errorText(e), notice: null });
    }
  }

  async openRecordings() {
    const session = this.s.mock.session;
    if (!session) return;
    try {
      const drafts = await api.mockRecordings(session.sessionId);
      if (drafts.length === 0) return this.setMock({ notice: "No recordings.", error: null });
      this.openUnsaved(drafts, (i) => ({ sessionId: session.sessionId, path: drafts[i].path, revision: drafts[i].revision }));
    } catch (e) {
      this.setMock({ error: errorText(e), notice: null });
    }
  }

  // ------------------------------------------------------------ sync

  refreshSyncStatus() {
    const ws = this.workspace;
    if (!ws?.sync) return this.setSync({ status: null });
    api.syncStatus(ws.root).then(
      (status) => this.setSync({ status }),
      (e) => this.setSync({ error: errorText(e) }),
    );
  }

  async review() {
    const ws = this.workspace;
    if (!ws) return;
    this.setSync({ busy: true, error: null, notice: null });
    try {
      const preview = await api.syncPreview(ws.root);
      this.setSync({ preview, exclude: [], decisions: {}, diffs: {}, busy: false });
      this.refreshSyncStatus();
    } catch (e) {
      this.setSync({ busy: false, error: errorText(e) });
    }
  }

  async apply(push: boolean) {
    const ws = this.workspace;
    const p = this.s.sync.preview;
    if (!ws || !p) return;
    const decisions = p.conflicts.map((c) => ({ path: c.path, resolution: this.s.sync.decisions[c.path] }));
    if (decisions.some((d) => !d.resolution)) return this.setSync({ error: "Choose a decision for every conflict" });
    this.setSync({ busy: true, error: null, notice: null });
    try {
      const result = await api.syncApply(ws.root, p, {
        push,
        exclude: this.s.sync.exclude,
        decisions: decisions as { path: string; resolution: "keepMine" | "keepTheirs" }[],
      });
      this.setSync({
        busy: false,
        preview: null,
        notice: `Sync done: ${result.pulled.length} pulled, ${result.pushed.length} pushed, ${result.deletedLocal.length} deleted here, ${result.deletedRemote.length} deleted on the remote.`,
      });
      await this.afterSync();
    } catch (e) {
      this.setSync({ busy: false });
      if (errorCode(e) === "sync_stale") {
        this.setSync({ notice: "The files changed since the review; here is a new review." });
        await this.review();
        return;
      }
      this.setSync({ error: errorWithHint(e) });
    }
  }

  private async afterSync() {
    this.refreshSyncStatus();
    const ws = this.workspaceRoot;
    if (!ws) return;
    const c = this.s.collection;
    try {
      const scan = await api.workspaceScan(ws);
      this.set({ scan });
      if (c && scan.some((e) => e.root === c.root)) await this.reloadCollection();
      else await this.showWorkspace(ws);
    } catch (e) {
      this.fail(e);
    }
  }

  async diff(path: string) {
    const ws = this.workspace;
    if (!ws) return;
    let text: string;
    try {
      const d = await api.syncDiff(ws.root, path);
      text = d === "" ? "No differences." : d;
    } catch (e) {
      text = `Cannot load diff: ${errorText(e)}`;
    }
    this.setSync({ diffs: { ...this.s.sync.diffs, [path]: text } });
  }

  /** The automatic review of "check" and "pull"; "pull" applies only a review that is safe to apply. */
  async autoSyncTick() {
    const ws = this.workspace;
    const mode = ws?.sync?.auto;
    if (!ws || !mode || mode === "off" || this.s.sync.busy) return;
    let preview: Preview;
    try {
      preview = await api.syncPreview(ws.root);
    } catch (e) {
      this.setSync({ error: errorText(e) });
      return;
    }
    this.refreshSyncStatus();
    if (mode === "check") {
      if (!this.s.sync.preview) this.setSync({ preview, exclude: [], decisions: {}, diffs: {} });
      return;
    }
    if (!autoPullMayApply(preview, this.s.tabs.some((t) => t.dirty))) {
      const needsUser = preview.conflicts.length > 0 || preview.incoming.some((c) => c.kind === "deleted");
      this.setSync({ preview, exclude: [], decisions: {}, diffs: {} });
      if (needsUser) this.setSync({ notice: "Incoming changes need your review." });
      return;
    }
    try {
      const r = await api.syncApply(ws.root, preview, { push: false, exclude: [], decisions: [] });
      this.setSync({ notice: `Pulled ${r.pulled.length} file(s).`, preview: null });
      await this.afterSync();
    } catch (e) {
      if (errorCode(e) !== "sync_stale") this.setSync({ error: errorText(e) });
    }
  }

  // ------------------------------------------------------------ updates

  async checkUpdate(silent: boolean) {
    this.setUpdate({ checking: true, error: null, notice: null });
    try {
      const info = await api.updateCheck();
      this.setUpdate({ info, checking: false, notice: info || silent ? null : "You have the newest version." });
    } catch (e) {
      this.setUpdate({ checking: false, error: silent ? null : errorText(e) });
    }
  }

  async installUpdate() {
    this.setUpdate({ installing: true, progress: null, error: null });
    try {
      await api.updateInstall();
    } catch (e) {
      this.setUpdate({ installing: false, error: `Update failed: ${errorText(e)}` });
    }
  }

  // ------------------------------------------------------------ window

  get unsavedTabs(): boolean {
    return this.s.tabs.some((t) => t.dirty);
  }

  private async onCloseRequested() {
    if (this.allowClose || !this.unsavedTabs) {
      await shell.destroyWindow().catch((e) => this.fail(e));
      return;
    }
    if (this.s.closePending) return;
    this.set({ closePending: true });
    const answer = await this.ask("Some tabs have unsaved edits. Close the window and lose them?", "Close anyway");
    this.set({ closePending: false });
    if (answer === null) return;
    this.allowClose = true;
    await shell.closeWindow().catch((e) => this.fail(e));
  }

  stop() {
    if (this.syncTimer) clearInterval(this.syncTimer);
  }
}

export const store = new Store();
