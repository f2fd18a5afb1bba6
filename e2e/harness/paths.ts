import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const buildDir = process.env.QUILLAN_BUILD_DIR
  ? path.resolve(process.env.QUILLAN_BUILD_DIR)
  : path.join(repoRoot, "build");
export const appBinary = path.join(buildDir, "quillan-desktop");
export const artifactsDir = path.join(buildDir, "e2e-artifacts");
