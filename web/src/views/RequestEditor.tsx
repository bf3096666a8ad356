// The request tabs: the editor of the active tab and the response of its last send.

import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { BODY_MODES, METHODS, type Auth, type FormDataPart, type Request, type SendResponseDto } from "../api";
import { bodyView, firstBodyView, formatSize, HIGHLIGHT_LIMIT, jsonTokens, statusClass, statusText, textLines, VIRTUAL_LIMIT, type BodyKind, type BodyView } from "../logic";
import type { Store, Tab } from "../store";
import { CodeEditor } from "../code";
import { joinUrl, splitUrl, type QueryRow } from "../query";
import { Check, ErrorLine, MapEditor, Notice, Select, SplitPane, TextArea, TextInput } from "../ui";

type Section = "params" | "headers" | "auth" | "body" | "scripts" | "captures" | "examples" | "notes" | "mock";
const SECTIONS: { id: Section; text: string }[] = [
  { id: "params", text: "Params" },
  { id: "headers", text: "Headers" },
  { id: "auth", text: "Auth" },
  { id: "body", text: "Body" },
  { id: "scripts", text: "Scripts" },
  { id: "captures", text: "Captures" },
  { id: "examples", text: "Examples" },
  { id: "notes", text: "Notes" },
  { id: "mock", text: "Mocking" },
];

type AuthKind = "inherit" | "basic" | "bearer" | "apikey";

function freshAuth(kind: AuthKind): Auth | null {
  switch (kind) {
    case "inherit":
      return null;
    case "basic":
      return { type: "basic", username: "", password: "" };
    case "bearer":
      return { type: "bearer", token: "" };
    case "apikey":
      return { type: "apikey", key: "", value: "", in: "header" };
  }
}

export function AuthEditor(props: { auth: Auth | null; onChange: (a: Auth | null) => void; inheritText: string }) {
  const a = props.auth;
  return (
    <div class="auth">
      <Select<AuthKind>
        label="Auth type"
        value={a ? a.type : "inherit"}
        options={[
          { value: "inherit", text: props.inheritText },
          { value: "basic", text: "Basic" },
          { value: "bearer", text: "Bearer token" },
          { value: "apikey", text: "API key" },
        ]}
        onChange={(k) => props.onChange(freshAuth(k))}
      />
      {a?.type === "basic" && (
        <>
          <TextInput label="Username" value={a.username} onInput={(v) => props.onChange({ ...a, username: v })} />
          <TextInput label="Password" type="password" value={a.password} onInput={(v) => props.onChange({ ...a, password: v })} />
        </>
      )}
      {a?.type === "bearer" && <TextInput label="Token" wide value={a.token} onInput={(v) => props.onChange({ ...a, token: v })} />}
      {a?.type === "apikey" && (
        <>
          <TextInput label="Key" value={a.key} onInput={(v) => props.onChange({ ...a, key: v })} />
          <TextInput label="Value" value={a.value} onInput={(v) => props.onChange({ ...a, value: v })} />
          <Select<"header" | "query"> label="Add to" value={a.in} options={["header", "query"]} onChange={(v) => props.onChange({ ...a, in: v })} />
        </>
      )}
    </div>
  );
}

function FormParts(props: { store: Store; parts: FormDataPart[]; onChange: (p: FormDataPart[]) => void }) {
  const { parts, onChange } = props;
  const put = (i: number, patch: Partial<FormDataPart>) => onChange(parts.map((p, j) => (j === i ? { ...p, ...patch } : p)));
  return (
    <fieldset class="map">
      <legend>Form data</legend>
      {parts.map((p, i) => (
        <div class="row">
          <input aria-label={`Part name ${i + 1}`} placeholder="Name" value={p.name} onInput={(e) => put(i, { name: (e.currentTarget as HTMLInputElement).value })} />
          <select
            aria-label={`Part kind ${i + 1}`}
            value={p.kind ?? "text"}
            onChange={(e) => put(i, { kind: (e.currentTarget as HTMLSelectElement).value as "text" | "file" })}
          >
            <option value="text">text</option>
            <option value="file">file</option>
          </select>
          <input
            aria-label={`Part value ${i + 1}`}
            placeholder={p.kind === "file" ? "File path" : "Value"}
            value={p.value}
            onInput={(e) => put(i, { value: (e.currentTarget as HTMLInputElement).value })}
          />
          {p.kind === "file" && (
            <button
              type="button"
              aria-label={`Choose file for part ${i + 1}`}
              onClick={async () => {
                const path = await props.store.pick({ title: "File for the form part" });
                if (path) put(i, { value: path });
              }}
            >
              Choose…
            </button>
          )}
          <input
            aria-label={`Part content type ${i + 1}`}
            placeholder="Content type"
            value={p.content_type ?? ""}
            onInput={(e) => {
              const v = (e.currentTarget as HTMLInputElement).value;
              put(i, { content_type: v === "" ? null : v });
            }}
          />
          <button type="button" aria-label={`Remove part ${i + 1}`} onClick={() => onChange(parts.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" onClick={() => onChange([...parts, { name: "", value: "" }])}>
        Add form part
      </button>
    </fieldset>
  );
}

const NO_PARAMS: Record<string, string> = {};

/**
 * The Params table: the rows of the URL's query, then the request's own parameters (sent after
 * the query). An edit of the table writes every row into the URL's query and empties the
 * parameters, so that the URL field shows what is sent; an edit of the URL shows in the table.
 */
function ParamsEditor(props: { url: string; params: Record<string, string>; onChange: (url: string, params: Record<string, string>) => void }) {
  const { url, params } = props;
  const derived = (): QueryRow[] => [...splitUrl(url).rows, ...Object.entries(params)];
  const [rows, setRows] = useState<QueryRow[]>(derived);
  const [seen, setSeen] = useState({ url, params });
  if (seen.url !== url || seen.params !== params) {
    setSeen({ url, params });
    setRows(derived());
  }
  const push = (next: QueryRow[]) => {
    const u = splitUrl(url);
    const written = joinUrl(u.base, next, u.hash);
    setRows(next);
    setSeen({ url: written, params: NO_PARAMS });
    props.onChange(written, NO_PARAMS);
  };
  const [bulk, setBulk] = useState<string | null>(null);
  const legend = (
    <legend>
      Params{" "}
      <button
        type="button"
        class="link"
        aria-pressed={bulk !== null}
        onClick={() => setBulk(bulk === null ? rows.filter(([k]) => k !== "").map(([k, v]) => `${k}: ${v}`).join("\n") : null)}
      >
        {bulk === null ? "Bulk edit" : "Table"}
      </button>
    </legend>
  );
  if (bulk !== null) {
    return (
      <fieldset class="map">
        {legend}
        <textarea
          aria-label="Params as text"
          class="code"
          rows={Math.max(4, bulk.split("\n").length + 1)}
          spellcheck={false}
          placeholder="One name: value a line"
          value={bulk}
          onInput={(e) => {
            const text = (e.currentTarget as HTMLTextAreaElement).value;
            setBulk(text);
            // one row a line, in the lines' order; a line without ":" is a name without a value
            const next: QueryRow[] = [];
            for (const raw of text.split("\n")) {
              const line = raw.trim();
              const cut = line.indexOf(":");
              const name = (cut < 0 ? line : line.slice(0, cut)).trim();
              if (name !== "") next.push([name, cut < 0 ? "" : line.slice(cut + 1).trim()]);
            }
            push(next);
          }}
        />
      </fieldset>
    );
  }
  return (
    <fieldset class="map">
      {legend}
      {rows.length === 0 && <p class="empty">No params yet. A query typed into the URL shows here.</p>}
      {rows.map(([k, v], i) => (
        <div class="row">
          <input
            aria-label={`Params Name ${i + 1}`}
            value={k}
            placeholder="Name"
            onInput={(e) => push(rows.map((r, j) => (j === i ? [(e.currentTarget as HTMLInputElement).value, r[1]] : r)))}
          />
          <input
            aria-label={`Params Value ${i + 1}`}
            value={v}
            placeholder="Value"
            onInput={(e) => push(rows.map((r, j) => (j === i ? [r[0], (e.currentTarget as HTMLInputElement).value] : r)))}
          />
          <button type="button" aria-label={`Remove Params row ${i + 1}`} onClick={() => push(rows.filter((_, j) => j !== i))}>
            ×
          </button>
        </div>
      ))}
      <button type="button" onClick={() => push([...rows, ["", ""]])}>
        Add params row
      </button>
    </fieldset>
  );
}

/** Pretty JSON as coloured tokens; text nodes only, so nothing a server sends can run. */
function JsonText(props: { text: string }) {
  const tokens = useMemo(() => (props.text.length <= HIGHLIGHT_LIMIT ? jsonTokens(props.text) : null), [props.text]);
  if (!tokens) return <>{props.text}</>;
  return <>{tokens.map((t) => (t.t === "space" || t.t === "punct" ? t.v : <span class={`tok-${t.t}`}>{t.v}</span>))}</>;
}

const LINE_PX = 18; // the line height of .big-text
const VIEW_PX = 480;
const MIN_THUMB_PX = 24;

function JsonLine(props: { line: string }) {
  return (
    <>
      {jsonTokens(props.line).map((t) => (t.t === "space" || t.t === "punct" ? t.v : <span class={`tok-${t.t}`}>{t.v}</span>))}
      {"\n"}
    </>
  );
}

/**
 * A large body: only the lines in sight are in the page, so that a body of megabytes shows at once
 * and scrolls without laying the whole text out. The text is not split: only the offsets of its
 * lines are noted, and the lines in sight are cut out and highlighted.
 *
 * The view scrolls itself (wheel, keys, its own scrollbar) instead of being a scrolled box over a
 * spacer as tall as the text: a new scrolled box costs the window a composited layer, and under a
 * software renderer the frames that bring one in took 100-200 ms each. Lines wider than the view
 * still scroll sideways in a box of their own.
 */
function BigText(props: { text: string; json: boolean }) {
  const lines = useMemo(() => textLines(props.text), [props.text]);
  const [wanted, setTop] = useState(0);
  const maxTop = Math.max(0, lines.count * LINE_PX - VIEW_PX + LINE_PX);
  const top = Math.min(Math.max(0, wanted), maxTop);
  const clamp = (y: number) => Math.min(Math.max(0, y), maxTop);
  const scrollTo = (y: number) => setTop(clamp(y));
  // from the place the last step left, which may not have been rendered yet (wheel events come
  // faster than frames)
  const scrollBy = (dy: number) => setTop((y) => clamp(clamp(y) + dy));
  const first = Math.floor(top / LINE_PX);
  const last = Math.min(lines.count, first + Math.ceil(VIEW_PX / LINE_PX) + 1);
  const shown: string[] = [];
  for (let i = first; i < last; i++) shown.push(lines.line(i));
  const thumb = Math.min(VIEW_PX, Math.max(MIN_THUMB_PX, (VIEW_PX * VIEW_PX) / (maxTop + VIEW_PX)));
  const thumbTop = maxTop === 0 ? 0 : (top / maxTop) * (VIEW_PX - thumb);
  const drag = (e: PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const bar = e.currentTarget as HTMLElement;
    bar.setPointerCapture(e.pointerId);
    const fromY = e.clientY;
    const fromTop = top;
    const perPx = maxTop / Math.max(1, VIEW_PX - thumb);
    const move = (m: PointerEvent) => scrollTo(fromTop + (m.clientY - fromY) * perPx);
    const end = () => {
      bar.removeEventListener("pointermove", move);
      bar.removeEventListener("pointerup", end);
      bar.removeEventListener("pointercancel", end);
    };
    bar.addEventListener("pointermove", move);
    bar.addEventListener("pointerup", end);
    bar.addEventListener("pointercancel", end);
  };
  const page = VIEW_PX - 2 * LINE_PX;
  const keys: Record<string, number> = {
    ArrowDown: LINE_PX,
    ArrowUp: -LINE_PX,
    PageDown: page,
    PageUp: -page,
    " ": page,
    End: Infinity,
    Home: -Infinity,
  };
  return (
    <div
      class="big-text"
      aria-label="Response body"
      tabIndex={0}
      style={{ height: `${VIEW_PX}px` }}
      onWheel={(e) => {
        // sideways turns are the line box's own
        if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
        e.preventDefault();
        const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? page : 1;
        scrollBy(e.deltaY * unit);
      }}
      onKeyDown={(e) => {
        const by = keys[e.key];
        if (by === undefined || e.ctrlKey || e.altKey || e.metaKey) return;
        e.preventDefault();
        scrollBy(e.key === " " && e.shiftKey ? -by : by);
      }}
    >
      <div class="big-text-lines">
        <pre class="code" style={{ top: `${first * LINE_PX - top}px` }}>
          {props.json ? shown.map((l) => <JsonLine line={l} />) : shown.join("\n")}
        </pre>
      </div>
      {maxTop > 0 && (
        <div
          class="big-text-bar"
          aria-hidden="true"
          onPointerDown={(e) => {
            // a press on the track pages toward it
            const y = e.clientY - (e.currentTarget as HTMLElement).getBoundingClientRect().top;
            scrollBy(y < thumbTop ? -page : page);
          }}
        >
          <div class="big-text-thumb" style={{ top: `${thumbTop}px`, height: `${thumb}px` }} onPointerDown={drag} />
        </div>
      )}
    </div>
  );
}

async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    const done = document.execCommand("copy");
    area.remove();
    return done;
  }
}

/** Counts the responses shown; the large-body view of each new one starts afresh. */
let responsesShown = 0;

function ResponseBody(props: { r: SendResponseDto }) {
  const { r } = props;
  const first = useMemo(() => firstBodyView(r.headers, r.body, r.bodySize), [r]);
  // A large JSON body shows the head of its pretty form first; the whole is parsed and printed
  // once that head is on the window (two frames on), and replaces it, or the raw text and its note
  // if the body is not JSON after all.
  const [whole, setWhole] = useState<{ r: SendResponseDto; view: BodyView } | null>(null);
  useEffect(() => {
    if (first.kind !== "json-head") return;
    let live = true;
    requestAnimationFrame(() =>
      requestAnimationFrame(() =>
        setTimeout(() => {
          if (live) setWhole({ r, view: bodyView(r.headers, r.body, r.bodySize) });
        }),
      ),
    );
    return () => {
      live = false;
    };
  }, [first]);
  const pending = first.kind === "json-head" && whole?.r !== r;
  // a new response opens at its top; the whole of a large one keeps the place its head was read at
  const serial = useMemo(() => ++responsesShown, [r]);
  const view: BodyView = first.kind !== "json-head" ? first : pending ? { kind: "json", text: first.head } : whole!.view;
  // the body of a new response is in the page, and later the whole of a large one (bench/page_open
  // reads the marks)
  useLayoutEffect(() => void performance.mark("response-body-rendered"), [r]);
  useLayoutEffect(() => void (whole && performance.mark("response-body-complete")), [whole]);
  const [raw, setRaw] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  if (view.kind === "binary") {
    return (
      <div class="body-view" aria-label="Response body">
        <p class="note">
          Binary body, {formatSize(view.size)}
          {view.type ? `, ${view.type}` : ""}. It is not shown: the page receives bodies as text.
        </p>
      </div>
    );
  }
  const text = view.kind === "json" && !raw ? view.text : view.kind === "json" ? r.body : view.text;
  return (
    <div class="body-view">
      <div class="body-tools">
        {view.kind === "json" && (
          <div class="segmented" role="group" aria-label="Body format">
            <button type="button" aria-pressed={!raw} onClick={() => setRaw(false)}>
              Pretty
            </button>
            <button type="button" aria-pressed={raw} onClick={() => setRaw(true)}>
              Raw
            </button>
          </div>
        )}
        <button
          type="button"
          onClick={async () => setCopied((await copyText(r.body)) ? "Copied." : "Could not copy.")}
        >
          Copy body
        </button>
        {copied && <span class="muted" role="status">{copied}</span>}
      </div>
      {view.kind === "text" && view.note && <p class="note">{view.note}</p>}
      {r.body === "" ? (
        <p class="empty">The response has no body.</p>
      ) : text.length > VIRTUAL_LIMIT || pending ? (
        <BigText key={`${raw ? "raw" : "pretty"}:${serial}`} text={text} json={view.kind === "json" && !raw} />
      ) : (
        <pre class="code body" aria-label="Response body">
          {view.kind === "json" && !raw ? <JsonText text={text} /> : text}
        </pre>
      )}
    </div>
  );
}

type ResponsePart = "body" | "headers" | "tests" | "log" | "captures";
/** The response part last chosen in each tab (by tab id); a tab opens its responses on Body until one is chosen. */
const partOfTab = new Map<number, ResponsePart>();

function Response(props: { tab: Tab }) {
  const r = props.tab.response;
  const [, redraw] = useState(0);
  const part = partOfTab.get(props.tab.id) ?? "body";
  const setPart = (p: ResponsePart) => {
    partOfTab.set(props.tab.id, p);
    redraw((n) => n + 1);
  };
  if (!r)
    return (
      <section class="response empty-state" aria-label="Response">
        {props.tab.sendId ? <p class="busy">Sending…</p> : <p class="empty">No response yet. Press Send or Ctrl+Enter.</p>}
      </section>
    );
  const failed = r.script.tests.filter((t) => !t.passed).length;
  return (
    <section class="response" aria-label="Response">
      <div class="status-line">
        <span class={`status ${statusClass(r.status)}`} aria-label="Status">
          {statusText(r.status)}
        </span>
        <span aria-label="Time" class="muted">{r.durationMs} ms</span>
        <span aria-label="Size" class="muted">{formatSize(r.bodySize)}</span>
        {props.tab.sendId && <span class="busy">Sending…</span>}
      </div>
      {r.error && (
        <p class="banner error" role="alert" aria-label="Send error">
          {r.errorCode ? `${r.errorCode}: ` : ""}
          {r.error}
        </p>
      )}
      <div class="subtabs" role="tablist" aria-label="Response parts">
        {(["body", "headers", "tests", "log", "captures"] as const).map((p) => (
          <button type="button" role="tab" aria-selected={part === p} onClick={() => setPart(p)}>
            {p === "tests"
              ? `Tests (${r.script.tests.length - failed}/${r.script.tests.length})`
              : p === "headers"
                ? `Headers (${r.headers.length})`
                : p[0].toUpperCase() + p.slice(1)}
          </button>
        ))}
      </div>
      <div class="response-part">
        {part === "body" && <ResponseBody r={r} />}
        {part === "headers" && (
          <table class="kv" aria-label="Response headers">
            <tbody>
              {r.headers.map(([k, v]) => (
                <tr>
                  <th>{k}</th>
                  <td>{v}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {part === "tests" &&
          (r.script.tests.length === 0 ? (
            <p class="empty">No tests ran. A post-response script adds them with {"pm.test(\"name\", () => …)"}.</p>
          ) : (
            <ul class="tests" aria-label="Tests">
              {r.script.tests.map((t) => (
                <li class={t.passed ? "pass" : "fail"}>
                  <span class="mark">{t.passed ? "✔ pass" : "✘ fail"}</span> {t.name}
                  {t.error ? `: ${t.error}` : ""}
                </li>
              ))}
            </ul>
          ))}
        {part === "log" &&
          (r.script.log.length === 0 ? (
            <p class="empty">The scripts logged nothing.</p>
          ) : (
            <pre class="code log" aria-label="Script log">
              {r.script.log.map((l) => `[${l.level}] ${l.text}`).join("\n")}
            </pre>
          ))}
        {part === "captures" &&
          (r.captured.length === 0 ? (
            <p class="empty">Nothing was captured. The request's Captures part names values to keep.</p>
          ) : (
            <table class="kv" aria-label="Captured values">
              <tbody>
                {r.captured.map((c) => (
                  <tr>
                    <th>{c.name}</th>
                    <td>{c.value ?? "(no value)"}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ))}
      </div>
    </section>
  );
}

export function RequestEditor(props: { store: Store }) {
  const { store } = props;
  const s = store.s;
  const [section, setSection] = useState<Section>("params");
  const tab = store.active;
  const edit = (patch: Partial<Request>) => tab && store.editRequest(tab.id, patch);
  // The active tab is scrolled into the strip's view when the strip overflows.
  const strip = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = strip.current;
    const active = box?.querySelector<HTMLElement>(".tab.active");
    if (!box || !active) return;
    const at = active.getBoundingClientRect();
    const left = at.left - box.getBoundingClientRect().left + box.scrollLeft;
    const right = left + at.width;
    if (left < box.scrollLeft) box.scrollLeft = left;
    else if (right > box.scrollLeft + box.clientWidth) box.scrollLeft = right - box.clientWidth;
  }, [s.activeTab, s.tabs.length]);
  return (
    <div class="editor">
      <div class="tabs" role="tablist" aria-label="Open requests" ref={strip}>
        {s.tabs.map((t) => (
          <span class={t.id === s.activeTab ? "tab active" : "tab"}>
            <button type="button" role="tab" aria-selected={t.id === s.activeTab} onClick={() => store.set({ activeTab: t.id })}>
              {t.dirty ? "● " : ""}
              {t.request.name}
            </button>
            <button type="button" aria-label={`Close tab ${t.request.name}`} onClick={() => store.closeTab(t.id)}>
              ×
            </button>
          </span>
        ))}
      </div>
      {!tab && <p class="empty">Open a request from the tree, or make a new one.</p>}
      {tab && (
        <SplitPane
          storageKey="kelvanore.split.editor"
          bottom={<Response tab={tab} />}
          top={
        <div class="request-pane">
          {tab.changedOnDisk && (
            <p class="warning" role="status">
              This request changed on disk; your unsaved edits are kept. Saving replaces the file.
            </p>
          )}
          <form
            class="urlbar"
            onSubmit={(e) => {
              e.preventDefault();
              void store.send(tab.id);
            }}
          >
            <select aria-label="Method" class={`method-pick m-${tab.request.method}`} value={tab.request.method} onChange={(e) => edit({ method: (e.currentTarget as HTMLSelectElement).value as Request["method"] })}>
              {METHODS.map((m) => (
                <option value={m} class={`m-${m}`}>
                  {m}
                </option>
              ))}
            </select>
            <input
              aria-label="URL"
              class="url"
              placeholder="https://…"
              value={tab.request.url}
              onInput={(e) => edit({ url: (e.currentTarget as HTMLInputElement).value })}
            />
            {s.collection && (
              <select
                aria-label="Environment"
                title="Active environment"
                class="env-pick"
                value={s.activeEnv ?? ""}
                onChange={(e) => {
                  const v = (e.currentTarget as HTMLSelectElement).value;
                  store.chooseEnv(v === "" ? null : v);
                }}
              >
                <option value="">No environment</option>
                {s.collection.environments.map((e) => (
                  <option value={e.name}>{e.name}</option>
                ))}
              </select>
            )}
            {tab.sendId ? (
              <button type="button" onClick={() => store.cancel(tab.id)}>
                Cancel
              </button>
            ) : (
              <button type="submit">Send</button>
            )}
            <button type="button" onClick={() => store.saveTab(tab.id)}>
              Save
            </button>
          </form>
          <div class="row">
            <TextInput label="Name" value={tab.request.name} onInput={(v) => edit({ name: v })} wide />
            <TextInput label="File" value={tab.path} onInput={(v) => store.patchTab(tab.id, { path: v, autoPath: false })} wide />
          </div>
          <ErrorLine text={tab.error} />
          <Notice text={tab.notice} />
          <div class="subtabs" role="tablist" aria-label="Request parts">
            {SECTIONS.map((x) => (
              <button type="button" role="tab" aria-selected={section === x.id} onClick={() => setSection(x.id)}>
                {x.text}
              </button>
            ))}
          </div>
          <div class="section" key={tab.id}>
            {section === "params" && (
              <ParamsEditor url={tab.request.url} params={tab.request.params} onChange={(url, params) => edit({ url, params })} />
            )}
            {section === "headers" && <MapEditor label="Headers" value={tab.request.headers} onChange={(v) => edit({ headers: v })} />}
            {section === "auth" && (
              <AuthEditor auth={tab.request.auth} inheritText="Inherit from collection" onChange={(a) => edit({ auth: a })} />
            )}
            {section === "body" && (
              <>
                <div class="row">
                  <Select label="Body mode" value={tab.request.body_mode ?? "auto"} options={BODY_MODES} onChange={(v) => edit({ body_mode: v })} />
                  <Select<BodyKind>
                    label="Body content"
                    value={tab.bodyKind}
                    options={[
                      { value: "none", text: "None" },
                      { value: "text", text: "Text" },
                      { value: "json", text: "JSON" },
                    ]}
                    onChange={(v) => store.patchTab(tab.id, { bodyKind: v })}
                  />
                </div>
                {tab.bodyKind !== "none" && (
                  <CodeEditor
                    key={`${tab.id}:${tab.bodyKind}`}
                    label="Body"
                    language={tab.bodyKind === "json" ? "json" : "text"}
                    value={tab.bodyText}
                    onInput={(text) => store.editLater(tab.id, "body", () => ({ bodyText: text() }))}
                  />
                )}
                {(tab.request.body_mode === "formdata" || (tab.request.form_data?.length ?? 0) > 0) && (
                  <FormParts store={store} parts={tab.request.form_data ?? []} onChange={(p) => edit({ form_data: p })} />
                )}
              </>
            )}
            {section === "scripts" && (
              <>
                <CodeEditor
                  key={`${tab.id}:pre`}
                  label="Pre-request script"
                  language="javascript"
                  placeholder="pm.environment.set('stamp', String(Date.now()));"
                  value={tab.request.script?.pre_request ?? ""}
                  onInput={(text) => store.editLater(tab.id, "pre", (t) => ({ request: { ...t.request, script: { ...t.request.script, pre_request: text() } } }))}
                />
                <CodeEditor
                  key={`${tab.id}:post`}
                  label="Post-response script"
                  language="javascript"
                  placeholder="pm.test('status is 200', () => { if (pm.response.code !== 200) throw new Error('got ' + pm.response.code); });"
                  value={tab.request.script?.post_response ?? ""}
                  onInput={(text) => store.editLater(tab.id, "post", (t) => ({ request: { ...t.request, script: { ...t.request.script, post_response: text() } } }))}
                />
              </>
            )}
            {section === "captures" && (
              <MapEditor label="Captures" keyLabel="Variable" valueLabel="Source" value={tab.request.capture ?? {}} onChange={(v) => edit({ capture: v })} />
            )}
            {section === "examples" && (
              <CodeEditor
                key={`${tab.id}:examples`}
                label="Examples (JSON)"
                language="json"
                value={tab.examplesText}
                onInput={(text) => store.editLater(tab.id, "examples", () => ({ examplesText: text() }))}
              />
            )}
            {section === "notes" && <TextArea label="Notes" value={tab.request.notes ?? ""} onInput={(v) => edit({ notes: v })} />}
            {section === "mock" && (
              <Check
                label="Pass through to the real API when mocking"
                checked={tab.request.mock === "passthrough"}
                onChange={(v) => edit({ mock: v ? "passthrough" : "examples" })}
              />
            )}
          </div>
        </div>
          }
        />
      )}
    </div>
  );
}
