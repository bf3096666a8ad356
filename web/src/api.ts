// The page's only way to the back end: one typed function per command over the bridge that the
// window injects (window.__KELVANORE__), plus the few shell calls the page uses (events, window,
// version, dialogs). Argument keys and reply forms are the back end's; views never call the
// bridge themselves.

// ---------------------------------------------------------------- records

export type Method = "GET" | "POST" | "PUT" | "PATCH" | "DELETE" | "HEAD" | "OPTIONS";
export const METHODS: Method[] = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"];
export type BodyMode = "auto" | "raw" | "urlencoded" | "formdata" | "graphql";
export const BODY_MODES: BodyMode[] = ["auto", "raw", "urlencoded", "formdata", "graphql"];
export type RequestMock = "examples" | "passthrough";
export type StringMap = Record<string, string>;
/** A structured body or example body: any JSON value. */
export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };

export type Auth =
  | { type: "basic"; username: string; password: string }
  | { type: "bearer"; token: string }
  | { type: "apikey"; key: string; value: string; in: "header" | "query" };

export interface FormDataPart {
  name: string;
  value: string;
  kind?: "text" | "file";
  content_type?: string | null;
}

export interface When {
  param: StringMap;
  header: StringMap;
}

export interface Example {
  name: string;
  status: number;
  headers: StringMap;
  body: Json;
  when: When | null;
}

export interface Script {
  pre_request?: string;
  post_response?: string;
}

export interface Request {
  name: string;
  notes?: string;
  method: Method;
  url: string;
  headers: StringMap;
  auth: Auth | null;
  params: StringMap;
  body: Json;
  body_mode?: BodyMode;
  form_data?: FormDataPart[];
  examples: Example[];
  capture?: StringMap;
  script?: Script;
  mock?: RequestMock;
}

export interface RequestEntryDto {
  path: string;
  request: Request;
}

export type VariableValue = string | { keychain: string };
export type Variables = Record<string, VariableValue>;

export type Latency = number | { min: number; max: number };
export interface MockRules {
  latency_ms?: Latency | null;
  chaos?: number | null;
  upstream?: string | null;
}

export interface CollectionMeta {
  name: string;
  notes?: string;
  variables: Variables;
  auth: Auth | null;
  mock?: MockRules;
  openapi_url?: string | null;
  script?: Script;
}

export interface Environment {
  name: string;
  variables: Variables;
}

export interface CollectionDto {
  root: string;
  meta: CollectionMeta;
  requests: RequestEntryDto[];
  environments: Environment[];
}

export interface PathCollectionDto {
  path: string;
  collection: CollectionDto;
}

export interface OpenApiSyncDto {
  added: string[];
  collection: CollectionDto;
}

export interface ExportResultDto {
  path: string;
  warnings: string[];
}

export type AutoMode = "off" | "check" | "pull";
export type SyncConfigDto =
  | { auto: AutoMode; kind: "git" }
  | {
      auto: AutoMode;
      kind: "s3";
      endpoint: string;
      region: string;
      bucket: string;
      prefix: string;
      accessKeyId: string;
      secretRef?: string;
      pathStyle: boolean;
    };

export interface WorkspaceConfig {
  name: string;
  root: string;
  sync?: SyncConfigDto | null;
}

export interface TlsProfile {
  domain: string;
  certificatePath: string;
  privateKeyPath: string;
  rootCaPath?: string | null;
}

export interface AppSettings {
  collectionsRoot: string;
  activeWorkspaceRoot: string;
  workspaces: WorkspaceConfig[];
  tlsProfiles: TlsProfile[];
  onboardingComplete: boolean;
}

export interface ScanEntryDto {
  root: string;
  name: string;
  error: string | null;
}

export interface CookieInput {
  name: string;
  value: string;
  path: string;
  secure: boolean;
  httpOnly: boolean;
}

export interface CookieDto extends CookieInput {
  domain: string;
  session: boolean;
}

export interface CapturedValue {
  name: string;
  source: string;
  value: string | null;
}

export type VariableScope = "runtime" | "environment" | "collection" | "globals";
export interface VariableChange {
  scope: VariableScope;
  name: string;
  value: string | null;
}
export interface LogLine {
  level: string;
  text: string;
}
export interface TestResult {
  name: string;
  passed: boolean;
  error: string | null;
}
export interface ScriptReport {
  changes: VariableChange[];
  log: LogLine[];
  tests: TestResult[];
}

export interface SendResponseDto {
  status: number;
  headers: [string, string][];
  body: string;
  bodySize: number;
  durationMs: number;
  error: string | null;
  errorCode: string | null;
  captured: CapturedValue[];
  script: ScriptReport;
}

export type MockMode = "mock" | "hybrid" | "passthrough";
export interface RecordingDraft {
  path: string;
  request: Request;
  savedExamples: Example[] | null;
  revision: number;
}
export interface MockStartResult {
  sessionId: number;
  url: string;
  upstream: string | null;
}
export interface MockTrafficEvent {
  sessionId: number;
  id: number;
  method: string;
  path: string;
  /** After "?", null without one. */
  query: string | null;
  route: string | null;
  requestPath: string | null;
  status: number;
  source: string;
  durationMs: number;
  recorded: boolean;
  recordError: string | null;
  atUnixMs: number;
}
export type ExchangeBody =
  | { kind: "text"; value: string }
  | { kind: "truncated"; value: string }
  | { kind: "binary"; value: number };
export interface MockMessage {
  headers: [string, string][];
  body: ExchangeBody;
}
export interface MockExchange {
  event: MockTrafficEvent;
  query: string | null;
  request: MockMessage;
  response: MockMessage;
  upstreamUrl: string | null;
}

export type ChangeKind = "added" | "modified" | "deleted";
export type ConflictKind = "bothChanged" | "localChangedRemoteDeleted" | "localDeletedRemoteChanged";
export interface Change {
  path: string;
  kind: ChangeKind;
  by?: string | null;
  at?: string | null;
  committed: boolean;
}
export interface Conflict {
  path: string;
  kind: ConflictKind;
  by?: string | null;
  at?: string | null;
}
export interface Skipped {
  path: string;
  reason: string;
}
export interface Preview {
  incoming: Change[];
  outgoing: Change[];
  conflicts: Conflict[];
  /** Entries sync leaves out, ascending by path; present only when there are some. */
  skipped?: Skipped[];
  remoteRev: string;
  localRev: string;
}
export type Resolution = "keepMine" | "keepTheirs";
export interface ApplyRequest {
  push: boolean;
  exclude: string[];
  decisions: { path: string; resolution: Resolution }[];
}
export interface SyncResultDto {
  pulled: string[];
  pushed: string[];
  deletedLocal: string[];
  deletedRemote: string[];
}
export interface SyncStatusDto {
  pendingLocal: number;
  incoming: number;
  conflicts: number;
  lastCheck?: string | null;
  lastSync?: string | null;
  error?: string | null;
}

export interface UpdateInfoDto {
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
}
export interface UpdateProgressPayload {
  downloaded: number;
  total: number | null;
}

export interface AppError {
  code: string;
  message?: string;
  detail?: string | null;
}

// ---------------------------------------------------------------- the bridge

interface Bridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __KELVANORE__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__KELVANORE__;
  if (!b) throw "the window bridge is not available";
  return b;
}

/** Calls one command; resolves with its reply, rejects with its error value unchanged. */
export function call<T>(cmd: string, args: object = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Listens to one event; resolves to the function that stops listening. */
export function listen<T>(event: string, fn: (payload: T) => void): Promise<() => void> {
  try {
    return bridge().listen(event, fn as (p: unknown) => void);
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * The text shown for any error value: a string as it is; an error object as "code: message" on
 * its first line and, when it has one, the detail on the lines after (the banner folds them).
 */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object") {
    const o = e as { code?: unknown; message?: unknown; detail?: unknown };
    const message = typeof o.message === "string" ? o.message : "Unexpected error";
    const head = typeof o.code === "string" && o.code !== "" ? `${o.code}: ${message}` : message;
    return typeof o.detail === "string" && o.detail !== "" ? `${head}\n${o.detail}` : head;
  }
  return "Unexpected error";
}

export function errorCode(e: unknown): string | null {
  if (e && typeof e === "object" && typeof (e as AppError).code === "string") return (e as AppError).code;
  return null;
}

// ---------------------------------------------------------------- the 55 commands

export const api = {
  // settings and workspaces
  settingsGet: () => call<AppSettings>("settings_get"),
  collectionsRootSet: (root: string) => call<AppSettings>("collections_root_set", { root }),
  onboardingUseDefault: () => call<AppSettings>("onboarding_use_default"),
  workspaceAdd: (name: string, root: string | null) => call<AppSettings>("workspace_add", { name, root }),
  workspaceRemove: (root: string) => call<AppSettings>("workspace_remove", { root }),
  workspaceRename: (root: string, name: string) => call<AppSettings>("workspace_rename", { root, name }),
  workspaceSelect: (root: string) => call<AppSettings>("workspace_select", { root }),
  workspaceScan: (root: string) => call<ScanEntryDto[]>("workspace_scan", { root }),
  workspaceImport: (sourcePath: string) => call<AppSettings>("workspace_import", { sourcePath }),
  workspaceExport: (root: string, destination: string) => call<string>("workspace_export", { root, destination }),
  workspaceFromRemote: (name: string, config: SyncConfigDto, secret: string | null, remoteUrl: string | null) =>
    call<AppSettings>("workspace_from_remote", { name, config, secret, remoteUrl }),
  updateCheck: () => call<UpdateInfoDto | null>("update_check"),
  updateInstall: () => call<null>("update_install"),

  // collections and requests
  collectionOpen: (root: string) => call<CollectionDto>("collection_open", { root }),
  collectionReload: (root: string) => call<CollectionDto>("collection_reload", { root }),
  collectionCreate: (root: string, name: string) => call<CollectionDto>("collection_create", { root, name }),
  collectionDelete: (root: string) => call<null>("collection_delete", { root }),
  collectionMetaSave: (root: string, meta: CollectionMeta) => call<CollectionDto>("collection_meta_save", { root, meta }),
  collectionExport: (root: string, destination: string) => call<string>("collection_export", { root, destination }),
  collectionExportDocs: (root: string, destination: string, format: "markdown" | "openapi") =>
    call<ExportResultDto>("collection_export_docs", { root, destination, format }),
  collectionSyncOpenapi: (root: string) => call<OpenApiSyncDto>("collection_sync_openapi", { root }),
  requestSave: (root: string, requestPath: string, request: Request, expectedExamples: Example[] | null) =>
    call<CollectionDto>("request_save", { root, requestPath, request, expectedExamples }),
  requestRename: (root: string, requestPath: string, name: string) =>
    call<PathCollectionDto>("request_rename", { root, requestPath, name }),
  requestMove: (root: string, from: string, to: string) => call<CollectionDto>("request_move", { root, from, to }),
  requestDuplicate: (root: string, requestPath: string) =>
    call<PathCollectionDto>("request_duplicate", { root, requestPath }),
  requestDelete: (root: string, requestPath: string) => call<CollectionDto>("request_delete", { root, requestPath }),
  requestImport: (source: string) => call<RequestEntryDto[]>("request_import", { source }),

  // sending
  requestSend: (
    root: string,
    request: Request,
    environment: string | null,
    globals: Variables,
    runtime: StringMap,
    sendId: string,
  ) => call<SendResponseDto>("request_send", { root, request, environment, globals, runtime, sendId }),
  requestCancel: (sendId: string) => call<boolean>("request_cancel", { sendId }),

  // environments and secrets
  environmentSave: (root: string, previousName: string | null, environment: Environment) =>
    call<CollectionDto>("environment_save", { root, previousName, environment }),
  environmentDelete: (root: string, name: string) => call<CollectionDto>("environment_delete", { root, name }),
  environmentImport: (root: string, sourcePath: string) =>
    call<CollectionDto>("environment_import", { root, sourcePath }),
  secretSet: (key: string, value: string) => call<null>("secret_set", { key, value }),

  // cookies and TLS profiles
  cookiesGet: (url: string) => call<CookieDto[]>("cookies_get", { url }),
  cookieSet: (url: string, cookie: CookieInput) => call<null>("cookie_set", { url, cookie }),
  cookieDelete: (domain: string, path: string, name: string) => call<null>("cookie_delete", { domain, path, name }),
  cookiesClear: (url: string) => call<null>("cookies_clear", { url }),
  tlsProfileSave: (profile: TlsProfile) => call<AppSettings>("tls_profile_save", { profile }),
  tlsProfileDelete: (domain: string) => call<AppSettings>("tls_profile_delete", { domain }),

  // import
  importFile: (sourcePath: string, root: string) => call<CollectionDto>("import_file", { sourcePath, root }),
  importSource: (source: string, root: string) => call<CollectionDto>("import_source", { source, root }),
  importUrl: (url: string, root: string) => call<CollectionDto>("import_url", { url, root }),

  // mock server
  mockStart: (
    root: string,
    port: number,
    environment: string | null,
    mode: MockMode,
    record: boolean,
    drafts: RecordingDraft[] | null,
  ) => call<MockStartResult>("mock_start", { root, port, environment, mode, record, drafts }),
  mockStop: (sessionId: number | null) => call<RecordingDraft[]>("mock_stop", { sessionId }),
  mockExchange: (id: number, sessionId: number) => call<MockExchange>("mock_exchange", { id, sessionId }),
  mockClear: (sessionId: number) => call<null>("mock_clear", { sessionId }),
  mockRecord: (root: string, id: number, sessionId: number) =>
    call<RecordingDraft[]>("mock_record", { root, id, sessionId }),
  mockRecordings: (sessionId: number) => call<RecordingDraft[]>("mock_recordings", { sessionId }),
  mockResolveRecording: (sessionId: number, path: string, revision: number) =>
    call<boolean>("mock_resolve_recording", { sessionId, path, revision }),

  // remote sync
  syncStatus: (root: string) => call<SyncStatusDto>("sync_status", { root }),
  syncPreview: (root: string) => call<Preview>("sync_preview", { root }),
  syncApply: (root: string, preview: Preview, request: ApplyRequest) =>
    call<SyncResultDto>("sync_apply", { root, preview, request }),
  syncDiff: (root: string, path: string) => call<string>("sync_diff", { root, path }),
  syncConfigure: (root: string, config: SyncConfigDto | null, secret: string | null, remoteUrl: string | null) =>
    call<AppSettings>("sync_configure", { root, config, secret, remoteUrl }),
  syncTest: (root: string, config: SyncConfigDto, secret: string | null, remoteUrl: string | null) =>
    call<null>("sync_test", { root, config, secret, remoteUrl }),
};

// ---------------------------------------------------------------- shell calls

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}
export interface SaveOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export const shell = {
  version: () => call<string>("plugin:app|version"),
  /** A folder or file chosen by the user, or null when the dialog was cancelled. */
  openOne: async (options: OpenOptions): Promise<string | null> => {
    const r = await call<string | string[] | null>("plugin:dialog|open", { ...options, multiple: false });
    return Array.isArray(r) ? (r[0] ?? null) : r;
  },
  save: (options: SaveOptions) => call<string | null>("plugin:dialog|save", { ...options }),
  closeWindow: () => call<null>("plugin:window|close"),
  destroyWindow: () => call<null>("plugin:window|destroy"),
};

/** A fresh id for one send: a random UUID, or a time-and-counter id where none is offered. */
let sendCounter = 0;
export function newSendId(): string {
  const c = (globalThis as { crypto?: { randomUUID?: () => string } }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  sendCounter += 1;
  return `send-${Date.now()}-${sendCounter}`;
}
