// Remote sync of the active workspace: its settings, the review with decisions and diffs, the
// apply; and a new workspace cloned from a remote.

import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { api, errorText, type AutoMode, type ConflictKind, type SyncConfigDto } from "../api";
import type { Store } from "../store";
import { Check, ErrorLine, Notice, Select, TextInput } from "../ui";
import { diffLineKind, groupByFolder, localTime, skippedLines } from "../logic";

/** A conflict's kind as the review says it. */
const CONFLICT_WORDS: Record<ConflictKind, string> = {
  bothChanged: "changed on both sides",
  localChangedRemoteDeleted: "changed here, deleted on the remote",
  localDeletedRemoteChanged: "deleted here, changed on the remote",
};

/** A list of the review's files under their collection's folder, one heading a folder. */
function Grouped<T extends { path: string }>(props: { items: T[]; children: (item: T) => ComponentChildren }) {
  return (
    <ul class="review-groups">
      {groupByFolder(props.items).map(([folder, items]) => (
        <li>
          <span class="review-folder">{folder === "" ? "(workspace)" : `${folder}/`}</span>
          <ul>{items.map((item) => props.children(item))}</ul>
        </li>
      ))}
    </ul>
  );
}

type Provider = "none" | "git" | "s3";

function RemoteFields(props: {
  provider: Provider;
  f: Record<string, string>;
  set: (k: string, v: string) => void;
  pathStyle: boolean;
  setPathStyle: (v: boolean) => void;
}) {
  const { f, set } = props;
  if (props.provider === "git")
    return (
      <TextInput
        label="Remote URL"
        wide
        value={f.remoteUrl}
        placeholder="Empty: the folder's git remote stays as it is"
        onInput={(v) => set("remoteUrl", v)}
      />
    );
  if (props.provider !== "s3") return null;
  return (
    <>
      <TextInput label="Endpoint" value={f.endpoint} onInput={(v) => set("endpoint", v)} />
      <TextInput label="Region" value={f.region} onInput={(v) => set("region", v)} />
      <TextInput label="Bucket" value={f.bucket} onInput={(v) => set("bucket", v)} />
      <TextInput label="Prefix" value={f.prefix} onInput={(v) => set("prefix", v)} />
      <TextInput label="Access key id" value={f.accessKeyId} onInput={(v) => set("accessKeyId", v)} />
      <TextInput label="Secret access key" type="password" value={f.secret} onInput={(v) => set("secret", v)} />
      <Check label="Path-style requests" checked={props.pathStyle} onChange={props.setPathStyle} />
    </>
  );
}

function configOf(provider: Provider, auto: AutoMode, f: Record<string, string>, pathStyle: boolean): SyncConfigDto | null {
  if (provider === "git") return { auto, kind: "git" };
  if (provider === "s3")
    return {
      auto,
      kind: "s3",
      endpoint: f.endpoint,
      region: f.region,
      bucket: f.bucket,
      prefix: f.prefix,
      accessKeyId: f.accessKeyId,
      pathStyle,
    };
  return null;
}

/**
 * The git remote address saved for a workspace, as this page saved it: no command answers it, and
 * the form shows it again after a save rather than an empty field.
 */
const remoteUrlKey = (root: string) => `kelvanore.remoteUrl:${root}`;
function savedRemoteUrl(root: string | null): string {
  try {
    return (root && localStorage.getItem(remoteUrlKey(root))) || "";
  } catch {
    return "";
  }
}
export function keepRemoteUrl(root: string, url: string | null) {
  try {
    if (url === null) localStorage.removeItem(remoteUrlKey(root));
    else localStorage.setItem(remoteUrlKey(root), url.trim());
  } catch {
    // storage refused: the field shows empty next time, which leaves the remote as it is
  }
}

function useRemoteForm(initial?: SyncConfigDto | null, root: string | null = null) {
  const [provider, setProvider] = useState<Provider>(initial ? initial.kind : "none");
  const [auto, setAuto] = useState<AutoMode>(initial?.auto ?? "off");
  const s3 = initial && initial.kind === "s3" ? initial : null;
  const savedUrl = initial?.kind === "git" ? savedRemoteUrl(root) : "";
  const [f, setF] = useState<Record<string, string>>({
    remoteUrl: savedUrl,
    endpoint: s3?.endpoint ?? "",
    region: s3?.region ?? "auto",
    bucket: s3?.bucket ?? "",
    prefix: s3?.prefix ?? "",
    accessKeyId: s3?.accessKeyId ?? "",
    secret: "",
  });
  const [pathStyle, setPathStyle] = useState(s3?.pathStyle ?? false);
  return {
    provider,
    setProvider,
    auto,
    setAuto,
    f,
    set: (k: string, v: string) => setF({ ...f, [k]: v }),
    pathStyle,
    setPathStyle,
    config: () => configOf(provider, auto, f, pathStyle),
    secret: () => (provider === "s3" && f.secret !== "" ? f.secret : null),
    // the saved address shown again is not sent again: the folder's remote is already set to it
    remoteUrl: () => (provider === "git" && f.remoteUrl.trim() !== "" && f.remoteUrl.trim() !== savedUrl ? f.remoteUrl : null),
  };
}

function ProviderFields(props: { form: ReturnType<typeof useRemoteForm>; allowNone: boolean }) {
  const r = props.form;
  const providers: { value: Provider; text: string }[] = [
    ...(props.allowNone ? [{ value: "none" as Provider, text: "No remote sync" }] : []),
    { value: "git", text: "Git" },
    { value: "s3", text: "S3 bucket" },
  ];
  return (
    <>
      <Select<Provider> label="Provider" value={r.provider} options={providers} onChange={r.setProvider} />
      {r.provider !== "none" && (
        <Select<AutoMode>
          label="Automatic sync"
          value={r.auto}
          options={[
            { value: "off", text: "Off" },
            { value: "check", text: "Check for changes" },
            { value: "pull", text: "Pull changes" },
          ]}
          onChange={r.setAuto}
        />
      )}
      <RemoteFields provider={r.provider} f={r.f} set={r.set} pathStyle={r.pathStyle} setPathStyle={r.setPathStyle} />
    </>
  );
}

function SyncSettings(props: { store: Store; root: string; initial: SyncConfigDto | null | undefined }) {
  const { store, root } = props;
  const form = useRemoteForm(props.initial, root);
  // The outcome lives in the store: a saved configuration renews this form.
  const say = (notice: string | null, error: string | null) => store.setSync({ notice, error });
  return (
    <form
      class="panel-form"
      aria-label="Sync settings"
      onSubmit={async (e) => {
        e.preventDefault();
        try {
          const config = form.config();
          const settings = await api.syncConfigure(root, config, form.secret(), form.remoteUrl());
          if (config?.kind !== "git") keepRemoteUrl(root, null);
          else if (form.remoteUrl() !== null) keepRemoteUrl(root, form.remoteUrl());
          store.set({ settings });
          say(config ? "Remote sync configured." : "Remote sync disabled.", null);
          store.refreshSyncStatus();
        } catch (err) {
          say(null, errorText(err));
        }
      }}
    >
      <ProviderFields form={form} allowNone />
      <div class="buttons">
        {form.provider !== "none" && (
          <button
            type="button"
            onClick={async () => {
              const config = form.config();
              if (!config) return;
              try {
                await api.syncTest(root, config, form.secret(), form.remoteUrl());
                say("Connection OK", null);
              } catch (err) {
                say(null, errorText(err));
              }
            }}
          >
            Test connection
          </button>
        )}
        <button type="submit">Save sync settings</button>
      </div>
    </form>
  );
}

function FromRemote(props: { store: Store }) {
  const { store } = props;
  const form = useRemoteForm({ auto: "off", kind: "git" });
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);
  return (
    <form
      class="panel-form"
      aria-label="Workspace from remote"
      onSubmit={async (e) => {
        e.preventDefault();
        const config = form.config();
        if (!config) return;
        if (name.trim() === "") return setError("A name is required");
        await store.once("workspace from remote", async () => {
          // the new workspace becomes the active one, in place of this one's tabs
          if (!(await store.mayDropUnsaved("Some tabs have unsaved edits. Save them before switching to the new workspace?", "Switch without saving"))) return false;
          try {
            const settings = await api.workspaceFromRemote(name, config, form.secret(), form.remoteUrl());
            if (config.kind === "git") keepRemoteUrl(settings.activeWorkspaceRoot, form.remoteUrl());
            setError(null);
            await store.takeSettings(settings);
            store.setSync({ notice: "Workspace created. Review the sync to pull its files." });
          } catch (err) {
            setError(errorText(err));
          }
          return true;
        });
      }}
    >
      <h3>New workspace from a remote</h3>
      <TextInput label="Workspace name" value={name} onInput={setName} />
      <ProviderFields form={form} allowNone={false} />
      <button type="submit">Create workspace from remote</button>
      <ErrorLine text={error} />
    </form>
  );
}

export function Sync(props: { store: Store }) {
  const { store } = props;
  const s = store.s;
  const sy = s.sync;
  const ws = store.workspace;
  if (!ws) return <p class="empty">No workspace.</p>;
  const p = sy.preview;
  const skipped = p ? skippedLines(p) : [];
  const diffButton = (path: string) => (
    <>
      <button type="button" aria-label={`Diff ${path}`} onClick={() => store.diff(path)}>
        Diff
      </button>
      {sy.diffs[path] !== undefined && (
        <pre class="diff" aria-label={`Diff of ${path}`}>
          {sy.diffs[path].split("\n").map((line) => (
            <span class={`diff-${diffLineKind(line)}`}>{line}</span>
          ))}
        </pre>
      )}
    </>
  );
  return (
    <section class="panel" aria-label="Sync">
      <h2>Sync of {ws.name}</h2>
      {sy.status && (
        <p aria-label="Sync status">
          {sy.status.pendingLocal} local change(s) to push · {sy.status.incoming} incoming · {sy.status.conflicts} conflict(s)
          {sy.status.lastSync ? ` · last sync ${localTime(sy.status.lastSync)}` : ""}
          {sy.status.lastCheck ? ` · last check ${localTime(sy.status.lastCheck)}` : ""}
          {sy.status.error ? ` · ${sy.status.error}` : ""}
        </p>
      )}
      <SyncSettings key={ws.root + JSON.stringify(ws.sync ?? null)} store={store} root={ws.root} initial={ws.sync} />
      {ws.sync && (
        <div class="buttons">
          <button type="button" disabled={sy.busy} onClick={() => store.review()}>
            Review sync
          </button>
        </div>
      )}
      {!p && <ErrorLine text={sy.error} />}
      {!p && <Notice text={sy.notice} />}
      {p && (
        <div class="review" aria-label="Sync review">
          <h3>Incoming ({p.incoming.length})</h3>
          <Grouped items={p.incoming}>
            {(c) => (
              <li>
                {c.kind} {c.path} {c.by ? `by ${c.by}` : ""} {c.at ? `at ${localTime(c.at)}` : ""} {diffButton(c.path)}
              </li>
            )}
          </Grouped>
          <h3>Outgoing ({p.outgoing.length})</h3>
          {p.outgoing.some((c) => !c.committed) && (
            <div class="buttons">
              <button type="button" onClick={() => store.setSync({ exclude: [] })}>
                Select all
              </button>
              <button type="button" onClick={() => store.setSync({ exclude: p.outgoing.filter((c) => !c.committed).map((c) => c.path) })}>
                Select none
              </button>
            </div>
          )}
          <Grouped items={p.outgoing}>
            {(c) => (
              <li>
                <Check
                  label={`Send ${c.path} (${c.kind})`}
                  checked={!sy.exclude.includes(c.path)}
                  disabled={c.committed}
                  onChange={(v) =>
                    store.setSync({ exclude: v ? sy.exclude.filter((x) => x !== c.path) : [...sy.exclude, c.path] })
                  }
                />
                {diffButton(c.path)}
              </li>
            )}
          </Grouped>
          <h3>Conflicts ({p.conflicts.length})</h3>
          <Grouped items={p.conflicts}>
            {(c) => (
              <li>
                {c.path} ({CONFLICT_WORDS[c.kind] ?? c.kind})
                <select
                  aria-label={`Decision for ${c.path}`}
                  value={sy.decisions[c.path] ?? ""}
                  onChange={(e) =>
                    store.setSync({
                      decisions: { ...sy.decisions, [c.path]: (e.currentTarget as HTMLSelectElement).value as "keepMine" | "keepTheirs" },
                    })
                  }
                >
                  <option value="" disabled>
                    Choose…
                  </option>
                  <option value="keepMine">Keep mine</option>
                  <option value="keepTheirs">Take theirs</option>
                </select>
                {diffButton(c.path)}
              </li>
            )}
          </Grouped>
          {skipped.length > 0 && (
            <details aria-label="Left out of sync">
              <summary>Left out of sync ({skipped.length})</summary>
              <ul>
                {skipped.map((line) => (
                  <li>{line}</li>
                ))}
              </ul>
            </details>
          )}
          <div class="buttons">
            <button type="button" disabled={sy.busy} onClick={() => store.apply(true)}>
              Apply sync
            </button>
            <button type="button" disabled={sy.busy} onClick={() => store.apply(false)}>
              Pull only
            </button>
          </div>
          <ErrorLine text={sy.error} />
          <Notice text={sy.notice} />
        </div>
      )}
      <FromRemote store={store} />
    </section>
  );
}
