// The lines of long texts, for the views that lay out only the lines in sight.

/** Texts longer than this are shown through a view that lays out only the lines in sight. */
export const VIRTUAL_LIMIT = 100 * 1024;

/**
 * The lines of a large text for display, each made only when it comes into sight: the view of a
 * body of megabytes keeps offsets, not hundreds of thousands of strings.
 */
export interface ViewLines {
  readonly count: number;
  line(i: number): string;
}

/** The text's lines, a line longer than `width` cut into pieces of that width. */
export function textLines(text: string, width = 2000): ViewLines {
  let starts = new Int32Array(1024);
  let ends = new Int32Array(1024);
  let count = 0;
  const add = (from: number, to: number) => {
    if (count === starts.length) {
      starts = grown(starts);
      ends = grown(ends);
    }
    starts[count] = from;
    ends[count] = to;
    count++;
  };
  let at = 0;
  for (;;) {
    const cut = text.indexOf("\n", at);
    const end = cut < 0 ? text.length : cut;
    if (end - at <= width) add(at, end);
    else for (let p = at; p < end; p += width) add(p, Math.min(end, p + width));
    if (cut < 0) break;
    at = cut + 1;
  }
  return { count, line: (i) => text.slice(starts[i], ends[i]) };
}

/** The array copied into one twice as long. */
function grown(a: Int32Array<ArrayBuffer>): Int32Array<ArrayBuffer> {
  const b = new Int32Array(a.length * 2);
  b.set(a);
  return b;
}

/** The text's lines for display as strings (see textLines). */
export function viewLines(text: string, width = 2000): string[] {
  const lines = textLines(text, width);
  return Array.from({ length: lines.count }, (_, i) => lines.line(i));
}
