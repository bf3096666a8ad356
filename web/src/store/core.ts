// The store's machinery, which every slice uses: the one state object and its change signal, the
// reads derived from it that several views make (the active tab, the workspace), the ways an
// action reports (fail, say, ask, run) and the file dialogs. Also the page's small preferences in
// local storage, and the two helpers that assemble the slices into one store.

import { errorText, shell, type AppSettings, type CollectionDto, type ScanEntryDto, type StringMap, type Variables } from "../api";
import type { AskState } from "../ui";
import type { MockState } from "./mock";
import type { SyncState } from "./sync";
import type { UpdateState } from "./settings";
import type { Tab } from "./tabs";

export type View = "requests" | "environments" | "collection" | "cookies" | "mock" | "sync" | "settings" | "import";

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

export const storage = {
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

/**
 * One mutable state object with a change signal: async actions read `s` afresh after each
 * await instead of working on stale copies.
 *
 * A change that shows nothing new can wait until the state is next read (`later`): a keystroke
 * in a code editor records how to read the editor's text, and the text is copied into the state
 * only when something reads the state (a save, a send, a render), not at every key.
 */
export class StoreCore {
  private state: State;
  private waiting = new Map<string, (s: State) => State>();
  private listeners = new Set<() => void>();
  private making = new Set<string>();
  /** Counts the collections the page took, so that a read can tell whether a newer one came. */
  collectionTurn = 0;

  constructor(state: State) {
    this.state = state;
  }

  /** The state, with every change that waited for a read made. */
  get s(): State {
    if (this.waiting.size > 0) {
      const changes = [...this.waiting.values()];
      this.waiting.clear();
      for (const change of changes) this.state = change(this.state);
    }
    return this.state;
  }

  /**
   * A change made at the next read of the state instead of now; it tells no listener, so it may
   * only change what the page shows already. A later change under the same key replaces it.
   */
  later(key: string, change: (s: State) => State) {
    this.waiting.set(key, change);
  }

  /** A change that shows nothing new, made now without telling the listeners or making the waiting ones. */
  quietly(change: (s: State) => State) {
    this.state = change(this.state);
  }

  /** The state as it is, without the changes waiting for a read (which it must not be patched from). */
  peek(): State {
    return this.state;
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  set(patch: Partial<State>) {
    if ("collection" in patch) this.collectionTurn++;
    this.state = { ...this.s, ...patch };
    for (const fn of this.listeners) fn();
  }
  fail(e: unknown) {
    this.set({ error: errorText(e), notice: null });
  }
  say(text: string) {
    this.set({ notice: text, error: null });
  }

  /** Asks in the page: a text (label given) or a yes/no, or with `other` a third answer ("other"); null when cancelled. */
  ask(title: string, confirm: string, label?: string, value?: string, other?: string): Promise<string | null> {
    // One question at a time: a question asked while another is open (the window's close while a
    // tab's close asks) replaces it, and the one replaced is answered as cancelled, so that what
    // waited on it ends as Cancel ends it rather than waiting for ever (an action that runs once
    // at a time would never run again).
    this.s.ask?.resolve(null);
    return new Promise((resolve) => this.set({ ask: { title, confirm, label, value, other, resolve } }));
  }

  /**
   * Runs an action that makes something new (a collection, a workspace, an import) unless the
   * same action is on its way: a form submitted again before its answer came (Return pressed
   * twice, a second click) makes nothing more. False when it did not run.
   */
  async once(action: string, work: () => Promise<boolean>): Promise<boolean> {
    if (this.making.has(action)) return false;
    this.making.add(action);
    try {
      return await work();
    } finally {
      this.making.delete(action);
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

  get workspaceRoot(): string | null {
    return this.s.settings?.activeWorkspaceRoot || null;
  }

  get workspace() {
    const root = this.workspaceRoot;
    return this.s.settings?.workspaces.find((w) => w.root === root) ?? null;
  }

  get active(): Tab | null {
    return this.s.tabs.find((t) => t.id === this.s.activeTab) ?? null;
  }

  get unsavedTabs(): boolean {
    return this.s.tabs.some((t) => t.dirty);
  }

  pick(options: Parameters<typeof shell.openOne>[0]): Promise<string | null> {
    return this.dialog(() => shell.openOne(options));
  }

  pickSave(options: Parameters<typeof shell.save>[0]): Promise<string | null> {
    return this.dialog(() => shell.save(options));
  }

  /** A file dialog's answer: the path chosen, or null when cancelled or failed (the failure shown). */
  private async dialog(open: () => Promise<string | null>): Promise<string | null> {
    try {
      return await open();
    } catch (e) {
      this.fail(e);
      return null;
    }
  }
}

/**
 * Puts the actions of each slice (the methods of its class, written with `this` as the whole
 * store) on the store's prototype. Two slices that name the same action are a fault.
 */
export function mix(target: { prototype: object }, ...slices: { prototype: object }[]) {
  for (const slice of slices) {
    for (const [name, action] of Object.entries(Object.getOwnPropertyDescriptors(slice.prototype))) {
      if (name === "constructor") continue;
      if (name in target.prototype) {
        throw new Error(`the store has "${name}" twice`);
      }
      Object.defineProperty(target.prototype, name, action);
    }
  }
}

/** What a slice keeps for itself per store (timers, waiting work): made at first use. */
export function privateOf<T>(make: () => T): (store: object) => T {
  const all = new WeakMap<object, T>();
  return (store) => {
    let v = all.get(store);
    if (v === undefined) all.set(store, (v = make()));
    return v;
  };
}

/** The back end's events that a slice answers, by name, in the order they are listened to. */
export type SliceEvents<S> = [string, (store: S, payload: unknown) => void][];
