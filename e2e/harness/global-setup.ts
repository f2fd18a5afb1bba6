import fs from "node:fs";
import { startDevService, type DevService } from "./devservice";
import { appBinary, artifactsDir } from "./paths";

let service: DevService | undefined;

export async function setup(): Promise<void> {
  if (!fs.existsSync(appBinary)) throw new Error(`${appBinary} is missing: run \`make build\` first`);
  if (!process.env.DISPLAY) throw new Error("no display: run the end-to-end tests through `make e2e` (it starts Xvfb)");
  fs.mkdirSync(artifactsDir, { recursive: true });
  // Suites that need no service (the host's own tests) can run beside another run's service.
  if (process.env.QUILLAN_E2E_NO_SERVICE !== "1") service = await startDevService();
}

export async function teardown(): Promise<void> {
  await service?.stop();
}
