// The Settings view and the sidebar's workspace picker: the settings the back end keeps, showing
// a workspace (its scan and the collection used there last), switching workspaces, the global
// variables (kept in the page's storage) and the program's updates.

import { api, errorText, type AppSettings, type UpdateInfoDto, type UpdateProgressPayload, type Variables } from "../api";
import { storage, type SliceEvents } from "./core";
import type { Store } from "../store";

export interface UpdateState {
  version: string | null;
  info: UpdateInfoDto | null;
  checking: boolean;
  installing: boolean;
  progress: UpdateProgressPayload | null;
  error: string | null;
  notice: string | null;
}

export function freshUpdate(): UpdateState {
  return { version: null, info: null, checking: false, installing: false, progress: null, error: null, notice: null };
}

const GLOBALS_KEY = "kelvanore.globals";

/** The global variables kept from the last run. */
export function loadGlobals(): Variables {
  const text = storage.get(GLOBALS_KEY);
  if (!text) return {};
  try {
    const v = JSON.parse(text) as unknown;
    if (v && typeof v === "object" && !Array.isArray(v)) return v as Variables;
  } catch {
    // a damaged entry starts the globals afresh
  }
  return {};
}

export class SettingsActions {
  /** Scans a workspace and opens the collection used there last, else the first that reads. */
  async showWorkspace(this: Store, root: string) {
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
  async takeSettings(this: Store, settings: AppSettings) {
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

  async selectWorkspace(this: Store, root: string) {
    if (!(await this.mayDropUnsaved("Some tabs have unsaved edits. Save them before the workspace switches?", "Switch without saving"))) {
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

  setGlobals(this: Store, globals: Variables) {
    storage.set(GLOBALS_KEY, JSON.stringify(globals));
    this.set({ globals });
  }

  setUpdate(this: Store, patch: Partial<UpdateState>) {
    this.set({ update: { ...this.s.update, ...patch } });
  }

  async checkUpdate(this: Store, silent: boolean) {
    this.setUpdate({ checking: true, error: null, notice: null });
    try {
      const info = await api.updateCheck();
      this.setUpdate({ info, checking: false, notice: info || silent ? null : "You have the newest version." });
    } catch (e) {
      this.setUpdate({ checking: false, error: silent ? null : errorText(e) });
    }
  }

  async installUpdate(this: Store) {
    this.setUpdate({ installing: true, progress: null, error: null });
    try {
      await api.updateInstall();
    } catch (e) {
      this.setUpdate({ installing: false, error: `Update failed: ${errorText(e)}` });
    }
  }
}

export const settingsEvents: SliceEvents<Store> = [["update:progress", (store, p) => store.setUpdate({ progress: p as UpdateProgressPayload })]];
