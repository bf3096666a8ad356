// The standard reason phrases of HTTP status codes: the program's own table
// (core/src/http/reason_phrases.json), taken into the bundle at build time.
import phrases from "../../core/src/http/reason_phrases.json";

const REASONS: Readonly<Record<string, string>> = phrases;

/** The reason phrase of a status code, or undefined for a code without one. */
export function reasonPhrase(status: number): string | undefined {
  return Object.hasOwn(REASONS, String(status)) ? REASONS[String(status)] : undefined;
}
