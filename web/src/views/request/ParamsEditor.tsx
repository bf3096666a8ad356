// The Params table of a request, kept in step with its URL's query.

import { useState } from "preact/hooks";
import { joinUrl, splitUrl, type QueryRow } from "../../query";

const NO_PARAMS: Record<string, string> = {};

/**
 * The Params table: the rows of the URL's query, then the request's own parameters (sent after
 * the query). An edit of the table writes every row into the URL's query and empties the
 * parameters, so that the URL field shows what is sent; an edit of the URL shows in the table.
 */
export function ParamsEditor(props: { url: string; params: Record<string, string>; onChange: (url: string, params: Record<string, string>) => void }) {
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
