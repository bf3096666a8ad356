// Imports into the active workspace (a file, pasted text, an address) and pasted cURL commands
// into new unsaved tabs.

import { useState } from "preact/hooks";
import { api, errorText, type CollectionDto } from "../api";
import type { Store } from "../store";
import { ErrorLine, Notice, TextArea, TextInput } from "../ui";

export function Import(props: { store: Store }) {
  const { store } = props;
  const [source, setSource] = useState("");
  const [url, setUrl] = useState("");
  const [curl, setCurl] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ws = store.workspaceRoot;
  const imported = (work: () => Promise<CollectionDto>) =>
    store.once("import", async () => {
      // the imported collection opens in place of this one and its tabs
      if (!(await store.mayDropUnsaved("Some tabs have unsaved edits. Save them before the imported collection opens?", "Import without saving"))) return false;
      setBusy(true);
      setNotice(null);
      try {
        const dto = await work();
        setError(null);
        setNotice(`Imported "${dto.meta.name}" with ${dto.requests.length} request(s).`);
        await store.takeOpened(dto);
      } catch (e) {
        setError(errorText(e));
        setNotice(null);
      } finally {
        setBusy(false);
      }
      return true;
    });
  if (!ws) return <p class="empty">No workspace.</p>;
  return (
    <section class="panel" aria-label="Import">
      <h2>Import</h2>
      <p class="muted">A Postman collection, an Insomnia export, an OpenAPI or Swagger document, or a Bruno folder becomes a new collection in this workspace.</p>
      {busy && <p class="busy" role="status">Importing…</p>}
      <div class="buttons">
        <button
          type="button"
          disabled={busy}
          onClick={async () => {
            const path = await store.pick({ title: "Import a collection file" });
            if (path) await imported(() => api.importFile(path, ws));
          }}
        >
          Import file…
        </button>
        <button
          type="button"
          onClick={async () => {
            const path = await store.pick({ title: "Import a collection folder", directory: true });
            if (path) await imported(() => api.importFile(path, ws));
          }}
        >
          Import folder…
        </button>
      </div>
      <form
        class="panel-form"
        onSubmit={(e) => {
          e.preventDefault();
          void imported(() => api.importSource(source, ws));
        }}
      >
        <TextArea label="Collection text to import" value={source} onInput={setSource} />
        <button type="submit" disabled={busy}>Import text</button>
      </form>
      <form
        class="inline"
        onSubmit={(e) => {
          e.preventDefault();
          void imported(() => api.importUrl(url, ws));
        }}
      >
        <TextInput label="Address to import" wide value={url} onInput={setUrl} />
        <button type="submit" disabled={busy} aria-busy={busy}>Import address</button>
      </form>
      <form
        class="panel-form"
        onSubmit={async (e) => {
          e.preventDefault();
          if (!store.s.collection) return setError("Open a collection first");
          try {
            const entries = await api.requestImport(curl);
            setError(null);
            setNotice(`Opened ${entries.length} request(s) in new tabs.`);
            setCurl("");
            store.openUnsaved(entries);
          } catch (err) {
            setError(errorText(err));
            setNotice(null);
          }
        }}
      >
        <TextArea label="cURL command" rows={4} value={curl} onInput={setCurl} />
        <button type="submit">Open as new tabs</button>
      </form>
      <ErrorLine text={error} />
      <Notice text={notice} />
    </section>
  );
}
