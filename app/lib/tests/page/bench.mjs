// By hand, not in CI: the page's first paint after the program starts, and
// the dashboard's frame rate while the program holds many live connections.
//
//   PENDRA_BIN=build/app/pendra node bench.mjs [CONNECTIONS]   (default 250)
//   BENCH_SCREEN=connections   measures that screen instead of the dashboard
//   BENCH_MODE=direct          connections go direct instead of through the node
//
// The engine admits at most 256 live connections, so more cannot be held.
// Prints the time from the start of `pendra` to the page's first contentful
// paint, and the frames Chromium drew during 5 s of the dashboard's refresh
// (from its trace), with the longest gap between two frames.
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

import { Home, freePort, getThrough, ssLink, startPendra, startSs, startWeb, tempDir, until } from "./peers.mjs";

const wanted = Number(process.argv[2] || 250);
const web = await startWeb();
const ssDir = tempDir("bench-ss");
const ss = await startSs(ssDir);
const home = new Home();
home.settings({ mixed_port: await freePort(), api_port: await freePort(), dns_nameserver: "127.0.0.1", test_url: web.url("/status/204"), log_level: "warn" });
const sub = web.subscription("/sub/bench.txt", [ssLink(ss.port, "bench")]);
const browser = await chromium.launch({ executablePath: process.env.PENDRA_CHROMIUM || "/usr/bin/chromium", headless: true, args: ["--proxy-server=direct://"] });
const held = [];
let pendra;
try {
  const started = Date.now();
  pendra = await startPendra(home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(pendra.boot);
  await page.waitForSelector("body[data-booted='1']");
  // The page's clock starts at its navigation; both clocks are this machine's.
  const [origin, fcp] = await page.evaluate(() => [performance.timeOrigin, performance.getEntriesByName("first-contentful-paint")[0]?.startTime]);
  console.log(`first contentful paint: ${(origin + fcp - started).toFixed(0)} ms after pendra started (${fcp.toFixed(0)} ms after the navigation)`);

  const call = (cmd, args) =>
    page.evaluate(async ([cmd, args]) => (await fetch("/ipc", { method: "POST", headers: { "Content-Type": "application/json", "X-Pendra-Ipc": "1" }, body: JSON.stringify({ cmd, args }) })).json(), [cmd, args || {}]);
  await call("pendra_subscription_add", { name: "bench", url: sub });
  const [node] = (await call("pendra_nodes")).ok;
  const proxy = (await call("pendra_connect", { nodeId: node.id })).ok;
  await call("pendra_proxy_mode", { mode: process.env.BENCH_MODE || "global" });
  for (let i = 0; i < wanted; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(wanted, i + 50); j++) batch.push(getThrough(proxy, web.url("/hold?" + j), { hold: true, ms: 20000 }));
    held.push(...(await Promise.all(batch)));
    if (held.length % 250 === 0) console.log(`  ${held.length} connections open`);
  }
  await until(async () => (await call("pendra_traffic")).ok.active_connections >= wanted, 60000, wanted + " live connections");
  console.log(`live connections: ${(await call("pendra_traffic")).ok.active_connections}`);

  const screen = process.env.BENCH_SCREEN || "dashboard";
  await page.click(`nav button[data-screen='${screen}']`);
  await page.waitForSelector(`main[data-screen='${screen}'][data-ready='1']`);
  const traceDir = tempDir("bench-trace");
  const tracePath = path.join(traceDir, "trace.json");
  await browser.startTracing(page, { path: tracePath, categories: ["devtools.timeline", "disabled-by-default-devtools.timeline.frame"] });
  // Frames are drawn only when something changes: a light animation keeps
  // the compositor producing them while the dashboard refreshes.
  await page.evaluate(() => {
    const dot = document.createElement("div");
    dot.style.cssText = "position:fixed;top:0;left:0;width:2px;height:2px;background:#888";
    document.body.append(dot);
    const tick = (t) => {
      dot.style.left = String(Math.floor(t / 16) % 100) + "px";
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
  await new Promise((r) => setTimeout(r, 5000));
  await browser.stopTracing();
  const events = JSON.parse(fs.readFileSync(tracePath, "utf8")).traceEvents;
  const frames = events.filter((e) => e.name === "DrawFrame" || e.name === "Commit").map((e) => e.ts).sort((a, b) => a - b);
  const draws = events.filter((e) => e.name === "DrawFrame").map((e) => e.ts).sort((a, b) => a - b);
  const use = draws.length > 10 ? draws : frames;
  const span = (use[use.length - 1] - use[0]) / 1e6;
  let worst = 0;
  for (let i = 1; i < use.length; i++) worst = Math.max(worst, (use[i] - use[i - 1]) / 1000);
  const refreshes = events.filter((e) => e.name === "ResourceSendRequest" && e.args?.data?.url?.endsWith("/ipc")).length;
  fs.rmSync(traceDir, { recursive: true, force: true });
  console.log(`frames: ${use.length} in ${span.toFixed(2)} s = ${(use.length / span).toFixed(1)} fps; longest gap ${worst.toFixed(1)} ms; ${refreshes} refresh calls`);
} finally {
  for (const h of held) h.request.destroy();
  await browser.close();
  if (pendra) await pendra.stop();
  await web.close();
  await ss.child.stop();
  home.remove();
  fs.rmSync(ssDir, { recursive: true, force: true });
}
