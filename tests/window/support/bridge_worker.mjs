// The worker behind openBridge (harness.mjs): it owns one `kelvanore --bridge` process, writes the
// requests the test's thread sends it, and hands each reply back through the port, waking the
// test's thread, which waits on the shared flag. The test's thread blocks meanwhile, so that a
// fixture made through the bridge reads like one made through `invoke`: a call, then its value.

import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { parentPort, workerData } from "node:worker_threads";

const { binary, env, port, flag } = workerData;
const signal = new Int32Array(flag);
const answer = (message) => {
  port.postMessage(message);
  Atomics.store(signal, 0, 1);
  Atomics.notify(signal, 0);
};

const child = spawn(binary, ["--bridge"], { env, stdio: ["pipe", "pipe", "pipe"] });
if (child.pid) Atomics.store(signal, 1, child.pid);
let errors = "";
child.stderr.on("data", (d) => (errors += d));
child.on("error", (e) => answer({ ended: true, error: String(e), errors }));
// "close" comes once the output is read to its end, so every reply is handed on before it.
child.on("close", (code, how) => answer({ ended: true, code, how, errors }));
// Replies are lines of JSON with the id of their request; the program also writes events, which
// have none.
createInterface({ input: child.stdout }).on("line", (line) => {
  if (!line) return;
  const reply = JSON.parse(line);
  if (typeof reply.id === "number") answer({ reply });
});
parentPort.on("message", (request) => {
  if (request === "close") child.stdin.end();
  else child.stdin.write(JSON.stringify(request) + "\n");
});
