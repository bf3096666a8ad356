// Pretty JSON for the response view: the head of a large body, and tokens for highlighting.

/**
 * The first `lines` lines of JSON.stringify(JSON.parse(text), null, 2), read from the start of the
 * text only; null when that start is not JSON. Numbers and strings are written as the full print
 * writes them. Where the full print reorders (an object with integer-like keys, a repeated key),
 * the head shows the keys in their order in the text.
 */
export function prettyJsonHead(text: string, lines: number): string | null {
  const token = /\s*(?:("(?:[^"\\]|\\.)*")|(-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?)|(true|false|null)|([{}[\],:]))/y;
  let at = 0;
  const next = (): string | null => {
    token.lastIndex = at;
    const m = token.exec(text);
    if (!m) return null;
    at = token.lastIndex;
    if (m[1] !== undefined) return JSON.stringify(JSON.parse(m[1]) as string);
    if (m[2] !== undefined) return JSON.stringify(Number(m[2]));
    return m[3] ?? m[4] ?? null;
  };
  const peek = (): string | null => {
    const from = at;
    const t = next();
    at = from;
    return t;
  };
  const open: string[] = [];
  let out = "";
  let count = 0;
  const newline = () => {
    count++;
    out += "\n" + "  ".repeat(open.length);
  };
  try {
    reading: for (;;) {
      // a value
      let t = next();
      if (t === "{" || t === "[") {
        const close = t === "{" ? "}" : "]";
        if (peek() === close) {
          next();
          out += t + close;
        } else {
          open.push(close);
          out += t;
          newline();
          if (close === "}") {
            const key = next();
            if (key === null || key[0] !== '"' || next() !== ":") return null;
            out += key + ": ";
          }
          if (count >= lines) break;
          continue;
        }
      } else if (t === null || "}],:".includes(t)) return null;
      else out += t;
      // what follows a value: the end, a comma or the close of its container
      for (;;) {
        if (open.length === 0) return next() === null && at >= text.trimEnd().length ? out : null;
        t = next();
        if (t === open[open.length - 1]) {
          open.pop();
          newline();
          if (count >= lines) break reading;
          out += t;
          continue;
        }
        if (t !== ",") return null;
        out += ",";
        newline();
        if (open[open.length - 1] === "}") {
          const key = next();
          if (key === null || key[0] !== '"' || next() !== ":") return null;
          out += key + ": ";
        }
        break;
      }
      if (count >= lines) break;
    }
  } catch {
    // a string with a bad escape or a control character
    return null;
  }
  return out.slice(0, out.lastIndexOf("\n"));
}

export type JsonToken = { t: "key" | "string" | "number" | "literal" | "punct" | "space"; v: string };

/** Splits pretty-printed JSON text into tokens for highlighting; the texts join to the input. */
export function jsonTokens(text: string): JsonToken[] {
  const out: JsonToken[] = [];
  const re = /("(?:[^"\\]|\\.)*")(\s*:)?|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|(true|false|null)|([{}[\],:])|(\s+)/gy;
  let at = 0;
  while (at < text.length) {
    re.lastIndex = at;
    const m = re.exec(text);
    if (!m) {
      out.push({ t: "punct", v: text.slice(at) });
      break;
    }
    if (m[1] !== undefined) {
      if (m[2] !== undefined) {
        out.push({ t: "key", v: m[1] });
        out.push({ t: "punct", v: m[2] });
      } else out.push({ t: "string", v: m[1] });
    } else if (m[3] !== undefined) out.push({ t: "number", v: m[3] });
    else if (m[4] !== undefined) out.push({ t: "literal", v: m[4] });
    else if (m[5] !== undefined) out.push({ t: "punct", v: m[5] });
    else out.push({ t: "space", v: m[6] });
    at = re.lastIndex;
  }
  return out;
}
