// What to do about an error, added to its text where the error itself does not say.

import { errorCode, errorText } from "./api";

const GIT_IDENTITY =
  'Tell git who you are in a terminal, then apply again: git config --global user.name "Your Name" and git config --global user.email you@example.com';

/** The error's text, with the way out when the error has a known one that its text leaves out. */
export function errorWithHint(e: unknown): string {
  const text = errorText(e);
  const cut = text.indexOf("\n");
  const shown = cut < 0 ? text : text.slice(0, cut);
  if (errorCode(e) === "git_identity_missing" && !shown.includes("git config")) {
    // the way out goes on the first line, which the banner shows; git's own words stay folded below
    return cut < 0 ? `${text}. ${GIT_IDENTITY}` : `${text.slice(0, cut)}. ${GIT_IDENTITY}${text.slice(cut)}`;
  }
  return text;
}
