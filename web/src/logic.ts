// Decisions of the page that need no window, one module per concern (logic/*.ts), gathered here
// so that the views, the store and the page's logic tests import them from one place:
//
//   tree         the request tree, new request paths, change events of the open collection, the filter
//   tabs         open tabs over a reload
//   input        input the page must refuse, bodies, the tables' bulk edit
//   variables    how set and captured values and script changes are stored
//   sync         the Sync view's decisions
//   status       status texts, local times, sizes
//   body_view    how a response body is shown
//   json_tokens  pretty JSON heads and highlighting tokens
//   lines        the lines of long texts for the virtual views

export * from "./logic/tree";
export * from "./logic/tabs";
export * from "./logic/input";
export * from "./logic/variables";
export * from "./logic/sync";
export * from "./logic/status";
export * from "./logic/body_view";
export * from "./logic/json_tokens";
export * from "./logic/lines";
