// Builds the page-side image code as one script for the application's page:
//   npx tsx src/image/test-support/build-probe.ts OUT_DIR
// prints the path of the script.
import path from "node:path";
import { buildImagePage } from "./browserPage";

const out = path.resolve(process.argv[2] ?? "image-probe");
await buildImagePage(out, "iife");
process.stdout.write(path.join(out, "probe.js") + "\n");
