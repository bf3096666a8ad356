// The URL's query as rows of name and value, and back: the Params table and the URL field show
// one query. The text is kept as typed ({{name}} placeholders, percent escapes): rows are cut at
// "&" and at a row's first "=", and only the characters that would cut a row again are escaped
// when a row is written back.

export type QueryRow = [string, string];

export interface SplitUrl {
  /** Everything before the "?" (or the whole URL without a query). */
  base: string;
  rows: QueryRow[];
  /** "#…" to the end, or "". */
  hash: string;
}

export function splitUrl(url: string): SplitUrl {
  const h = url.indexOf("#");
  const hash = h < 0 ? "" : url.slice(h);
  const rest = h < 0 ? url : url.slice(0, h);
  const q = rest.indexOf("?");
  if (q < 0) return { base: rest, rows: [], hash };
  const rows: QueryRow[] = [];
  for (const piece of rest.slice(q + 1).split("&")) {
    if (piece === "") continue;
    const eq = piece.indexOf("=");
    rows.push(eq < 0 ? [piece, ""] : [piece.slice(0, eq), piece.slice(eq + 1)]);
  }
  return { base: rest.slice(0, q), rows, hash };
}

const escapeName = (t: string) => t.replace(/%(?![0-9A-Fa-f]{2})/g, "%25").replace(/&/g, "%26").replace(/=/g, "%3D").replace(/#/g, "%23");
const escapeValue = (t: string) => t.replace(/&/g, "%26").replace(/#/g, "%23");

/** The URL with the rows as its query; rows without a name are left out, and no rows give no "?". */
export function joinUrl(base: string, rows: QueryRow[], hash: string): string {
  const parts = rows.filter(([k]) => k !== "").map(([k, v]) => (v === "" ? escapeName(k) : `${escapeName(k)}=${escapeValue(v)}`));
  return `${base}${parts.length ? `?${parts.join("&")}` : ""}${hash}`;
}
