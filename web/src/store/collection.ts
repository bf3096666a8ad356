// The open collection, which the sidebar picks and the Collection view edits: opening it (with the
// tabs kept over a reload), switching to another, taking the collection replies of commands,
// reading it again when its files change, and creating, deleting and describing it.

import { api, type CollectionDto, type CollectionMeta } from "../api";
import { isBlank, pathIsInside, type BodyKind } from "../logic";
import { takeKeptTabs } from "../keep";
import { privateOf, storage, type SliceEvents } from "./core";
import { compared, reconciledTabs, tabFor } from "./tabs";
import type { Store } from "../store";

/** How long the files stay quiet after a change before the collection is read again. */
const RELOAD_QUIET_MS = 180;

/** The reads of the collection: the one on its way, whether another is wanted after it, the quiet timer. */
const readsOf = privateOf(() => ({
  reloading: null as Promise<void> | null,
  reloadAgain: false,
  reloadTimer: null as ReturnType<typeof setTimeout> | null,
}));

export class CollectionActions {
  async openCollection(this: Store, root: string) {
    performance.mark("collection-open-start");
    try {
      const dto = await api.collectionOpen(root);
      performance.mark("collection-open-reply");
      const ws = this.workspaceRoot;
      if (ws) storage.set(`kelvanore.lastCollection:${ws}`, dto.root);
      const sameRoot = this.s.collection?.root === dto.root;
      const env = storage.get(`kelvanore.env:${dto.root}`);
      const kept = sameRoot ? null : takeKeptTabs(dto.root);
      const restored = kept
        ? kept.tabs.map((k) => {
            const tab = tabFor(k.path, k.savedPath, k.request, k.disk);
            const saved = k.saved === undefined ? tab.saved : k.saved && { ...k.saved, bodyKind: k.saved.bodyKind as BodyKind };
            return compared({ ...tab, ...k, bodyKind: k.bodyKind as BodyKind, saved });
          })
        : [];
      this.set({
        collection: dto,
        tabs: sameRoot ? reconciledTabs(this, dto.requests) : restored,
        activeTab: sameRoot ? this.s.activeTab : kept?.active != null ? (restored[kept.active]?.id ?? null) : null,
        activeEnv: dto.environments.some((e) => e.name === env) ? env : null,
      });
      if (restored.length) this.set({ tabs: reconciledTabs(this, dto.requests) });
    } catch (e) {
      this.fail(e);
    }
  }

  /** The user picks another collection: unsaved tabs of this one are only dropped when confirmed. */
  async switchCollection(this: Store, root: string) {
    if (this.s.collection?.root === root) return;
    if (!(await this.mayDropUnsaved("Some tabs have unsaved edits. Save them before the other collection opens?", "Open without saving"))) {
      this.set({ collection: this.s.collection ? { ...this.s.collection } : null });
      return;
    }
    await this.openCollection(root);
  }

  /** Takes a collection reply: the view and every open tab follow what lies on disk. */
  takeCollection(this: Store, dto: CollectionDto) {
    if (this.s.collection && this.s.collection.root !== dto.root) {
      this.set({ collection: dto, tabs: [], activeTab: null });
      return;
    }
    this.set({ collection: dto, tabs: reconciledTabs(this, dto.requests) });
  }

  /** A collection that a command opened (an import): it becomes the one shown and used last. */
  async takeOpened(this: Store, dto: CollectionDto) {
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
  reloadCollection(this: Store): Promise<void> {
    const reads = readsOf(this);
    if (reads.reloading) {
      reads.reloadAgain = true;
      return reads.reloading;
    }
    reads.reloading = reloadUntilCurrent(this).finally(() => {
      reads.reloading = null;
    });
    return reads.reloading;
  }

  /** Makes a collection and opens it in place of this one, whose unsaved tabs are only dropped when confirmed. True when made. */
  createCollection(this: Store, name: string): Promise<boolean> {
    return this.once("create collection", async () => {
      const ws = this.workspaceRoot;
      if (!ws) return false;
      if (isBlank(name)) {
        this.fail("A name is required");
        return false;
      }
      if (!(await this.mayDropUnsaved("Some tabs have unsaved edits. Save them before the new collection opens?", "Create without saving"))) return false;
      return this.run(
        () => api.collectionCreate(ws, name),
        async (dto) => {
          this.set({ collection: dto, tabs: [], activeTab: null });
          storage.set(`kelvanore.lastCollection:${ws}`, dto.root);
          this.set({ scan: await api.workspaceScan(ws) });
        },
      );
    });
  }

  async deleteCollection(this: Store) {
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

  async saveMeta(this: Store, meta: CollectionMeta) {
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
}

async function reloadUntilCurrent(store: Store) {
  const reads = readsOf(store);
  do {
    reads.reloadAgain = false;
    const c = store.s.collection;
    if (!c) return;
    const turn = store.collectionTurn;
    try {
      const dto = await api.collectionReload(c.root);
      if (turn === store.collectionTurn) store.takeCollection(dto);
      else reads.reloadAgain = true;
    } catch (e) {
      store.fail(e);
    }
  } while (reads.reloadAgain);
}

function onCollectionChanged(store: Store, p: { path: string }) {
  const c = store.s.collection;
  if (!c || !p || typeof p.path !== "string" || !pathIsInside(p.path, c.root)) return;
  const reads = readsOf(store);
  if (reads.reloadTimer) clearTimeout(reads.reloadTimer);
  reads.reloadTimer = setTimeout(() => {
    reads.reloadTimer = null;
    void store.reloadCollection();
  }, RELOAD_QUIET_MS);
}

export const collectionEvents: SliceEvents<Store> = [["collection:changed", (store, p) => onCollectionChanged(store, p as { path: string })]];
