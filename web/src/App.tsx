// The window's page: onboarding on first run, else the sidebar, the views and the question box.

import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { api } from "./api";
import type { Store, View } from "./store";
import { AskBox, ErrorLine, Notice, SidebarDivider } from "./ui";
import { ContextMenu } from "./menu";
import { Sidebar } from "./views/Sidebar";
import { RequestEditor } from "./views/RequestEditor";
import { Environments } from "./views/Environments";
import { CollectionPanel } from "./views/Collection";
import { Cookies } from "./views/Cookies";
import { Mock } from "./views/Mock";
import { Sync } from "./views/Sync";
import { Settings } from "./views/Settings";
import { Import } from "./views/Import";

const VIEWS: { id: View; text: string }[] = [
  { id: "requests", text: "Requests" },
  { id: "environments", text: "Environments" },
  { id: "collection", text: "Collection" },
  { id: "import", text: "Import" },
  { id: "cookies", text: "Cookies" },
  { id: "mock", text: "Mock" },
  { id: "sync", text: "Sync" },
  { id: "settings", text: "Settings" },
];

/** Focuses the control with the aria-label, selecting its text. */
function focusControl(label: string) {
  const e = document.querySelector<HTMLInputElement>(`[aria-label="${label}"]`);
  if (!e) return;
  e.focus();
  e.select?.();
}

/**
 * Ctrl+Z undoes the typing in a text field, Ctrl+Shift+Z and Ctrl+Y redo it. The window's web view
 * binds no key to its undo and redo, which its text fields keep all the same; the code editors
 * bind their own and are no text fields. Listened to before the page's other keys, so that a
 * question box's text field (which holds the page's shortcuts back) takes them too.
 */
const TEXT_INPUTS = new Set(["text", "search", "url", "email", "password", "tel", "number"]);

function undoInTextField(e: KeyboardEvent) {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
  const field = e.target;
  const text = field instanceof HTMLTextAreaElement || (field instanceof HTMLInputElement && TEXT_INPUTS.has(field.type));
  if (!text || field.readOnly || field.disabled) return;
  const key = e.key.toLowerCase();
  const command = key === "z" ? (e.shiftKey ? "redo" : "undo") : key === "y" && !e.shiftKey ? "redo" : null;
  if (!command) return;
  e.preventDefault();
  document.execCommand(command);
}

function useStore(store: Store) {
  const [, setTick] = useState(0);
  useEffect(() => store.subscribe(() => setTick((n) => n + 1)), [store]);
}

function Onboarding(props: { store: Store }) {
  const { store } = props;
  return (
    <main class="onboarding" aria-label="Welcome">
      <h1>Welcome to Kelvanore</h1>
      <p>Choose where your collections live.</p>
      <div class="buttons">
        <button type="button" onClick={() => store.run(() => api.onboardingUseDefault(), (s) => store.takeSettings(s))}>
          Use the default folder
        </button>
        <button
          type="button"
          onClick={async () => {
            const root = await store.pick({ title: "Collections folder", directory: true });
            if (root) await store.run(() => api.collectionsRootSet(root), (s) => store.takeSettings(s));
          }}
        >
          Choose a folder…
        </button>
      </div>
      <ErrorLine text={store.s.error} />
    </main>
  );
}

export function App(props: { store: Store }) {
  const { store } = props;
  useStore(store);
  const s = store.s;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.ctrlKey || e.metaKey) || store.s.ask) return;
      // Save, Send and Close act on the tab shown: in another view (an environment, the mock) the
      // active tab is out of sight, and the keys leave it alone.
      const tab = store.s.view === "requests" ? store.active : null;
      if (e.key === "s" || e.key === "S") {
        e.preventDefault();
        if (tab) void store.saveTab(tab.id);
      } else if (e.key === "Enter") {
        e.preventDefault();
        if (tab) void store.send(tab.id);
      } else if (e.key === "w" || e.key === "W") {
        e.preventDefault();
        if (tab) void store.closeTab(tab.id);
      } else if (e.key === "l" || e.key === "L") {
        e.preventDefault();
        focusControl("URL");
      } else if (e.key === "p" || e.key === "P" || e.key === "k" || e.key === "K") {
        e.preventDefault();
        focusControl("Filter requests");
      } else if (e.key === "Tab" || e.code === "Tab") {
        // the next tab, or with Shift the one before, round the strip
        e.preventDefault();
        const tabs = store.s.tabs;
        if (tabs.length === 0) return;
        const at = tabs.findIndex((t) => t.id === store.s.activeTab);
        const next = (at + (e.shiftKey ? tabs.length - 1 : 1) + tabs.length) % tabs.length;
        store.set({ activeTab: tabs[at < 0 ? 0 : next].id, view: "requests" });
      } else if (e.key === "n" || e.key === "N") {
        e.preventDefault();
        store.newRequest();
      }
    };
    window.addEventListener("keydown", undoInTextField, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", undoInTextField, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [store]);
  // The tree is painted once the collection's render has reached the screen: the mark is set in
  // the task right after the frame that follows the render (its callbacks, style, layout, paint).
  const collection = s.collection;
  useLayoutEffect(() => {
    if (!collection) return;
    requestAnimationFrame(() => {
      const after = new MessageChannel();
      after.port1.onmessage = () => performance.mark("collection-tree-painted");
      after.port2.postMessage(0);
    });
  }, [collection]);
  let body;
  if (!s.ready) body = <p class="empty">Loading…</p>;
  else if (s.settings && !s.settings.onboardingComplete) body = <Onboarding store={store} />;
  else
    body = (
      <div class="shell">
        <Sidebar store={store} />
        <SidebarDivider />
        <main class="main">
          <nav class="views" role="tablist" aria-label="Views">
            {VIEWS.map((v) => (
              <button type="button" role="tab" aria-selected={s.view === v.id} onClick={() => store.set({ view: v.id, error: null, notice: null })}>
                {v.text}
                {v.id === "mock" && s.mock.session ? " ●" : ""}
                {v.id === "settings" && s.update.info ? " ★" : ""}
              </button>
            ))}
          </nav>
          {s.view === "requests" && (
            <>
              <ErrorLine text={s.error} />
              <Notice text={s.notice} />
              <RequestEditor store={store} />
            </>
          )}
          {s.view !== "requests" && (
            <div class="view-body">
              {s.view === "environments" && <Environments store={store} />}
              {s.view === "collection" && <CollectionPanel store={store} />}
              {s.view === "import" && <Import store={store} />}
              {s.view === "cookies" && <Cookies />}
              {s.view === "mock" && <Mock store={store} />}
              {s.view === "sync" && <Sync store={store} />}
              {s.view === "settings" && <Settings store={store} />}
            </div>
          )}
        </main>
      </div>
    );
  return (
    <>
      {body}
      <AskBox ask={s.ask} done={() => store.set({ ask: null })} />
      <ContextMenu />
    </>
  );
}
