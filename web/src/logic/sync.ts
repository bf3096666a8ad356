// The Sync view's decisions: when an automatic pull may apply, what a review skipped, and the
// kind of each diff line.

import type { Preview } from "../api";

/**
 * Whether automatic pull may apply a review on its own: something to pull, no conflict, no
 * incoming deletion (a remote that lost files would delete local work unasked), and no unsaved
 * tab. Otherwise the review is shown to the user.
 */
export function autoPullMayApply(preview: Preview, unsavedTabs: boolean): boolean {
  return (
    preview.incoming.length > 0 &&
    preview.conflicts.length === 0 &&
    !preview.incoming.some((c) => c.kind === "deleted") &&
    !unsavedTabs
  );
}

/**
 * The entries a review says sync leaves out, as "path: reason" lines for the folded list; empty
 * when the review has none. Entries without a string path are dropped, a missing reason reads "".
 */
export function skippedLines(preview: Preview): string[] {
  const list = Array.isArray(preview.skipped) ? preview.skipped : [];
  const out: string[] = [];
  for (const e of list) {
    if (!e || typeof e.path !== "string") continue;
    const reason = typeof e.reason === "string" ? e.reason : "";
    out.push(reason ? `${e.path}: ${reason}` : e.path);
  }
  return out;
}

/** The kind of each line of a unified diff, for its colour. */
export function diffLineKind(line: string): "add" | "del" | "hunk" | "same" {
  if (line.startsWith("+++") || line.startsWith("---")) return "same";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  if (line.startsWith("@@")) return "hunk";
  return "same";
}
