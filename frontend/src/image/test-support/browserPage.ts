// The page's image code built by Vite as the application builds it, as one script that the
// end-to-end check and the benchmark evaluate in the application's own page (see page-entry.ts).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendRoot = path.resolve(here, "../../..");

/**
 * Builds the page-side image code into outDir: as ES modules with the application's chunk split
 * ("entry.js" and its chunks), or as one script ("probe.js") that can be evaluated in the
 * application's page.
 */
export async function buildImagePage(outDir: string, format: "es" | "iife" = "es"): Promise<string[]> {
  await build({
    configFile: false,
    root: frontendRoot,
    publicDir: false,
    logLevel: "warn",
    build: {
      outDir,
      emptyOutDir: true,
      target: "chrome102",
      minify: format === "iife",
      assetsInlineLimit: 0,
      lib: {
        entry: path.join(here, "page-entry.ts"),
        formats: [format],
        name: "QuillanImageProbe",
        fileName: () => (format === "es" ? "entry.js" : "probe.js"),
      },
      chunkSizeWarningLimit: 100_000,
    },
  });
  return fs.readdirSync(outDir).filter((f) => f.endsWith(".js"));
}
