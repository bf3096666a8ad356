// The mock server of the open collection: start and stop, its traffic, one exchange, recordings.

import type { ExchangeBody, MockMode } from "../api";
import type { Store } from "../store";
import { Check, ErrorLine, Notice, Select, TextInput } from "../ui";

function bodyShown(b: ExchangeBody): string {
  if (b.kind === "binary") return `(${b.value} bytes of binary data)`;
  return b.kind === "truncated" ? `${b.value}\n… (truncated)` : b.value;
}

// A request's path as it came, with its query after "?" when it had a non-empty one.
function pathWithQuery(path: string, query: string | null): string {
  return query ? `${path}?${query}` : path;
}

export function Mock(props: { store: Store }) {
  const { store } = props;
  const s = store.s;
  const m = s.mock;
  const { port, environment: env, mode, record } = m.form;
  const c = s.collection;
  if (!c) return <p class="empty">Open a collection first.</p>;
  return (
    <section class="panel" aria-label="Mock server">
      <h2>Mock server</h2>
      <form
        class="inline"
        onSubmit={(e) => {
          e.preventDefault();
          void store.startMock(port, env === "" ? null : env, mode, record);
        }}
      >
        <TextInput label="Port" value={port} onInput={(v) => store.setMockForm({ port: v })} />
        <label class="field">
          <span class="field-label">Mock environment</span>
          <select aria-label="Mock environment" value={env} onChange={(e) => store.setMockForm({ environment: (e.currentTarget as HTMLSelectElement).value })}>
            <option value="">No environment</option>
            {c.environments.map((e) => (
              <option value={e.name}>{e.name}</option>
            ))}
          </select>
        </label>
        <Select<MockMode>
          label="Mode"
          value={mode}
          options={[
            { value: "mock", text: "Examples only" },
            { value: "hybrid", text: "Hybrid" },
            { value: "passthrough", text: "Pass through" },
          ]}
          onChange={(v) => store.setMockForm({ mode: v })}
        />
        <Check label="Record pass-through answers" checked={record} onChange={(v) => store.setMockForm({ record: v })} />
        <button type="submit">{m.session ? "Restart mock server" : "Start mock server"}</button>
        {m.session && (
          <button type="button" onClick={() => store.stopMock()}>
            Stop mock server
          </button>
        )}
      </form>
      {m.session && (
        <p aria-label="Mock address">
          Serving at <code>{m.session.url}</code>
          {m.session.upstream ? ` · upstream ${m.session.upstream}` : ""}
        </p>
      )}
      <ErrorLine text={m.error} />
      <Notice text={m.notice} />
      {m.session && (
        <>
          <div class="buttons">
            <button type="button" onClick={() => store.clearTraffic()}>
              Clear traffic
            </button>
            <button type="button" onClick={() => store.openRecordings()}>
              Open recordings
            </button>
          </div>
          <table aria-label="Mock traffic">
            <thead>
              <tr>
                <th>Time</th>
                <th>Method</th>
                <th>Path</th>
                <th>Status</th>
                <th>Source</th>
                <th>ms</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {m.traffic.map((t) => (
                <tr key={t.id}>
                  <td>{new Date(t.atUnixMs).toLocaleTimeString()}</td>
                  <td>{t.method}</td>
                  <td>
                    <button type="button" aria-label={`Show exchange ${t.id}`} onClick={() => store.openExchange(t.id)}>
                      {pathWithQuery(t.path, t.query)}
                    </button>
                  </td>
                  <td>{t.status}</td>
                  <td>{t.source}</td>
                  <td>{t.durationMs}</td>
                  <td>
                    {t.recordError ? (
                      <span class="error">{t.recordError}</span>
                    ) : t.recorded ? (
                      "recorded"
                    ) : (
                      // only what the real API answered can be recorded, not the mock's own answers
                      t.source === "proxy" && (
                        <button type="button" aria-label={`Record exchange ${t.id}`} onClick={() => store.recordExchange(t.id)}>
                          Record
                        </button>
                      )
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
          {m.exchange && (
            <div class="exchange" aria-label="Exchange">
              <h3>
                {m.exchange.event.method} {pathWithQuery(m.exchange.event.path, m.exchange.query)} → {m.exchange.event.status}
              </h3>
              {m.exchange.upstreamUrl && <p>From {m.exchange.upstreamUrl}</p>}
              <h4>Request</h4>
              <pre>{m.exchange.request.headers.map(([k, v]) => `${k}: ${v}`).join("\n")}</pre>
              <pre>{bodyShown(m.exchange.request.body)}</pre>
              <h4>Response</h4>
              <pre>{m.exchange.response.headers.map(([k, v]) => `${k}: ${v}`).join("\n")}</pre>
              <pre>{bodyShown(m.exchange.response.body)}</pre>
            </div>
          )}
        </>
      )}
    </section>
  );
}
