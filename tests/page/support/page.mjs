// Drives the page in the real window (the window tests' harness) the way a user does: controls
// are found by their label or aria-label, or by a button's text; typing goes through WebDriver,
// or through the X server as real key and pointer events (xdotool, XTEST).
//
//   const p = await openPage({ dialogs: ["/some/folder"], prepare: (sandbox, invoke) => ... });
//   await p.click(p.button("Create collection"));
//   await p.see("Saved.");
//   await p.stop();

import { execFileSync, spawn } from "node:child_process";
import { writeFileSync, readFileSync, readdirSync, existsSync } from "node:fs";
import { join } from "node:path";
import { makeSandbox, startWindow, invokeHeadless, openBridge } from "../../window/support/harness.mjs";

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const CTRL = "\uE009";
export const ENTER = "\uE007";
export const NO_KEY = "\uE000";
export const ESCAPE = "\uE00C";
export const TAB = "\uE004";

function quoted(text) {
  // an XPath string literal for any text
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split('"').map((p) => `"${p}"`).join(`, '"', `)})`;
}

export class Page {
  constructor(w, dialogFile) {
    this.w = w;
    this.s = w.session;
    this.dirs = w.sandbox;
    this.dialogFile = dialogFile;
  }

  /** `kelvanore invoke` in the window's own folders: fixtures made through the commands. */
  invoke(name, args = {}) {
    const r = invokeHeadless(this.w.env, name, args);
    if (r.code !== 0) throw new Error(`invoke ${name}: ${r.out}${r.err}`);
    return JSON.parse(r.out);
  }

  /** `kelvanore invoke` that may fail: { ok } or { err }, the values the page gets. */
  reply(name, args = {}) {
    const r = invokeHeadless(this.w.env, name, args);
    const value = JSON.parse(r.out);
    return r.code === 0 ? { ok: value } : { err: value };
  }

  // Waits are generous: on a loaded two-core machine a start of the mock server or a reload can
  // take seconds. A wait that runs out is a failure, never a measurement.
  async until(fn, what, ms = 30000) {
    const end = Date.now() + ms;
    let last;
    for (;;) {
      try {
        last = await fn();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      if (Date.now() > end) {
        // what the page showed when the wait ran out, so that a failure on a slow machine explains itself
        let shown = "";
        try {
          shown = String(await this.text()).slice(0, 3000);
        } catch {}
        // and the end of what the program, its web process and the driver wrote to stderr: a page
        // that never got its answers shows only "Loading…"
        const log = this.w.driverLog().slice(-4000);
        throw new Error(`timed out waiting for ${what}: ${last instanceof Error ? last.message : last}\n--- the page showed:\n${shown}\n--- the program's log ended with:\n${log}`);
      }
      await sleep(50);
    }
  }

  text() {
    return this.s.execute("return document.body.innerText;");
  }

  /** Waits until the page shows the text. */
  see(text, ms) {
    return this.until(async () => (await this.text()).includes(text), JSON.stringify(text), ms);
  }

  async xpath(xp) {
    const v = await this.s.cmd("POST", "/element", { using: "xpath", value: xp });
    return v[ELEMENT];
  }

  /** The control whose aria-label is the text (waits for it). */
  label(text) {
    return this.until(() => this.s.findElement(`[aria-label=${JSON.stringify(text)}]`), `control ${text}`);
  }

  /** The button whose visible text is the text (waits for it). */
  button(text) {
    return this.until(() => this.xpath(`//button[normalize-space()=${quoted(text)}]`), `button ${text}`);
  }

  /** The button of the open question box whose text is the text (waits for it). */
  answer(text) {
    return this.click(this.until(() => this.xpath(`//*[@role="dialog"]//button[normalize-space()=${quoted(text)}]`), `answer ${text}`));
  }

  async click(element) {
    await this.s.click(await element);
  }

  async type(element, keys) {
    await this.s.cmd("POST", `/element/${await element}/value`, { text: keys });
  }

  /** Presses and lets go of each key of the text in turn, as WebDriver key actions. */
  async keys(text) {
    const actions = [];
    for (const k of text) actions.push({ type: "keyDown", value: k }, { type: "keyUp", value: k });
    await this.s.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.s.cmd("DELETE", "/actions");
  }

  /** xdotool on the window's X server: real input through XTEST. */
  xdotool(...args) {
    return execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: this.w.display }, encoding: "utf8" });
  }

  /** Where an element's middle is on the screen. */
  async screenPoint(element) {
    const r = await this.s.execute(
      "const b = arguments[0].getBoundingClientRect(); return { x: b.left + b.width / 2, y: b.top + Math.min(b.height / 2, 12) };",
      [{ [ELEMENT]: await element }],
    );
    const w = await this.s.windowRect();
    return { x: Math.round(w.x + r.x), y: Math.round(w.y + r.y) };
  }

  /** A real click (button 1, or 3 for the context menu) on the element, through the X server. */
  async xclick(element, button = 1) {
    const { x, y } = await this.screenPoint(element);
    // `mousemove --sync` waits until the pointer has left where it was, which a pointer already on
    // the point never does: xdotool gives up on it only after 15 s (500 looks, 30 ms apart). A
    // click on the point where the last one went is made where the pointer is.
    const at = this.xdotool("getmouselocation", "--shell");
    const [px, py] = ["X", "Y"].map((axis) => Number(new RegExp(`^${axis}=(-?\\d+)$`, "m").exec(at)?.[1]));
    if (px === x && py === y) this.xdotool("click", String(button));
    else this.xdotool("mousemove", "--sync", String(x), String(y), "click", String(button));
  }

  /** Real key presses through the X server: `xkey("Return")`, `xkey("ctrl+z")`. */
  xkey(...names) {
    this.xdotool("key", "--clearmodifiers", ...names);
  }

  /** Real typing of a text through the X server, key by key. */
  xtype(text) {
    this.xdotool("type", "--clearmodifiers", "--delay", "20", text);
  }

  /** Replaces a field's whole value, as a paste would. */
  async fill(element, value) {
    await this.s.execute(
      "const e = arguments[0]; e.focus(); e.value = arguments[1]; e.dispatchEvent(new Event('input', { bubbles: true }));",
      [{ [ELEMENT]: await element }, value],
    );
  }

  async choose(element, value) {
    await this.s.execute(
      "const e = arguments[0]; e.value = arguments[1]; e.dispatchEvent(new Event('change', { bubbles: true }));",
      [{ [ELEMENT]: await element }, value],
    );
  }

  async value(element) {
    return this.s.execute("return arguments[0].value;", [{ [ELEMENT]: await element }]);
  }

  /** The dialogs the page opened so far, with their arguments. */
  dialogCalls() {
    const file = this.dialogFile + ".calls";
    return existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l)) : [];
  }

  stop() {
    return this.w.stop();
  }
}

/**
 * A script for the page that finds where the end of the body editor's line `n` is on the screen,
 * relative to the page, and scrolls toward the line; it returns null while the line is not drawn
 * in the editor's view yet, so that it is run until it answers.
 */
export function bodyLineEnd(n) {
  return `
    const content = document.querySelector('.cm-content[aria-label="Body"]');
    const scroller = content.parentElement;
    const gutter = () => [...document.querySelectorAll(".cm-lineNumbers .cm-gutterElement")].find((g) => g.textContent === "${n}");
    if (!gutter()) {
      // toward the line from the lines drawn, a line's height a line (the heights of lines not drawn yet are guessed)
      const drawn = [...document.querySelectorAll(".cm-lineNumbers .cm-gutterElement")].filter((g) => Number(g.textContent) > 0);
      const mid = drawn[drawn.length >> 1];
      scroller.scrollTop += (${n} - Number(mid.textContent)) * mid.getBoundingClientRect().height;
    }
    const g = gutter();
    if (!g) return null;
    const line = g.getBoundingClientRect(), box = scroller.getBoundingClientRect();
    if (line.top < box.top || line.bottom > box.bottom) {
      scroller.scrollTop += line.top - (box.top + box.height / 2);
      return null;
    }
    return { x: content.getBoundingClientRect().right - 10, y: line.top + line.height / 2 };`;
}

/** The web process of the page's window: the one whose HOME is the window's own. */
export function windowWebProcess(p) {
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${p.dirs.home}`)) return pid;
    } catch {
      // gone, or not ours
    }
  }
  throw new Error("no web process of the window");
}

/**
 * The page's web process, every thread of it, on one of this test's cores with three busy loops
 * beside it, so that the page takes keys and clicks more slowly than they are made; the function
 * returned gives it its cores back.
 */
export function slowPage(p) {
  const web = windowWebProcess(p);
  const cores = readFileSync("/proc/self/status", "utf8").match(/^Cpus_allowed_list:\s*(\S+)/m)[1];
  const core = cores.split(/[,-]/)[0];
  execFileSync("taskset", ["-a", "-p", "-c", core, web], { stdio: "ignore" });
  const loops = [0, 1, 2].map(() => spawn("taskset", ["-c", core, process.execPath, "-e", "for (;;) {}"], { stdio: "ignore" }));
  return () => {
    for (const l of loops) l.kill("SIGKILL");
    execFileSync("taskset", ["-a", "-p", "-c", cores, web], { stdio: "ignore" });
  };
}

/**
 * Starts the program's window on fresh folders; `dialogs` (a list, or a function of the sandbox giving one) answers the page's dialogs in order. `prepare(sandbox, invoke)`
 * runs before the window opens, to lay fixtures down through the headless commands.
 */
export async function openPage({ prepare, dialogs = [], env = {} } = {}) {
  const sandbox = makeSandbox();
  const dialogFile = join(sandbox.root, "dialogs.json");
  writeFileSync(dialogFile, JSON.stringify(typeof dialogs === "function" ? dialogs(sandbox) : dialogs));
  const programEnv = { KELVANORE_TEST_COMMANDS: "1", KELVANORE_TEST_DIALOGS: dialogFile, ...env };
  if (prepare) {
    // The fixtures' calls go through one headless start, ended before the window opens.
    const bridge = openBridge({ ...sandbox.env, ...programEnv });
    try {
      await prepare(sandbox, (name, args = {}) => {
        const r = bridge.call(name, args);
        if (r.code !== 0) throw new Error(`invoke ${name}: ${r.out}${r.err}`);
        return JSON.parse(r.out);
      });
    } catch (e) {
      // the fixture's own failure is the one to see, not one of closing the program after it
      try {
        bridge.close();
      } catch {}
      throw e;
    }
    bridge.close();
  }
  const w = await startWindow({ sandbox, env: programEnv });
  return new Page(w, dialogFile);
}
