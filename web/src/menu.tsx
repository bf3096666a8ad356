// The page's own context menu. A right click (or the menu key) in a field offers cut, copy, paste
// and select all; on a row of the tree, the row's actions; anywhere else nothing: the web view's
// own menu, with its navigation, is never shown. The menu takes the keyboard (arrows, Return,
// Escape) and gives the focus back where it was.

import type { JSX } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

export interface MenuItem {
  text: string;
  run: () => void;
  disabled?: boolean;
}

interface Open {
  x: number;
  y: number;
  items: MenuItem[];
  back: HTMLElement | null;
}

let show: ((open: Open | null) => void) | null = null;
let shownFor: Event | null = null;

/** Opens the menu for a context-menu event with these items (a row's actions). */
export function openMenu(e: MouseEvent, items: MenuItem[]) {
  e.preventDefault();
  shownFor = e;
  const back = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  show?.({ x: e.clientX, y: e.clientY, items, back });
}

/** The menu handler of a row: `onContextMenu={menuOf(() => items)}`. */
export function menuOf(items: () => MenuItem[]): JSX.MouseEventHandler<HTMLElement> {
  return (e) => openMenu(e as unknown as MouseEvent, items());
}

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLElement;

function editableField(target: EventTarget | null): Field | null {
  if (!(target instanceof Element)) return null;
  const f = target.closest<HTMLElement>("input, textarea, [contenteditable=true], [contenteditable='']");
  if (!f) return null;
  if (f instanceof HTMLInputElement && ["checkbox", "radio", "button", "submit", "file", "range", "color"].includes(f.type)) return null;
  return f;
}

function fieldItems(field: Field): MenuItem[] {
  const readOnly = (field as HTMLInputElement).readOnly === true || (field as HTMLInputElement).disabled === true;
  const act = (command: string) => () => {
    field.focus();
    document.execCommand(command);
  };
  return [
    { text: "Cut", run: act("cut"), disabled: readOnly },
    { text: "Copy", run: act("copy") },
    { text: "Paste", run: act("paste"), disabled: readOnly },
    {
      text: "Select all",
      run: () => {
        field.focus();
        if (field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement) field.select();
        else document.execCommand("selectAll");
      },
    },
  ];
}

export function ContextMenu() {
  const [open, setOpen] = useState<Open | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    show = setOpen;
    const onMenu = (e: MouseEvent) => {
      if (shownFor === e) return;
      e.preventDefault();
      const field = editableField(e.target);
      if (!field) return setOpen(null);
      // the field keeps its selection: the menu acts on it as it stood
      setOpen({ x: e.clientX, y: e.clientY, items: fieldItems(field), back: field });
    };
    document.addEventListener("contextmenu", onMenu);
    return () => {
      document.removeEventListener("contextmenu", onMenu);
      show = null;
    };
  }, []);
  useLayoutEffect(() => {
    if (!open || !box.current) return;
    // kept inside the window
    const b = box.current;
    const r = b.getBoundingClientRect();
    b.style.left = `${Math.max(0, Math.min(open.x, window.innerWidth - r.width))}px`;
    b.style.top = `${Math.max(0, Math.min(open.y, window.innerHeight - r.height))}px`;
    b.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
    const away = (e: Event) => {
      if (!(e.target instanceof Node) || !b.contains(e.target)) setOpen(null);
    };
    document.addEventListener("pointerdown", away, true);
    window.addEventListener("blur", () => setOpen(null), { once: true });
    return () => document.removeEventListener("pointerdown", away, true);
  }, [open]);
  if (!open) return null;
  const close = (then?: () => void) => {
    setOpen(null);
    open.back?.focus();
    then?.();
  };
  return (
    <div
      class="context-menu"
      role="menu"
      ref={box}
      style={{ left: `${open.x}px`, top: `${open.y}px` }}
      onKeyDown={(e) => {
        const items = [...(box.current?.querySelectorAll<HTMLButtonElement>("button:not([disabled])") ?? [])];
        const at = items.indexOf(document.activeElement as HTMLButtonElement);
        if (e.key === "Escape") close();
        else if (e.key === "ArrowDown") items[(at + 1) % items.length]?.focus();
        else if (e.key === "ArrowUp") items[(at - 1 + items.length) % items.length]?.focus();
        else if (e.key === "Tab") close();
        else return;
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      {open.items.map((item) => (
        <button type="button" role="menuitem" disabled={item.disabled} onClick={() => close(item.run)}>
          {item.text}
        </button>
      ))}
    </div>
  );
}
