// Input the page must refuse or turn into request parts: examples, ports, bodies, and the
// "name: value" lines of the tables' bulk edit.

import type { Example, Json } from "../api";

/** The examples of a request from their JSON text; a text that is no JSON array is refused. */
export function parseExamples(text: string): { ok: true; examples: Example[] } | { ok: false; error: string } {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: `Examples are not valid JSON: ${(e as Error).message}` };
  }
  if (!Array.isArray(v)) return { ok: false, error: "Examples must be a JSON array" };
  return { ok: true, examples: v as Example[] };
}

/** A port typed by the user: a whole number from 1 to 65535, else null. */
export function parsePort(text: string): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

export function isBlank(text: string): boolean {
  return text.trim() === "";
}

export type BodyKind = "none" | "text" | "json";

export function bodyKindOf(body: Json): BodyKind {
  if (body === null || body === undefined) return "none";
  return typeof body === "string" ? "text" : "json";
}

export function bodyText(body: Json): string {
  if (body === null || body === undefined) return "";
  return typeof body === "string" ? body : JSON.stringify(body, null, 2);
}

/** The structured body from the editor's text: text as it is, JSON parsed (refused when invalid). */
export function bodyFromText(kind: BodyKind, text: string): { ok: true; body: Json } | { ok: false; error: string } {
  if (kind === "none") return { ok: true, body: null };
  if (kind === "text") return { ok: true, body: text };
  try {
    return { ok: true, body: JSON.parse(text) as Json };
  } catch (e) {
    return { ok: false, error: `Body is not valid JSON: ${(e as Error).message}` };
  }
}

/** A response body for reading: JSON pretty-printed, anything else unchanged. */
export function prettyBody(body: string): string {
  const t = body.trim();
  if (!(t.startsWith("{") || t.startsWith("["))) return body;
  try {
    return JSON.stringify(JSON.parse(t), null, 2);
  } catch {
    return body;
  }
}

/** A map as "name: value" lines. */
export function mapToLines(map: Record<string, string>): string {
  return Object.entries(map)
    .map(([k, v]) => `${k}: ${v}`)
    .join("\n");
}

/** "name: value" lines as a map; blank lines are skipped, a line without ":" is a name with "". */
export function linesToMap(text: string): Record<string, string> {
  const map: Record<string, string> = {};
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (line === "") continue;
    const cut = line.indexOf(":");
    const name = (cut < 0 ? line : line.slice(0, cut)).trim();
    if (name === "") continue;
    map[name] = cut < 0 ? "" : line.slice(cut + 1).trim();
  }
  return map;
}
