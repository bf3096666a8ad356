// Workspace picker, the workspace's collections and the open collection's tree of requests.

import { Component } from "preact";
import { useLayoutEffect, useMemo, useState } from "preact/hooks";
import { buildTree, filterIndex, filterRequests, type TreeFolder } from "../logic";
import type { Store } from "../store";
import type { RequestEntryDto } from "../api";
import { menuOf } from "../menu";

/** At most this many filter matches are listed. */
const FILTER_SHOWN = 100;

interface RowProps {
  store: Store;
  entry: RequestEntryDto;
  depth: number;
  activePath: string | null;
  url?: boolean;
  key?: string;
}

/**
 * One request of the tree or of the filter's matches. A row renders again only when its own
 * props change, so a keystroke in the filter that keeps the same matches touches no row. A match
 * of the filter (`url`) builds its action buttons only while the pointer or the focus is in it:
 * they are hidden until then anyway, and a keystroke that changes the matches then lays out a
 * hundred rows of two lines, not a hundred toolbars besides. The rows of the matches are not
 * keyed: a keystroke that changes them puts the new texts into the rows already in the page
 * instead of building new ones, so `near` names the request that the pointer or focus came to.
 */
class RequestRow extends Component<RowProps, { near: string | null }> {
  state = { near: null as string | null };
  shouldComponentUpdate(next: RowProps, nextState: { near: string | null }): boolean {
    const p = this.props;
    return (
      next.entry !== p.entry ||
      next.depth !== p.depth ||
      next.url !== p.url ||
      next.store !== p.store ||
      (next.activePath === next.entry.path) !== (p.activePath === p.entry.path) ||
      nextState.near !== this.state.near
    );
  }
  render() {
    const { store, entry } = this.props;
    const active = this.props.activePath === entry.path;
    const near = () => {
      if (this.state.near !== entry.path) this.setState({ near: entry.path });
    };
    const actions = !this.props.url || this.state.near === entry.path;
    return (
      <li
        class={active ? "req active" : "req"}
        style={{ paddingLeft: `${this.props.depth * 12}px` }}
        onMouseEnter={this.props.url ? near : undefined}
        onFocusIn={this.props.url ? near : undefined}
        onContextMenu={menuOf(() => [
          { text: "Open", run: () => store.openEntry(entry) },
          { text: "Rename…", run: () => void store.renameRequest(entry.path) },
          { text: "Duplicate", run: () => void store.duplicateRequest(entry.path) },
          { text: "Move…", run: () => void store.moveRequest(entry.path) },
          { text: "Delete…", run: () => void store.deleteRequest(entry.path) },
        ])}
      >
        <button type="button" class="req-open" aria-label={`Open request ${entry.request.name}`} onClick={() => store.openEntry(entry)}>
          <span class={`method m-${entry.request.method}`}>{entry.request.method}</span> {entry.request.name}
          {this.props.url && <span class="req-url">{entry.request.url}</span>}
        </button>
        {actions && (
          <span class="req-actions">
            <button type="button" aria-label={`Rename ${entry.request.name}`} onClick={() => store.renameRequest(entry.path)}>
              ✎
            </button>
            <button type="button" aria-label={`Duplicate ${entry.request.name}`} onClick={() => store.duplicateRequest(entry.path)}>
              ❏
            </button>
            <button type="button" aria-label={`Move ${entry.request.name}`} onClick={() => store.moveRequest(entry.path)}>
              ⇄
            </button>
            <button type="button" aria-label={`Delete ${entry.request.name}`} onClick={() => store.deleteRequest(entry.path)}>
              ✕
            </button>
          </span>
        )}
      </li>
    );
  }
}

function Folder(props: {
  store: Store;
  folder: TreeFolder;
  depth: number;
  open: Set<string>;
  toggle: (p: string) => void;
  activePath: string | null;
  newRequest: (folder: string) => void;
  newFolder: (parent: string) => void;
}) {
  const { folder, depth, open } = props;
  return (
    <>
      {folder.folders.map((f) => {
        const isOpen = open.has(f.path);
        return (
          <>
            <li
              class="folder"
              style={{ paddingLeft: `${depth * 12}px` }}
              onContextMenu={menuOf(() => [
                { text: "New request", run: () => props.newRequest(f.path) },
                { text: "New folder…", run: () => props.newFolder(f.path) },
              ])}
            >
              <button type="button" aria-expanded={isOpen} aria-label={`Folder ${f.path}`} onClick={() => props.toggle(f.path)}>
                {isOpen ? "▾" : "▸"} {f.name}
              </button>
              <span class="req-actions">
                <button type="button" aria-label={`New request in ${f.path}`} title="New request" onClick={() => props.newRequest(f.path)}>
                  +
                </button>
                <button type="button" aria-label={`New folder in ${f.path}`} title="New folder" onClick={() => props.newFolder(f.path)}>
                  ⊞
                </button>
              </span>
            </li>
            {isOpen && (
              <Folder {...props} folder={f} depth={depth + 1} />
            )}
          </>
        );
      })}
      {folder.requests.map((e) => (
        <RequestRow store={props.store} entry={e} depth={depth} activePath={props.activePath} />
      ))}
    </>
  );
}

function SidebarView(props: { store: Store }) {
  const { store } = props;
  const s = store.s;
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [newName, setNewName] = useState("");
  const requests = s.collection?.requests;
  const root = s.collection?.root ?? null;
  // folders made here that hold no saved request yet, each in the collection it was made in
  const [made, setMade] = useState<{ root: string; path: string }[]>([]);
  const madeHere = useMemo(() => made.filter((m) => m.root === root).map((m) => m.path), [made, root]);
  const tree = useMemo(() => buildTree(requests ?? [], madeHere), [requests, madeHere]);
  const [filter, setFilter] = useState("");
  // a filter typed for one collection does not hide the tree of the next
  const [filterRoot, setFilterRoot] = useState(root);
  if (filterRoot !== root) {
    setFilterRoot(root);
    setFilter("");
  }
  // the filter's index is made at the first key typed into the filter, not with the tree
  const filtering = filter.trim() !== "";
  const index = useMemo(() => (filtering ? filterIndex(requests ?? []) : null), [requests, filtering]);
  const found = useMemo(() => (index && filtering ? filterRequests(index, filter, FILTER_SHOWN) : null), [index, filter]);
  // the filter's matches are in the page (bench/page_open reads the mark)
  useLayoutEffect(() => void performance.mark("filter-rendered"), [found]);
  const toggle = (p: string) => {
    const next = new Set(open);
    if (next.has(p)) next.delete(p);
    else next.add(p);
    setOpen(next);
  };
  const newRequest = (folder: string) => {
    setOpen(new Set([...open, folder]));
    store.newRequest(folder);
  };
  const newFolder = async (parent: string) => {
    const name = await store.ask("Name of the new folder", "Create folder", "Folder name", "");
    const clean = name?.trim().replace(/^\/+|\/+$/g, "");
    if (!clean) return;
    const path = parent ? `${parent}/${clean}` : clean;
    const into = store.s.collection?.root;
    if (!into) return;
    setMade((m) => [...m, { root: into, path }]);
    // its first request, saved into it, makes the folder on disk
    setOpen((o) => new Set([...o, parent, path].filter((x) => x !== "")));
    store.newRequest(path);
  };
  return (
    <aside class="sidebar">
      <label class="field">
        <span class="field-label">Workspace</span>
        <select
          aria-label="Workspace"
          value={s.settings?.activeWorkspaceRoot ?? ""}
          onChange={(e) => store.selectWorkspace((e.currentTarget as HTMLSelectElement).value)}
        >
          {s.settings?.workspaces.map((w) => (
            <option value={w.root}>{w.name}</option>
          ))}
        </select>
      </label>
      <label class="field">
        <span class="field-label">Collection</span>
        <select
          aria-label="Collection"
          value={s.collection?.root ?? ""}
          onChange={(e) => store.switchCollection((e.currentTarget as HTMLSelectElement).value)}
        >
          {!s.collection && <option value="">(none)</option>}
          {s.scan.map((c) => (
            <option value={c.root} disabled={c.error !== null} title={c.error ?? ""}>
              {c.error ? `${c.name} (${c.error})` : c.name}
            </option>
          ))}
        </select>
      </label>
      <form
        class="inline"
        onSubmit={(e) => {
          e.preventDefault();
          // the name typed stays in the field until the collection is made
          void store.createCollection(newName).then((made) => made && setNewName(""));
        }}
      >
        <input aria-label="New collection name" placeholder="New collection" value={newName} onInput={(e) => setNewName((e.currentTarget as HTMLInputElement).value)} />
        <button type="submit">Create collection</button>
      </form>
      {s.collection && (
        <>
          <div class="tree-head">
            <strong>{s.collection.meta.name}</strong>
            <button type="button" onClick={() => store.newRequest()}>
              New request
            </button>
            <button type="button" onClick={() => void newFolder("")}>
              New folder
            </button>
          </div>
          <input
            type="search"
            class="filter"
            aria-label="Filter requests"
            placeholder="Filter requests (Ctrl+P)"
            value={filter}
            onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Escape") setFilter("");
              else if (e.key === "Enter" && found && found.shown.length > 0) store.openEntry(found.shown[0]);
            }}
          />
          {requests && requests.length === 0 && <p class="empty">No requests yet. Press New request, or import one.</p>}
          {found ? (
            <>
              <ul class="tree matches" aria-label="Requests">
                {found.shown.map((e) => (
                  <RequestRow store={store} entry={e} depth={0} activePath={store.active?.savedPath ?? null} url />
                ))}
              </ul>
              {found.total === 0 && <p class="empty">No request matches “{filter.trim()}”.</p>}
              {found.total > found.shown.length && (
                <p class="muted">
                  {found.shown.length} of {found.total} shown; type more to narrow.
                </p>
              )}
            </>
          ) : (
            <ul class="tree" aria-label="Requests">
              <Folder
                store={store}
                folder={tree}
                depth={0}
                open={open}
                toggle={toggle}
                activePath={store.active?.savedPath ?? null}
                newRequest={newRequest}
                newFolder={(parent) => void newFolder(parent)}
              />
            </ul>
          )}
        </>
      )}
    </aside>
  );
}

/**
 * The sidebar renders again only when what it shows changed: typing in a request tab leaves a
 * tree of thousands of requests alone.
 */
export class Sidebar extends Component<{ store: Store }> {
  private shown: unknown[] = [];
  private slices(): unknown[] {
    const s = this.props.store.s;
    return [s.settings, s.scan, s.collection, this.props.store.active?.savedPath ?? null];
  }
  shouldComponentUpdate(): boolean {
    const next = this.slices();
    const changed = next.some((v, i) => v !== this.shown[i]);
    if (changed) this.shown = next;
    return changed;
  }
  render() {
    this.shown = this.slices();
    return <SidebarView store={this.props.store} />;
  }
}
