// The sidebar tree's actions on request files: rename, duplicate, move and delete. The open tabs
// follow their files: a tab keeps its edits under the file's new path, and a deleted file's tab
// closes unless it holds unsaved edits.

import { api } from "../api";
import { isBlank } from "../logic";
import type { Store } from "../store";

export class TreeActions {
  async renameRequest(this: Store, path: string) {
    const c = this.s.collection;
    const entry = c?.requests.find((r) => r.path === path);
    if (!c || !entry) return;
    const name = await this.ask("New name (the file name follows the name)", "Rename", "Request name", entry.request.name);
    if (name === null) return;
    if (isBlank(name)) return this.fail("A name is required");
    await this.run(
      () => api.requestRename(c.root, path, name),
      (r) => {
        // The name typed into the box is the tab's name from now on, with or without unsaved
        // edits: a tab that kept the old one wrote it back into the file at its next save.
        const renamed = r.collection.requests.find((e) => e.path === r.path)?.request.name ?? name;
        this.set({
          tabs: this.s.tabs.map((t) =>
            t.savedPath === path
              ? {
                  ...t,
                  savedPath: r.path,
                  path: t.path === path ? r.path : t.path,
                  request: { ...t.request, name: renamed },
                  disk: t.disk && { ...t.disk, name: renamed },
                }
              : t,
          ),
        });
        this.takeCollection(r.collection);
      },
    );
  }

  async duplicateRequest(this: Store, path: string) {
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

  async moveRequest(this: Store, path: string) {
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

  async deleteRequest(this: Store, path: string) {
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
}
