// The Mock view: its form, the running session and its traffic, and the requests a session
// records. A start hands the tabs' unsaved edits to the session as drafts; a stop brings the
// session's drafts back into tabs.

import { api, errorText, type MockExchange, type MockMode, type MockStartResult, type MockTrafficEvent, type RecordingDraft } from "../api";
import { parsePort } from "../logic";
import type { SliceEvents } from "./core";
import { builtRequest, holdsUsersEdits } from "./tabs";
import type { Store } from "../store";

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

export function freshMock(): MockState {
  return {
    form: { port: "4010", environment: "", mode: "mock", record: false },
    session: null,
    traffic: [],
    exchange: null,
    error: null,
    notice: null,
  };
}

const MOCK_TRAFFIC_KEPT = 200;

function draftsFromTabs(store: Store): RecordingDraft[] {
  return store.s.tabs
    .filter((t) => t.dirty)
    .flatMap((t) => {
      const b = builtRequest(t);
      return b.ok ? [{ path: t.path, request: b.request, savedExamples: t.expectedExamples, revision: 0 }] : [];
    });
}

function openDrafts(store: Store, drafts: RecordingDraft[], sessionId: number | null) {
  const fresh = drafts.filter(
    (d) => !store.s.tabs.some((t) => t.path === d.path && t.dirty && JSON.stringify(t.request) === JSON.stringify(d.request)),
  );
  if (fresh.length === 0) return;
  store.openUnsaved(fresh, (i) =>
    sessionId !== null && fresh[i].revision > 0 ? { sessionId, path: fresh[i].path, revision: fresh[i].revision } : null,
  );
}

export class MockActions {
  setMock(this: Store, patch: Partial<MockState>) {
    this.set({ mock: { ...this.s.mock, ...patch } });
  }
  setMockForm(this: Store, patch: Partial<MockForm>) {
    this.setMock({ form: { ...this.s.mock.form, ...patch } });
  }

  async startMock(this: Store, portText: string, environment: string | null, mode: MockMode, record: boolean) {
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
        openDrafts(this, drafts, null);
      } catch (e) {
        return this.setMock({ error: errorText(e), notice: null });
      }
    }
    try {
      const session = await api.mockStart(c.root, port, environment, mode, record, draftsFromTabs(this));
      this.setMock({ session, traffic: [], exchange: null, error: null, notice: `Mock server running at ${session.url}` });
    } catch (e) {
      this.setMock({ error: errorText(e), notice: null });
    }
  }

  async stopMock(this: Store) {
    const running = this.s.mock.session;
    try {
      const drafts = await api.mockStop(running ? running.sessionId : null);
      this.setMock({ session: null, error: null, notice: "Mock server stopped." });
      openDrafts(this, drafts, null);
    } catch (e) {
      this.setMock({ error: errorText(e), notice: null });
    }
  }

  async openExchange(this: Store, id: number) {
    const session = this.s.mock.session;
    if (!session) return;
    try {
      this.setMock({ exchange: await api.mockExchange(id, session.sessionId), error: null });
    } catch (e) {
      this.setMock({ error: errorText(e) });
    }
  }

  async clearTraffic(this: Store) {
    const session = this.s.mock.session;
    if (!session) return;
    try {
      await api.mockClear(session.sessionId);
      this.setMock({ traffic: [], exchange: null, error: null });
    } catch (e) {
      this.setMock({ error: errorText(e) });
    }
  }

  async recordExchange(this: Store, id: number) {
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

  async openRecordings(this: Store) {
    const session = this.s.mock.session;
    if (!session) return;
    try {
      const drafts = await api.mockRecordings(session.sessionId);
      if (drafts.length === 0) return this.setMock({ notice: "No recordings.", error: null });
      // A draft goes into the tab that holds its file: the user's unsaved edits there are only
      // replaced when the user says so; otherwise nothing is opened and the drafts stay waiting.
      const edited = this.s.tabs.filter((t) => holdsUsersEdits(t) && drafts.some((d) => d.path === t.savedPath));
      if (edited.length > 0) {
        const names = edited.map((t) => `"${t.request.name}"`).join(", ");
        const question = `${names} ${edited.length === 1 ? "has" : "have"} unsaved edits. Save them before the recorded draft replaces them?`;
        if (!(await this.mayDropUnsaved(question, "Replace without saving", edited))) {
          return this.setMock({ notice: `Recordings not opened: ${drafts.length} draft(s) waiting.`, error: null });
        }
        if (this.s.mock.session?.sessionId !== session.sessionId) return;
      }
      this.openUnsaved(drafts, (i) => ({ sessionId: session.sessionId, path: drafts[i].path, revision: drafts[i].revision }));
    } catch (e) {
      this.setMock({ error: errorText(e), notice: null });
    }
  }
}

function onMockEvent(store: Store, e: MockTrafficEvent) {
  const session = store.s.mock.session;
  if (!session || !e || e.sessionId !== session.sessionId) return;
  const traffic = [e, ...store.s.mock.traffic].slice(0, MOCK_TRAFFIC_KEPT);
  store.setMock({ traffic });
}

function onMockReloaded(store: Store, p: { sessionId: number; upstream: string | null }) {
  const session = store.s.mock.session;
  if (!session || p.sessionId !== session.sessionId) return;
  store.setMock({ session: { ...session, upstream: p.upstream }, notice: "Mock rules reloaded.", error: null });
}

function onMockReloadError(store: Store, p: { sessionId: number; error: unknown }) {
  const session = store.s.mock.session;
  if (!session || p.sessionId !== session.sessionId) return;
  store.setMock({ error: `Mock reload failed: ${errorText(p.error)}`, notice: null });
}

export const mockEvents: SliceEvents<Store> = [
  ["mock:event", (store, p) => onMockEvent(store, p as MockTrafficEvent)],
  ["mock:reloaded", (store, p) => onMockReloaded(store, p as { sessionId: number; upstream: string | null })],
  ["mock:reload-error", (store, p) => onMockReloadError(store, p as { sessionId: number; error: unknown })],
];
