// The page's store: one state object with a change signal, and every action on it. Views read the
// state and call the actions; the actions call the back end through api.ts only. Each view's
// state and actions live in a slice of their own (store/*.ts), put together here into one store;
// this file also starts the page (the back end's events, the settings, the timers) and answers the
// window's close.
//
//   core          the state, its change signal, reporting, dialogs, local storage
//   settings      settings, workspaces, global variables, updates (Settings view, workspace picker)
//   collection    the open collection: open, switch, reload, create, delete, meta
//   tree          the sidebar tree's actions on request files
//   tabs          the Requests view's tabs: open, edit, close, save
//   send          the Requests view's sends and the variables they change
//   environments  the Environments view and the active environment
//   mock          the Mock view: its form, session, traffic and recordings
//   sync          the Sync view: status, review, apply, the automatic review
//
// The Import and Cookies views keep no state here: an import opens tabs or takes the collection it
// made, and the cookies are read and changed through the back end directly.

import { api, listen, shell } from "./api";
import { keepTabs } from "./keep";
import { mix, StoreCore, type SliceEvents } from "./store/core";
import { CollectionActions, collectionEvents } from "./store/collection";
import { EnvironmentActions } from "./store/environments";
import { freshMock, MockActions, mockEvents } from "./store/mock";
import { SendActions } from "./store/send";
import { freshUpdate, loadGlobals, SettingsActions, settingsEvents } from "./store/settings";
import { AUTO_SYNC_MS, freshSync, SyncActions } from "./store/sync";
import { TabActions } from "./store/tabs";
import { TreeActions } from "./store/tree";

export type { View } from "./store/core";
export type { Tab } from "./store/tabs";

export interface Store
  extends SettingsActions,
    CollectionActions,
    TreeActions,
    TabActions,
    SendActions,
    EnvironmentActions,
    MockActions,
    SyncActions {}

export class Store extends StoreCore {
  private syncTimer: ReturnType<typeof setInterval> | null = null;
  private allowClose = false;
  /** Resolves once the start has taken back the tabs kept over a reload (or found none). */
  private started: Promise<void>;
  private startDone!: () => void;

  constructor() {
    super({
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
      mock: freshMock(),
      sync: freshSync(),
      update: freshUpdate(),
      ask: null,
      closePending: false,
    });
    this.started = new Promise((resolve) => (this.startDone = resolve));
  }

  async start() {
    // a reload or a navigation away keeps the open tabs, unsaved edits and all, for the next start
    window.addEventListener("pagehide", () => {
      const active = this.s.tabs.findIndex((t) => t.id === this.s.activeTab);
      keepTabs(this.s.collection?.root ?? null, this.s.tabs, active < 0 ? null : active);
    });
    // the window's close first: a close asked for while the page starts waits for this listener
    const events: SliceEvents<Store> = [
      ["window:close-requested", (store) => void store.onCloseRequested()],
      ...collectionEvents,
      ...mockEvents,
      ...settingsEvents,
    ];
    for (const [name, fn] of events) {
      try {
        await listen(name, (p) => fn(this, p));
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
    this.startDone();
    shell.version().then(
      (version) => this.setUpdate({ version }),
      () => {},
    );
    this.checkUpdate(true);
    this.syncTimer = setInterval(() => void this.autoSyncTick(), AUTO_SYNC_MS);
  }

  private async onCloseRequested() {
    // whether tabs hold unsaved edits is known once the tabs kept over a reload are back
    await this.started;
    if (this.allowClose || !this.unsavedTabs) {
      await shell.destroyWindow().catch((e) => this.fail(e));
      return;
    }
    if (this.s.closePending) return;
    this.set({ closePending: true });
    const mayClose = await this.mayDropUnsaved("Some tabs have unsaved edits. Save them before the window closes?", "Close without saving");
    this.set({ closePending: false });
    if (!mayClose) return;
    this.allowClose = true;
    await shell.closeWindow().catch((e) => this.fail(e));
  }

  stop() {
    if (this.syncTimer) clearInterval(this.syncTimer);
  }
}
mix(Store, SettingsActions, CollectionActions, TreeActions, TabActions, SendActions, EnvironmentActions, MockActions, SyncActions);

export const store = new Store();
