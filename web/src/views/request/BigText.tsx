// Response text in the page: pretty JSON as coloured tokens, and a large body in a view that lays
// out only the lines in sight.

import { useMemo, useState } from "preact/hooks";
import { HIGHLIGHT_LIMIT, jsonTokens, textLines } from "../../logic";

/** Pretty JSON as coloured tokens; text nodes only, so nothing a server sends can run. */
export function JsonText(props: { text: string }) {
  const tokens = useMemo(() => (props.text.length <= HIGHLIGHT_LIMIT ? jsonTokens(props.text) : null), [props.text]);
  if (!tokens) return <>{props.text}</>;
  return <>{tokens.map((t) => (t.t === "space" || t.t === "punct" ? t.v : <span class={`tok-${t.t}`}>{t.v}</span>))}</>;
}

const LINE_PX = 18; // the line height of .big-text
const VIEW_PX = 480;
const MIN_THUMB_PX = 24;

function JsonLine(props: { line: string }) {
  return (
    <>
      {jsonTokens(props.line).map((t) => (t.t === "space" || t.t === "punct" ? t.v : <span class={`tok-${t.t}`}>{t.v}</span>))}
      {"\n"}
    </>
  );
}

/**
 * A large body: only the lines in sight are in the page, so that a body of megabytes shows at once
 * and scrolls without laying the whole text out. The text is not split: only the offsets of its
 * lines are noted, and the lines in sight are cut out and highlighted.
 *
 * The view scrolls itself (wheel, keys, its own scrollbar) instead of being a scrolled box over a
 * spacer as tall as the text: a new scrolled box costs the window a composited layer, and under a
 * software renderer the frames that bring one in took 100-200 ms each. Lines wider than the view
 * still scroll sideways in a box of their own.
 */
export function BigText(props: { text: string; json: boolean }) {
  const lines = useMemo(() => textLines(props.text), [props.text]);
  const [wanted, setTop] = useState(0);
  const maxTop = Math.max(0, lines.count * LINE_PX - VIEW_PX + LINE_PX);
  const top = Math.min(Math.max(0, wanted), maxTop);
  const clamp = (y: number) => Math.min(Math.max(0, y), maxTop);
  const scrollTo = (y: number) => setTop(clamp(y));
  // from the place the last step left, which may not have been rendered yet (wheel events come
  // faster than frames)
  const scrollBy = (dy: number) => setTop((y) => clamp(clamp(y) + dy));
  const first = Math.floor(top / LINE_PX);
  const last = Math.min(lines.count, first + Math.ceil(VIEW_PX / LINE_PX) + 1);
  const shown: string[] = [];
  for (let i = first; i < last; i++) shown.push(lines.line(i));
  const thumb = Math.min(VIEW_PX, Math.max(MIN_THUMB_PX, (VIEW_PX * VIEW_PX) / (maxTop + VIEW_PX)));
  const thumbTop = maxTop === 0 ? 0 : (top / maxTop) * (VIEW_PX - thumb);
  const drag = (e: PointerEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const bar = e.currentTarget as HTMLElement;
    bar.setPointerCapture(e.pointerId);
    const fromY = e.clientY;
    const fromTop = top;
    const perPx = maxTop / Math.max(1, VIEW_PX - thumb);
    const move = (m: PointerEvent) => scrollTo(fromTop + (m.clientY - fromY) * perPx);
    const end = () => {
      bar.removeEventListener("pointermove", move);
      bar.removeEventListener("pointerup", end);
      bar.removeEventListener("pointercancel", end);
    };
    bar.addEventListener("pointermove", move);
    bar.addEventListener("pointerup", end);
    bar.addEventListener("pointercancel", end);
  };
  const page = VIEW_PX - 2 * LINE_PX;
  const keys: Record<string, number> = {
    ArrowDown: LINE_PX,
    ArrowUp: -LINE_PX,
    PageDown: page,
    PageUp: -page,
    " ": page,
    End: Infinity,
    Home: -Infinity,
  };
  return (
    <div
      class="big-text"
      aria-label="Response body"
      tabIndex={0}
      style={{ height: `${VIEW_PX}px` }}
      onWheel={(e) => {
        // sideways turns are the line box's own
        if (Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
        e.preventDefault();
        const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? page : 1;
        scrollBy(e.deltaY * unit);
      }}
      onKeyDown={(e) => {
        const by = keys[e.key];
        if (by === undefined || e.ctrlKey || e.altKey || e.metaKey) return;
        e.preventDefault();
        scrollBy(e.key === " " && e.shiftKey ? -by : by);
      }}
    >
      <div class="big-text-lines">
        <pre class="code" style={{ top: `${first * LINE_PX - top}px` }}>
          {props.json ? shown.map((l) => <JsonLine line={l} />) : shown.join("\n")}
        </pre>
      </div>
      {maxTop > 0 && (
        <div
          class="big-text-bar"
          aria-hidden="true"
          onPointerDown={(e) => {
            // a press on the track pages toward it
            const y = e.clientY - (e.currentTarget as HTMLElement).getBoundingClientRect().top;
            scrollBy(y < thumbTop ? -page : page);
          }}
        >
          <div class="big-text-thumb" style={{ top: `${thumbTop}px`, height: `${thumb}px` }} onPointerDown={drag} />
        </div>
      )}
    </div>
  );
}
