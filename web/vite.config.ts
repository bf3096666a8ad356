import { defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";

// The policy the window applies to the development address; the built page gets the release
// policy from the shell instead.
const developmentPolicy =
  "default-src 'self'; connect-src ipc: http://ipc.localhost ws://localhost:1420; " +
  "img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'";

// CodeMirror keeps the lines of 1,000 px beyond the visible part of an editor drawn, a constant of
// its view with no setting; each key redraws, lays out and paints them all, so a long body costs a
// key more than a short one. 200 px keeps a few lines above and below. 200 keys typed 20 ms apart
// in the window (bench/editor_typing.mjs, software GL with the frame's damage drawn, as the window
// sets it, taskset -c 0,1, a build on the other cores, load 11-18), CPU a key against 1,000 px: line 2,500 of a 5,004-line body 25.4 and 26.7
// ms against 27.0 and 32.3, a 10-line body 23.8 and 24.8 against 24.9 and 27.0; median of last key
// to text complete, large body, 0 and 17 ms against 6 and 187. The build fails when the view's
// code no longer holds the constant where it is expected, rather than leaving the margin as it was.
const editorViewportMargin = 200;
function codeMirrorViewportMargin(): Plugin {
  const uses = /\b1000 \/\* VP\.Margin \*\//g;
  const expected = 7;
  let changed = false;
  return {
    name: "codemirror-viewport-margin",
    apply: "build",
    transform(code, id) {
      if (!/[\\/]@codemirror[\\/]view[\\/]dist[\\/]index\.js$/.test(id)) return null;
      const found = code.match(uses)?.length ?? 0;
      if (found !== expected) this.error(`@codemirror/view: the viewport margin is used ${found} times, not ${expected}`);
      changed = true;
      return { code: code.replace(uses, `${editorViewportMargin} /* VP.Margin */`), map: null };
    },
    buildEnd(error) {
      if (!error && !changed) this.error("@codemirror/view: its dist/index.js was not in the build, the viewport margin is not set");
    },
  };
}

// One module script and one style sheet: the release policy allows no inline script and no
// evaluated code, and the shell embeds the output as it is. The output folder is the repository's
// dist/ unless the command line names another (scripts/web-check builds into a temporary folder).
export default defineConfig({
  plugins: [codeMirrorViewportMargin(), preact({ prerender: { enabled: false }, devToolsEnabled: false, prefreshEnabled: true })],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: true,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  server: {
    port: 1420,
    strictPort: true,
    headers: { "Content-Security-Policy": developmentPolicy },
  },
});
