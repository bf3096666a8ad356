// The open collection's settings, its exports and the OpenAPI refresh.

import { useState } from "preact/hooks";
import { api, errorText, type CollectionMeta, type Latency } from "../api";
import type { Store } from "../store";
import { ErrorLine, Notice, Select, TextArea, TextInput } from "../ui";
import { AuthEditor } from "./request/AuthEditor";
import { rowsOf, varsOf, VariablesEditor } from "./Environments";

function latencyText(l: Latency | null | undefined): string {
  if (l === null || l === undefined) return "";
  return typeof l === "number" ? String(l) : `${l.min}-${l.max}`;
}

function latencyOf(text: string): Latency | null | undefined {
  const t = text.trim();
  if (t === "") return null;
  if (/^\d+$/.test(t)) return Number(t);
  const m = /^(\d+)\s*-\s*(\d+)$/.exec(t);
  return m ? { min: Number(m[1]), max: Number(m[2]) } : undefined;
}

function MetaForm(props: { store: Store; meta: CollectionMeta }) {
  const { store, meta } = props;
  const [name, setName] = useState(meta.name);
  const [notes, setNotes] = useState(meta.notes ?? "");
  const [rows, setRows] = useState(() => rowsOf(meta.variables));
  const [auth, setAuth] = useState(meta.auth);
  const [latency, setLatency] = useState(latencyText(meta.mock?.latency_ms));
  const [chaos, setChaos] = useState(meta.mock?.chaos == null ? "" : String(meta.mock.chaos));
  const [upstream, setUpstream] = useState(meta.mock?.upstream ?? "");
  const [openapi, setOpenapi] = useState(meta.openapi_url ?? "");
  const [pre, setPre] = useState(meta.script?.pre_request ?? "");
  const [post, setPost] = useState(meta.script?.post_response ?? "");
  const [error, setError] = useState<string | null>(null);
  return (
    <form
      class="panel-form"
      aria-label="Collection settings"
      onSubmit={async (e) => {
        e.preventDefault();
        const l = latencyOf(latency);
        if (l === undefined) return setError("Latency must be milliseconds or a range such as 100-300");
        const chaosText = chaos.trim();
        const { variables, secrets } = varsOf(rows);
        for (const [key, value] of Object.entries(secrets)) if (!(await store.run(() => api.secretSet(key, value)))) return;
        setError(null);
        await store.saveMeta({
          name,
          notes,
          variables,
          auth,
          mock: {
            latency_ms: l,
            chaos: chaosText === "" ? null : (Number(chaosText) as number),
            upstream: upstream.trim() === "" ? null : upstream,
          },
          openapi_url: openapi.trim() === "" ? null : openapi,
          script: { pre_request: pre, post_response: post },
        });
      }}
    >
      <TextInput label="Collection name" value={name} onInput={setName} />
      <TextArea label="Collection notes" rows={3} value={notes} onInput={setNotes} />
      <VariablesEditor label="Collection variables" rows={rows} onChange={setRows} />
      <AuthEditor auth={auth} inheritText="No auth" onChange={setAuth} />
      <fieldset>
        <legend>Mock rules</legend>
        <TextInput label="Latency (ms or min-max)" value={latency} onInput={setLatency} />
        <TextInput label="Chaos (0-255)" value={chaos} onInput={setChaos} />
        <TextInput label="Upstream" value={upstream} onInput={setUpstream} />
      </fieldset>
      <TextInput label="OpenAPI address" wide value={openapi} onInput={setOpenapi} />
      <TextArea label="Collection pre-request script" value={pre} onInput={setPre} />
      <TextArea label="Collection post-response script" value={post} onInput={setPost} />
      <ErrorLine text={error} />
      <button type="submit">Save collection settings</button>
    </form>
  );
}

export function CollectionPanel(props: { store: Store }) {
  const { store } = props;
  const c = store.s.collection;
  const [format, setFormat] = useState<"markdown" | "openapi">("markdown");
  const [result, setResult] = useState<{ error: string | null; notice: string | null }>({ error: null, notice: null });
  const [busy, setBusy] = useState(false);
  if (!c) return <p class="empty">Open a collection first: pick one in the sidebar, or create or import one.</p>;
  const act = async (work: () => Promise<string>) => {
    setBusy(true);
    try {
      setResult({ error: null, notice: await work() });
    } catch (e) {
      setResult({ error: errorText(e), notice: null });
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="panel" aria-label="Collection">
      <h2>Collection</h2>
      <MetaForm key={`${c.root}:${JSON.stringify(c.meta)}`} store={store} meta={c.meta} />
      <h3>Export</h3>
      <div class="buttons">
        <button
          type="button"
          onClick={async () => {
            const dest = await store.pickSave({ title: "Export collection", defaultPath: `${c.meta.name}.json` });
            if (dest) await act(async () => `Exported to ${await api.collectionExport(c.root, dest)}`);
          }}
        >
          {busy ? "Working…" : "Export collection…"}
        </button>
        <Select<"markdown" | "openapi">
          label="Documentation format"
          value={format}
          options={[
            { value: "markdown", text: "Markdown" },
            { value: "openapi", text: "OpenAPI" },
          ]}
          onChange={setFormat}
        />
        <button
          type="button"
          onClick={async () => {
            const dest = await store.pickSave({ title: "Export documentation", defaultPath: format === "markdown" ? "api.md" : "openapi.yaml" });
            if (!dest) return;
            await act(async () => {
              const r = await api.collectionExportDocs(c.root, dest, format);
              return [`Documentation written to ${r.path}`, ...r.warnings.map((w) => `Warning: ${w}`)].join("\n");
            });
          }}
        >
          Export documentation…
        </button>
        <button
          type="button"
          onClick={() =>
            act(async () => {
              const r = await api.collectionSyncOpenapi(c.root);
              store.takeCollection(r.collection);
              return r.added.length ? `Added: ${r.added.join(", ")}` : "No new requests.";
            })
          }
        >
          Update from OpenAPI
        </button>
        <button type="button" class="danger" onClick={() => store.deleteCollection()}>
          Delete collection
        </button>
      </div>
      <ErrorLine text={result.error ?? store.s.error} />
      <Notice text={result.notice ?? store.s.notice} />
    </section>
  );
}
