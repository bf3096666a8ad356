// The request tabs: the editor of the active tab and the response of its last send.
// Its parts are in views/request/: the auth editor, the form parts, the Params table, the response
// and the large-text view inside it.

import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { BODY_MODES, METHODS, type Request } from "../api";
import type { BodyKind } from "../logic";
import type { Store } from "../store";
import { CodeEditor } from "../code";
import { Check, ErrorLine, MapEditor, Notice, Select, SplitPane, TextArea, TextInput } from "../ui";
import { AuthEditor } from "./request/AuthEditor";
import { FormParts } from "./request/FormParts";
import { ParamsEditor } from "./request/ParamsEditor";
import { Response } from "./request/Response";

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

export function RequestEditor(props: { store: Store }) {
  const { store } = props;
  const s = store.s;
  const [section, setSection] = useState<Section>("params");
  const tab = store.active;
  const edit = (patch: Partial<Request>) => tab && store.editRequest(tab.id, patch);
  // The active tab is scrolled into the strip's view when the strip overflows, also when its text
  // grows (the unsaved mark, a longer name).
  const strip = useRef<HTMLDivElement>(null);
  const activeText = tab ? `${tab.dirty} ${tab.request.name}` : "";
  useLayoutEffect(() => {
    const box = strip.current;
    const active = box?.querySelector<HTMLElement>(".tab.active");
    if (!box || !active) return;
    const at = active.getBoundingClientRect();
    const left = at.left - box.getBoundingClientRect().left + box.scrollLeft;
    const right = left + at.width;
    if (left < box.scrollLeft) box.scrollLeft = left;
    else if (right > box.scrollLeft + box.clientWidth) box.scrollLeft = right - box.clientWidth;
  }, [s.activeTab, s.tabs.length, activeText]);
  return (
    <div class="editor">
      <div
        class="tabs"
        role="tablist"
        aria-label="Open requests"
        ref={strip}
        onWheel={(e) => {
          // the strip has no scroll bar: a turn of the wheel scrolls it sideways
          const box = e.currentTarget as HTMLDivElement;
          if (box.scrollWidth <= box.clientWidth || Math.abs(e.deltaX) >= Math.abs(e.deltaY)) return;
          e.preventDefault();
          box.scrollLeft += e.deltaMode === 1 ? e.deltaY * 18 : e.deltaY;
        }}
      >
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
                    onInput={(text, same) => store.editLater(tab.id, "body", () => ({ bodyText: text() }), same)}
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
                  onInput={(text, same) => store.editLater(tab.id, "pre", (t) => ({ request: { ...t.request, script: { ...t.request.script, pre_request: text() } } }), same)}
                />
                <CodeEditor
                  key={`${tab.id}:post`}
                  label="Post-response script"
                  language="javascript"
                  placeholder="pm.test('status is 200', () => { if (pm.response.code !== 200) throw new Error('got ' + pm.response.code); });"
                  value={tab.request.script?.post_response ?? ""}
                  onInput={(text, same) => store.editLater(tab.id, "post", (t) => ({ request: { ...t.request, script: { ...t.request.script, post_response: text() } } }), same)}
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
                onInput={(text, same) => store.editLater(tab.id, "examples", () => ({ examplesText: text() }), same)}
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
