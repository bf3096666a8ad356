// Starts the program's window for a test file: a private X server (Xvfb, -displayfd), a
// WebKitWebDriver on a free port, and a WebDriver session that launches the program with
// --automation in folders of its own. One start per test file:
//
//   import { startWindow } from "../window/support/harness.mjs";
//   const w = await startWindow({ env: { KELVANORE_TEST_COMMANDS: "1" } });
//   const reply = await w.invoke("settings_get");      // { ok: ... } or { err: ... }
//   await w.stop();
//
// The program is $KELVANORE_BINARY, else build/desktop/kelvanore of this checkout.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync, readFileSync, readdirSync, readlinkSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { MessageChannel, Worker, receiveMessageOnPort } from "node:worker_threads";

import { WebDriverClient } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, "../../..");
export const binary = process.env.KELVANORE_BINARY || join(repoRoot, "build/desktop/kelvanore");
export const pageUrl = "kelvanore://localhost/index.html";
// Screenshots and other artifacts of the window tests go under the build folder of the program
// (build/test-artifacts/NAME), or under $KELVANORE_ARTIFACTS.
export function artifactsDir(name) {
  const dir = join(process.env.KELVANORE_ARTIFACTS || join(dirname(dirname(binary)), "test-artifacts"), name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// Starts Xvfb and resolves with its display (":N"), which it writes to the given descriptor.
export function startXvfb() {
  return new Promise((resolveDisplay, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    let text = "";
    let errors = "";
    xvfb.stderr.on("data", (d) => (errors += d));
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolveDisplay({ process: xvfb, display: `:${text.trim()}` });
    });
    xvfb.on("error", reject);
    xvfb.on("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${errors}`)));
  });
}

// Whether the process `pid` holds the socket listening on 127.0.0.1:`port` (from /proc): a
// driver that answers on the port is this test's only then, not that of a test running beside it
// that took the same port first.
function listensOn(pid, port) {
  const local = `0100007F:${port.toString(16).toUpperCase().padStart(4, "0")}`;
  const line = readFileSync("/proc/net/tcp", "utf8").split("\n").find((l) => {
    const f = l.trim().split(/\s+/);
    return f[1] === local && f[3] === "0A";
  });
  if (!line) return false;
  const socket = `socket:[${line.trim().split(/\s+/)[9]}]`;
  try {
    return readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try {
        return readlinkSync(`/proc/${pid}/fd/${fd}`) === socket;
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

async function waitForDriver(client, driver, port, deadline) {
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${driver.exitCode}`);
    try {
      const status = await client.status();
      if (status && status.ready !== false && listensOn(driver.pid, port)) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error("WebKitWebDriver did not start");
}

// The folders of one program start: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME under one temporary folder.
export function makeSandbox() {
  const root = mkdtempSync(join(tmpdir(), "kelvanore-window-"));
  const dirs = { root, home: join(root, "home"), config: join(root, "config"), data: join(root, "data") };
  for (const d of [dirs.home, dirs.config, dirs.data]) mkdirSync(d, { recursive: true });
  dirs.env = { HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data };
  return dirs;
}

// The environment of a headless start of the program: PATH, the sanitizers' settings of the
// test's own run (a sanitizer build reads its suppressions and options from them) and `env`.
export function headlessEnv(env) {
  const passed = { PATH: process.env.PATH };
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[name] !== undefined) passed[name] = process.env[name];
  }
  return { ...passed, ...env };
}

// Runs `kelvanore invoke NAME ARGS` in the same folders; gives { code, out, err }.
export function invokeHeadless(env, name, args = {}) {
  const r = spawnSync(binary, ["invoke", name, JSON.stringify(args)], {
    env: headlessEnv(env),
    encoding: "utf8",
  });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// One `kelvanore --bridge` in the given folders for a run of calls, each answered before the next
// is sent, as `invoke` answers them, in one start of the program instead of one a call (a start of
// the sanitizer build costs about a tenth of a CPU second). `call(name, args)` gives
// { code, out, err } as invokeHeadless does; `close()` ends the program and waits for it, so that
// what it wrote is on disk before the caller goes on.
export function openBridge(env, { timeoutMs = 60000 } = {}) {
  // [0]: the worker has handed something on; [1]: the program's process id
  const flag = new SharedArrayBuffer(8);
  const signal = new Int32Array(flag);
  const { port1, port2 } = new MessageChannel();
  const worker = new Worker(new URL("./bridge_worker.mjs", import.meta.url), {
    workerData: { binary, env: headlessEnv(env), port: port2, flag },
    transferList: [port2],
  });
  let next = 0;
  let ended = null;
  // Blocks until the worker hands something on; gives it.
  const take = (what) => {
    for (;;) {
      const got = receiveMessageOnPort(port1);
      if (got) return got.message;
      Atomics.store(signal, 0, 0);
      const pending = receiveMessageOnPort(port1);
      if (pending) return pending.message;
      if (Atomics.wait(signal, 0, 0, timeoutMs) === "timed-out") {
        // the program would outlive the worker if it hangs; no id (0) when it never started, and
        // a kill of 0 would reach this whole process group
        const pid = Atomics.load(signal, 1);
        if (pid > 0) {
          try {
            process.kill(pid, "SIGKILL");
          } catch {}
        }
        worker.terminate();
        throw new Error(`kelvanore --bridge: no answer to ${what} in ${timeoutMs} ms`);
      }
    }
  };
  const failure = () => new Error(`kelvanore --bridge ended (${ended.code ?? ended.how ?? ended.error}): ${ended.errors}`);
  const call = (name, args = {}) => {
    if (ended) throw failure();
    const id = next++;
    worker.postMessage({ id, cmd: name, args });
    for (;;) {
      const m = take(name);
      if (m.ended) {
        ended = m;
        throw failure();
      }
      if (m.reply.id !== id) continue;
      const value = "ok" in m.reply ? m.reply.ok : m.reply.err;
      return { code: "ok" in m.reply ? 0 : 1, out: JSON.stringify(value), err: "" };
    }
  };
  const close = () => {
    if (!ended) {
      worker.postMessage("close");
      while (!ended) {
        const m = take("the end of input");
        if (m.ended) ended = m;
      }
    }
    worker.terminate();
    if (ended.code !== 0) throw failure();
  };
  return { call, close };
}

// Runs `kelvanore --bridge` with the given requests; gives the replies by id.
export function bridgeHeadless(env, requests) {
  const input = requests.map((r, i) => JSON.stringify({ id: i, cmd: r.cmd, args: r.args || {} })).join("\n") + "\n";
  const r = spawnSync(binary, ["--bridge"], { env: headlessEnv(env), input, encoding: "utf8" });
  const replies = [];
  for (const line of r.stdout.split("\n")) {
    if (!line) continue;
    const reply = JSON.parse(line);
    if (typeof reply.id === "number") replies[reply.id] = reply;
  }
  return replies;
}

export async function startWindow({ env = {}, sandbox = makeSandbox(), timeoutMs = 30000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  const x = await startXvfb();
  const programEnv = { ...sandbox.env, ...env };
  let driver;
  let port;
  let driverLog = "";
  const startDriver = async () => {
    port = await freePort();
    driverLog = "";
    driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: { ...process.env, ...programEnv, DISPLAY: x.display },
      stdio: ["ignore", "ignore", "pipe"],
    });
    driver.stderr.on("data", (d) => (driverLog += d));
    return new WebDriverClient(`http://127.0.0.1:${port}`);
  };
  // The driver, the program it started and the X server never outlive the test process, even
  // when a test throws before stop().
  const onExit = () => {
    driver?.kill("SIGKILL");
    x.process.kill("SIGKILL");
  };
  process.on("exit", onExit);
  const stopAll = async () => {
    process.removeListener("exit", onExit);
    driver?.kill("SIGTERM");
    x.process.removeAllListeners("exit");
    x.process.kill("SIGTERM");
  };
  try {
    // The port was free when chosen, but a test running beside this one may take it before the
    // driver listens on it: a driver that ends before it answers is started again on another.
    let client;
    for (let attempt = 1; ; attempt++) {
      client = await startDriver();
      try {
        await waitForDriver(client, driver, port, deadline);
        break;
      } catch (error) {
        if (driver.exitCode === null || attempt === 3) throw error;
      }
    }
    const session = await client.newSession({
      alwaysMatch: { "webkitgtk:browserOptions": { binary, args: ["--automation"] } },
    });
    await session.setTimeouts({ script: 30000, pageLoad: 30000, implicit: 0 });
    const w = new WindowUnderTest(session, sandbox, programEnv, x.display, stopAll, () => driverLog);
    await w.waitForBridge(deadline);
    return w;
  } catch (error) {
    await stopAll();
    error.message += `\n${driverLog}`;
    throw error;
  }
}

export class WindowUnderTest {
  constructor(session, sandbox, env, display, stopAll, driverLog) {
    this.session = session;
    this.sandbox = sandbox;
    this.env = env;
    this.display = display;
    this._stopAll = stopAll;
    this.driverLog = driverLog;
  }

  // Waits until the page has loaded and the bridge is there.
  async waitForBridge(deadline = Date.now() + 20000) {
    while (Date.now() < deadline) {
      try {
        const ready = await this.session.execute(
          "return document.readyState === 'complete' && !!window.__KELVANORE__;");
        if (ready) return;
      } catch {
        // the page is still loading
      }
      await sleep(50);
    }
    throw new Error(`the page did not load: ${this.driverLog()}`);
  }

  // One page call through the bridge: { ok: RESULT } or { err: ERROR }.
  invoke(cmd, args = {}) {
    return this.session.executeAsync(
      `const [cmd, args, done] = arguments;
       window.__KELVANORE__.invoke(cmd, args).then((ok) => done({ ok }), (err) => done({ err }));`,
      [cmd, args]);
  }

  // Many page calls at once; the replies in the order of the calls.
  invokeAll(calls) {
    return this.session.executeAsync(
      `const [calls, done] = arguments;
       Promise.all(calls.map(([cmd, args]) =>
         window.__KELVANORE__.invoke(cmd, args || {}).then((ok) => ({ ok }), (err) => ({ err })))).then(done);`,
      [calls]);
  }

  // Runs `body` as an async function in the page (arguments as `args`) and gives what it returns.
  run(body, args = []) {
    return this.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       (async (...args) => { ${body} })(...args).then(
         (value) => done({ value }), (error) => done({ error: String(error && error.stack || error) }));`,
      args).then((r) => {
        if (r && "error" in r) throw new Error(r.error);
        return r ? r.value : undefined;
      });
  }

  async stop() {
    await this.session.delete();
    await this._stopAll();
    rmSync(this.sandbox.root, { recursive: true, force: true });
  }
}
