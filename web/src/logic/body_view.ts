// How a response body is shown: raw, pretty JSON or binary, and its first lines when large.

import { formatSize } from "./status";
import { prettyJsonHead } from "./json_tokens";
import { VIRTUAL_LIMIT } from "./lines";

/** Bodies over this size are shown raw and cut to it. */
export const LARGE_BODY = 2 * 1024 * 1024;
/** Pretty JSON up to this size is highlighted token by token; larger stays plain text. */
export const HIGHLIGHT_LIMIT = 512 * 1024;

export function headerValue(headers: [string, string][], name: string): string | null {
  const n = name.toLowerCase();
  for (const [k, v] of headers) if (k.toLowerCase() === n) return v;
  return null;
}

/** application/json, text/json and every "+json" type. */
export function isJsonType(contentType: string | null): boolean {
  if (!contentType) return false;
  const t = contentType.split(";")[0].trim().toLowerCase();
  return t === "application/json" || t === "text/json" || t.endsWith("+json");
}

const TEXT_TYPES = /^(text\/|application\/(json|xml|javascript|ecmascript|x-www-form-urlencoded|yaml|x-yaml|graphql|problem\+xml)|.*\+(json|xml)$)/;

/** A body that is not text: a binary type, or control characters a text would not hold. */
export function looksBinary(contentType: string | null, body: string): boolean {
  const t = (contentType ?? "").split(";")[0].trim().toLowerCase();
  if (t && !TEXT_TYPES.test(t) && !t.startsWith("multipart/")) return true;
  const head = body.slice(0, 4096);
  let odd = 0;
  for (let i = 0; i < head.length; i++) {
    const c = head.charCodeAt(i);
    if (c === 0) return true;
    if ((c < 32 && c !== 9 && c !== 10 && c !== 13) || c === 0xfffd) odd++;
  }
  return head.length > 0 && odd / head.length > 0.1;
}

export type BodyView =
  | { kind: "json"; text: string }
  | { kind: "text"; text: string; note: string | null }
  | { kind: "binary"; size: number; type: string | null };

/**
 * How a response body is shown: pretty JSON, raw text with an optional note, or, for a binary
 * body, only its size and type: the body reaches the page as text, in which bytes that are not
 * UTF-8 are already replaced, so a dump of it would not show the bytes that came.
 */
export function bodyView(headers: [string, string][], body: string, size: number): BodyView {
  const type = headerValue(headers, "content-type");
  if (looksBinary(type, body)) return { kind: "binary", size, type: type ? type.split(";")[0].trim() : null };
  if (body.length > LARGE_BODY) {
    return {
      kind: "text",
      text: body.slice(0, LARGE_BODY),
      note: `The body is ${formatSize(size)}; it is shown raw and cut at ${formatSize(LARGE_BODY)}.`,
    };
  }
  const t = body.trim();
  if (readsAsJson(type, t)) {
    try {
      return { kind: "json", text: JSON.stringify(JSON.parse(t), null, 2) };
    } catch {
      if (isJsonType(type)) return { kind: "text", text: body, note: "The body is not valid JSON; it is shown raw." };
    }
  }
  return { kind: "text", text: body, note: null };
}

/** A JSON type, or no type and a text that opens as an object or an array. */
function readsAsJson(type: string | null, trimmed: string): boolean {
  return trimmed !== "" && (isJsonType(type) || ((trimmed.startsWith("{") || trimmed.startsWith("[")) && !type));
}

/** The lines of pretty JSON a large body shows before the whole of it is pretty-printed. */
export const HEAD_LINES = 200;

/**
 * The first view of a response body. A large JSON body comes first as the head of its pretty
 * form (`prettyJsonHead`), which takes a screen's worth of the text; bodyView then parses and
 * pretty-prints the whole, and decides whether it is JSON at all. Any other body: bodyView.
 */
export function firstBodyView(headers: [string, string][], body: string, size: number): BodyView | { kind: "json-head"; head: string } {
  if (body.length > VIRTUAL_LIMIT && body.length <= LARGE_BODY) {
    const type = headerValue(headers, "content-type");
    if (!looksBinary(type, body)) {
      const t = body.trim();
      const head = readsAsJson(type, t) ? prettyJsonHead(t, HEAD_LINES) : null;
      if (head !== null) return { kind: "json-head", head };
    }
  }
  return bodyView(headers, body, size);
}
