// The response of a tab's last send: status, body, headers, tests, log and captures.

import { useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import type { SendResponseDto } from "../../api";
import { bodyView, firstBodyView, formatSize, statusClass, statusText, VIRTUAL_LIMIT, type BodyView } from "../../logic";
import type { Tab } from "../../store";
import { JsonText, BigText } from "./BigText";

// Puts the text on the clipboard; where the clipboard API refuses, through a selected text area.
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

export function Response(props: { tab: Tab }) {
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
