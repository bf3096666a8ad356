// Settings: the program's version and updates, the collections folder, workspaces, TLS profiles,
// secrets, global and runtime variables.

import { useState } from "preact/hooks";
import { api, errorText, type TlsProfile } from "../api";
import type { Store } from "../store";
import { ErrorLine, Notice, TextInput } from "../ui";
import { rowsOf, varsOf, VariablesEditor } from "./Environments";

function Updates(props: { store: Store }) {
  const u = props.store.s.update;
  const p = u.progress;
  return (
    <section aria-label="Updates">
      <h3>Version {u.version ?? "…"}</h3>
      {u.info && (
        <div class="update">
          <p>
            Version {u.info.version} is available (you have {u.info.currentVersion}){u.info.date ? `, published ${u.info.date}` : ""}.
          </p>
          {u.info.notes && <pre class="notes">{u.info.notes}</pre>}
          <button type="button" disabled={u.installing} onClick={() => props.store.installUpdate()}>
            Install update
          </button>
        </div>
      )}
      {u.installing && (
        <div>
          {p && p.total ? (
            <progress aria-label="Update progress" max={p.total} value={p.downloaded} />
          ) : (
            <progress aria-label="Update progress" />
          )}
          {p && <span>{p.downloaded} bytes</span>}
        </div>
      )}
      <button type="button" disabled={u.checking} onClick={() => props.store.checkUpdate(false)}>
        Check for updates
      </button>
      <ErrorLine text={u.error} />
      <Notice text={u.notice} />
    </section>
  );
}

function Workspaces(props: { store: Store }) {
  const { store } = props;
  const s = store.s.settings;
  const [name, setName] = useState("");
  if (!s) return null;
  const add = (withFolder: boolean) =>
    store.once("add workspace", async () => {
      if (name.trim() === "") {
        store.fail("A name is required");
        return false;
      }
      let root: string | null = null;
      if (withFolder) {
        root = await store.pick({ title: "Workspace folder", directory: true });
        if (!root) return false;
      }
      // the new workspace becomes the active one, in place of this one's tabs
      if (!(await store.mayDropUnsaved("Some tabs have unsaved edits. Save them before switching to the new workspace?", "Switch without saving"))) return false;
      return store.run(() => api.workspaceAdd(name, root), async (settings) => {
        setName("");
        await store.takeSettings(settings);
      });
    });
  return (
    <section aria-label="Workspaces">
      <h3>Workspaces</h3>
      <p>
        Collections folder: <code aria-label="Collections folder">{s.collectionsRoot}</code>{" "}
        <button
          type="button"
          onClick={async () => {
            const root = await store.pick({ title: "Collections folder", directory: true });
            if (root) await store.run(() => api.collectionsRootSet(root), (st) => store.takeSettings(st));
          }}
        >
          Change…
        </button>
      </p>
      <ul class="list">
        {s.workspaces.map((w) => (
          <li>
            <span>{w.name}</span> <span class="muted">{w.root}</span>
            {w.root === s.activeWorkspaceRoot && <strong> (active)</strong>}
            <button
              type="button"
              aria-label={`Rename workspace ${w.name}`}
              onClick={async () => {
                const n = await store.ask("New workspace name", "Rename", "Workspace name", w.name);
                if (n === null) return;
                if (n.trim() === "") return store.fail("A name is required");
                await store.run(() => api.workspaceRename(w.root, n), (st) => store.set({ settings: st }));
              }}
            >
              Rename
            </button>
            <button
              type="button"
              aria-label={`Remove workspace ${w.name}`}
              onClick={async () => {
                if ((await store.ask(`Remove the workspace "${w.name}" from the list? Its folder stays on disk.`, "Remove")) === null) return;
                await store.run(() => api.workspaceRemove(w.root), (st) => store.takeSettings(st));
              }}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <div class="inline">
        <TextInput label="New workspace name" value={name} onInput={setName} />
        <button type="button" onClick={() => add(false)}>
          Add workspace
        </button>
        <button type="button" onClick={() => add(true)}>
          Add workspace from folder…
        </button>
      </div>
      <div class="buttons">
        <button
          type="button"
          onClick={async () => {
            const root = store.workspaceRoot;
            if (!root) return;
            const dest = await store.pickSave({ title: "Export workspace", defaultPath: "workspace.json" });
            if (dest) await store.run(() => api.workspaceExport(root, dest), (path) => store.say(`Exported to ${path}`));
          }}
        >
          Export workspace…
        </button>
        <button
          type="button"
          onClick={async () => {
            const path = await store.pick({ title: "Import workspace", filters: [{ name: "JSON", extensions: ["json"] }] });
            if (path) await store.run(() => api.workspaceImport(path), (st) => store.takeSettings(st));
          }}
        >
          Import workspace…
        </button>
      </div>
    </section>
  );
}

function PathPicker(props: { label: string; value: string; onChange: (v: string) => void; store: Store }) {
  return (
    <div class="inline">
      <TextInput label={props.label} wide value={props.value} onInput={props.onChange} />
      <button
        type="button"
        aria-label={`Choose ${props.label}`}
        onClick={async () => {
          const p = await props.store.pick({ title: props.label });
          if (p) props.onChange(p);
        }}
      >
        Choose…
      </button>
    </div>
  );
}

function TlsProfiles(props: { store: Store }) {
  const { store } = props;
  const profiles = store.s.settings?.tlsProfiles ?? [];
  const [p, setP] = useState<TlsProfile>({ domain: "", certificatePath: "", privateKeyPath: "", rootCaPath: null });
  return (
    <section aria-label="TLS profiles">
      <h3>TLS profiles</h3>
      <ul class="list">
        {profiles.map((x) => (
          <li>
            <span>{x.domain}</span> <span class="muted">{x.certificatePath}</span>
            <button type="button" aria-label={`Edit TLS profile ${x.domain}`} onClick={() => setP({ ...x })}>
              Edit
            </button>
            <button
              type="button"
              aria-label={`Delete TLS profile ${x.domain}`}
              onClick={() => store.run(() => api.tlsProfileDelete(x.domain), (st) => store.set({ settings: st }))}
            >
              Delete
            </button>
          </li>
        ))}
      </ul>
      <form
        class="panel-form"
        aria-label="TLS profile"
        onSubmit={(e) => {
          e.preventDefault();
          void store.run(() => api.tlsProfileSave(p), (st) => {
            store.set({ settings: st });
            store.say("TLS profile saved.");
          });
        }}
      >
        <TextInput label="Domain" value={p.domain} placeholder="api.example.com or *.example.com" onInput={(v) => setP({ ...p, domain: v })} />
        <PathPicker store={store} label="Certificate file" value={p.certificatePath} onChange={(v) => setP({ ...p, certificatePath: v })} />
        <PathPicker store={store} label="Private key file" value={p.privateKeyPath} onChange={(v) => setP({ ...p, privateKeyPath: v })} />
        <PathPicker
          store={store}
          label="Root certificate file"
          value={p.rootCaPath ?? ""}
          onChange={(v) => setP({ ...p, rootCaPath: v === "" ? null : v })}
        />
        <button type="submit">Save TLS profile</button>
      </form>
    </section>
  );
}

function Secrets(props: { store: Store }) {
  const [key, setKey] = useState("");
  const [value, setValue] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  return (
    <form
      class="panel-form"
      aria-label="Secrets"
      onSubmit={async (e) => {
        e.preventDefault();
        try {
          await api.secretSet(key, value);
          setValue("");
          setError(null);
          setNotice("Secret stored.");
        } catch (err) {
          setError(errorText(err));
          setNotice(null);
        }
      }}
    >
      <h3>Secrets</h3>
      <TextInput label="Secret key" value={key} onInput={setKey} />
      <TextInput label="Secret value" type="password" value={value} onInput={setValue} />
      <button type="submit">Store secret</button>
      <ErrorLine text={error} />
      <Notice text={notice} />
    </form>
  );
  void props;
}

function Variables(props: { store: Store }) {
  const { store } = props;
  const [rows, setRows] = useState(() => rowsOf(store.s.globals));
  const runtime = Object.entries(store.s.runtime);
  return (
    <section aria-label="Variables">
      <h3>Global variables</h3>
      <VariablesEditor label="Globals" rows={rows} onChange={setRows} />
      <button
        type="button"
        onClick={async () => {
          const { variables, secrets } = varsOf(rows);
          for (const [k, v] of Object.entries(secrets)) if (!(await store.run(() => api.secretSet(k, v)))) return;
          store.setGlobals(variables);
          store.say("Globals saved.");
        }}
      >
        Save globals
      </button>
      <h3>Runtime variables</h3>
      <ul class="list" aria-label="Runtime variables">
        {runtime.map(([k, v]) => (
          <li>
            <code>{k}</code> = <code>{v}</code>
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => store.set({ runtime: {} })}>
        Clear runtime variables
      </button>
    </section>
  );
}

export function Settings(props: { store: Store }) {
  const { store } = props;
  return (
    <section class="panel" aria-label="Settings">
      <h2>Settings</h2>
      <ErrorLine text={store.s.error} />
      <Notice text={store.s.notice} />
      <Updates store={store} />
      <Workspaces store={store} />
      <TlsProfiles store={store} />
      <Secrets store={store} />
      <Variables store={store} />
    </section>
  );
}
