import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// The policy the window applies to the development address; the built page gets the release
// policy from the shell instead.
const developmentPolicy =
  "default-src 'self'; connect-src ipc: http://ipc.localhost ws://localhost:1420; " +
  "img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'";

// One module script and one style sheet: the release policy allows no inline script and no
// evaluated code, and the shell embeds the output as it is. The output folder is the repository's
// dist/ unless the command line names another (scripts/web-check builds into a temporary folder).
export default defineConfig({
  plugins: [preact({ prerender: { enabled: false }, devToolsEnabled: false, prefreshEnabled: true })],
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
