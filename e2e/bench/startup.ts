// Start-up benchmark: time from spawning the executable to the page's first paint, cold (new
// profile) and warm (same profile again), and the idle memory of all its processes.
// Run: make bench-startup (prints medians of several runs).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import { App, newHome } from "../harness/app";

const RUNS = Number(process.env.RUNS ?? 5);

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

function processTree(pid: number): number[] {
  const out = execFileSync("ps", ["-e", "-o", "pid=,ppid="], { encoding: "utf8" });
  const children = new Map<number, number[]>();
  for (const line of out.trim().split("\n")) {
    const [p, pp] = line.trim().split(/\s+/).map(Number);
    children.set(pp, [...(children.get(pp) ?? []), p]);
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}

/** Proportional set size of a process tree in MiB (shared pages split between the sharers). */
function pssMiB(pid: number): number {
  let kb = 0;
  for (const p of processTree(pid)) {
    try {
      const text = fs.readFileSync(`/proc/${p}/smaps_rollup`, "utf8");
      const m = /^Pss:\s+(\d+) kB/m.exec(text);
      if (m) kb += Number(m[1]);
    } catch {
      // the process ended
    }
  }
  return kb / 1024;
}

async function firstPaintMs(home: string): Promise<{ ms: number; app: App }> {
  const t0 = performance.now();
  const app = await App.launch({ home });
  // performance.timeOrigin is the navigation start in wall-clock time; first paint is relative to it.
  const paint = await app.page.evaluate(async () => {
    for (;;) {
      const e = performance.getEntriesByName("first-contentful-paint")[0] ?? performance.getEntriesByName("first-paint")[0];
      if (e) return performance.timeOrigin + e.startTime;
      await new Promise((r) => setTimeout(r, 20));
    }
  });
  const spawnWall = Date.now() - (performance.now() - t0);
  return { ms: paint - spawnWall, app };
}

const cold: number[] = [];
const warm: number[] = [];
const memory: number[] = [];
for (let i = 0; i < RUNS; i++) {
  const home = newHome();
  const a = await firstPaintMs(home);
  cold.push(a.ms);
  await a.app.stop();
  const b = await firstPaintMs(home);
  warm.push(b.ms);
  await new Promise((r) => setTimeout(r, 5000));
  memory.push(pssMiB(b.app.proc.pid!));
  await b.app.stop();
  fs.rmSync(home, { recursive: true, force: true });
}
console.log(`start-up to first paint, cold: median ${median(cold).toFixed(0)} ms (${cold.map((x) => x.toFixed(0)).join(", ")})`);
console.log(`start-up to first paint, warm: median ${median(warm).toFixed(0)} ms (${warm.map((x) => x.toFixed(0)).join(", ")})`);
console.log(`idle memory (PSS of all processes): median ${median(memory).toFixed(0)} MiB (${memory.map((x) => x.toFixed(0)).join(", ")})`);
