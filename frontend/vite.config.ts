import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

/**
 * Packages whose browser build needs a document take their worker build in
 * workers: the Markdown reader's entity decoder parses entities through a DOM
 * element, which a worker lacks.
 */
function workerEntryPoints(): Plugin {
  const entries: Record<string, string> = {
    "decode-named-character-reference": "./node_modules/decode-named-character-reference/index.js",
  };
  return {
    name: "quillan-worker-entry-points",
    enforce: "pre",
    resolveId(source) {
      const entry = entries[source];
      return entry ? fileURLToPath(new URL(entry, import.meta.url)) : null;
    },
  };
}

// The page runs inside Qt WebEngine 6.4 (Chromium 102): syntax is lowered to it;
// colours and missing APIs are handled by PostCSS and src/polyfills.ts.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    target: "chrome102",
    cssTarget: "chrome102",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
  },
  worker: {
    // Workers are ES modules, as the page creates them (`type: "module"`).
    format: "es",
    plugins: () => [workerEntryPoints()],
  },
  envPrefix: "QUILLAN_",
});
