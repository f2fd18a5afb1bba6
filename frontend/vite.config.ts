import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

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
  // Workers are ES modules, as the page creates them (`type: "module"`).
  worker: { format: "es" },
  envPrefix: "QUILLAN_",
});
