// The Sync view: the workspace's sync status, a review of what a sync would do, the user's
// decisions on it, applying it, and the automatic review ("check") or pull ("pull") on a timer.

import { api, errorCode, errorText, type Preview, type SyncStatusDto } from "../api";
import { autoPullMayApply } from "../logic";
import { errorWithHint } from "../hints";
import type { Store } from "../store";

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

export function freshSync(): SyncState {
  return { status: null, preview: null, exclude: [], decisions: {}, diffs: {}, error: null, notice: null, busy: false };
}

/** How often the automatic review runs. */
export const AUTO_SYNC_MS = 60_000;

export class SyncActions {
  setSync(this: Store, patch: Partial<SyncState>) {
    this.set({ sync: { ...this.s.sync, ...patch } });
  }

  refreshSyncStatus(this: Store) {
    const ws = this.workspace;
    if (!ws?.sync) return this.setSync({ status: null });
    api.syncStatus(ws.root).then(
      (status) => this.setSync({ status }),
      (e) => this.setSync({ error: errorText(e) }),
    );
  }

  async review(this: Store) {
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

  async apply(this: Store, push: boolean) {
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
      await afterSync(this);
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

  async diff(this: Store, path: string) {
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
  async autoSyncTick(this: Store) {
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
      await afterSync(this);
    } catch (e) {
      if (errorCode(e) !== "sync_stale") this.setSync({ error: errorText(e) });
    }
  }
}

/** After a sync the workspace is scanned again, and the open collection read again if it is still there. */
async function afterSync(store: Store) {
  store.refreshSyncStatus();
  const ws = store.workspaceRoot;
  if (!ws) return;
  const c = store.s.collection;
  try {
    const scan = await api.workspaceScan(ws);
    store.set({ scan });
    if (c && scan.some((e) => e.root === c.root)) await store.reloadCollection();
    else await store.showWorkspace(ws);
  } catch (e) {
    store.fail(e);
  }
}
