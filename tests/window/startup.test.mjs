// Start-up of the window with a display: the setup hook runs in the loop before the window and
// fails as the headless shell does; nothing opens.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { join } from "node:path";

import { binary, headlessEnv, invokeHeadless, makeSandbox, startXvfb } from "./support/harness.mjs";

test("a failing setup stops the window with the headless shell's report", async () => {
  const x = await startXvfb();
  const sandbox = makeSandbox();
  try {
    const settings = join(sandbox.config, "com.kelvanore.desktop", "settings.json");
    mkdirSync(join(sandbox.config, "com.kelvanore.desktop"), { recursive: true });
    for (const text of ["[1]"]) {
      writeFileSync(settings, text);
      const headless = invokeHeadless(sandbox.env, "settings_get");
      for (const args of [[], ["--automation"]]) {
        const r = spawnSync(binary, args, {
          // The sanitizer settings of a sanitizer build pass through (suppressions of GTK's leaks).
          env: headlessEnv({ ...sandbox.env, DISPLAY: x.display }),
          encoding: "utf8",
          timeout: 20000,
        });
        assert.equal(r.status, 3, `${JSON.stringify(text)} ${args}: ${r.stderr}`);
        assert.equal(r.stderr, headless.err);
        assert.match(r.stderr, /^settings_error: invalid app settings\n/);
        assert.equal(readFileSync(settings, "utf8"), text);
      }
    }
  } finally {
    x.process.removeAllListeners("exit");
    x.process.kill("SIGTERM");
    rmSync(sandbox.root, { recursive: true, force: true });
  }
});
