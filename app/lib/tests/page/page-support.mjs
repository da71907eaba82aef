// What every page suite shares: the browser, one program with one page on it,
// and the readers of what the page shows. Each *.test.mjs file runs in a
// process of its own and calls usePage() once at its top.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before } from "node:test";

import { Home, freePort, pendraBin, startPendra, startSs, startWeb, tempDir, until } from "./peers.mjs";

const chromiumPath = process.env.PENDRA_CHROMIUM || "/usr/bin/chromium";
const artifacts = process.env.PENDRA_PAGE_ARTIFACTS || path.join(import.meta.dirname, "artifacts");
export const hostile = "<img src=x onerror=alert(1)>";
export const screens = ["dashboard", "nodes", "subscriptions", "rules", "connections", "settings", "lan", "assistant", "ai", "logs", "diagnostics", "xray", "stats"];

// What a suite needs, as [path, what it is]: under CI a missing piece fails,
// elsewhere the suite skips (the answer is the skip's reason, or false).
export function skipWithout(needs) {
  const absent = needs.filter(([p]) => !fs.existsSync(p)).map(([, what]) => what);
  if (absent.length > 0 && process.env.CI === "true") throw new Error("page tests cannot run: missing " + absent.join(", "));
  return absent.length > 0 ? "missing " + absent.join(", ") : false;
}
// What every suite needs.
export const skip = skipWithout([
  [pendraBin, "the program (build it first)"],
  [chromiumPath, "chromium (scripts/setup installs it)"],
  [path.join(import.meta.dirname, "node_modules/playwright-core"), "node_modules (scripts/test runs npm ci)"],
  ["/usr/bin/ss-server", "ss-server (scripts/setup installs shadowsocks-libev)"],
  ["/usr/bin/Xvfb", "Xvfb (scripts/setup installs xvfb)"],
]);

let browser;
// Launches the browser for the file's tests and closes it after them.
export function usePage() {
  before(async () => {
    if (skip) return;
    fs.mkdirSync(artifacts, { recursive: true });
    const { chromium } = await import("playwright-core");
    browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--proxy-server=direct://"] });
  });
  after(async () => {
    if (browser) await browser.close();
  });
}

// The browser itself, for a test that needs a second context of its own.
export function theBrowser() {
  return browser;
}

// One program, one page on it, and what the page showed of itself.
export async function session(t, home, args = [], env = {}) {
  const pendra = await startPendra(home, args, env);
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const dialogs = [];
  const pageErrors = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error") pageErrors.push(m.text());
  });
  t.after(async () => {
    // How the page looked at the end, and what it said, for a failed run.
    const name = t.name.replace(/[^\p{L}\p{N}]+/gu, "-").slice(0, 60);
    await page.screenshot({ path: path.join(artifacts, "end-" + name + ".png") }).catch(() => {});
    const said = await page.evaluate(() => [document.body.className, JSON.stringify(document.body.dataset), document.getElementById("status")?.textContent]).catch((e) => [e.message]);
    fs.writeFileSync(path.join(artifacts, "end-" + name + ".txt"), said.join("\n") + "\n" + pageErrors.join("\n") + "\n");
    await context.close();
    const ended = await pendra.stop();
    assert.equal(ended.code, 0, "pendra did not end cleanly:\n" + pendra.output);
  });
  await page.goto(pendra.boot);
  await page.waitForSelector("body[data-booted='1']", { timeout: 20000 });
  const s = {
    pendra,
    page,
    dialogs,
    pageErrors,
    async open(id) {
      await page.click(`nav button[data-screen='${id}']`);
      await page.waitForSelector(`main[data-screen='${id}'][data-ready='1']`);
    },
    // The door's own answer to a call, for comparing with what the page shows.
    call(cmd, args) {
      return page.evaluate(
        async ([cmd, args]) =>
          (await fetch("/ipc", { method: "POST", headers: { "Content-Type": "application/json", "X-Pendra-Ipc": "1" }, body: JSON.stringify({ cmd, args }) })).json(),
        [cmd, args || {}],
      );
    },
    shot(name) {
      return page.screenshot({ path: path.join(artifacts, name + ".png"), fullPage: true });
    },
  };
  return s;
}

// Waits until the element's text is `want`; a timeout names what was shown.
export async function shows(page, selector, want, ms = 10000) {
  let seen;
  try {
    await until(async () => (seen = await page.textContent(selector)) === want, ms, want);
  } catch {
    assert.equal(seen, want, selector);
  }
}

// Every remote service of the program on loopback: the web peer, or a
// closed port where none answers.
export function settingsFor(web, extra) {
  return {
    dns_nameserver: "127.0.0.1",
    test_url: web.url("/status/204"),
    log_level: "info",
    xray_api_base: "https://127.0.0.1:1",
    xray_download_base: "https://127.0.0.1:1",
    xray_asset_host: "127.0.0.1",
    exit_ip_lookup_base: web.url(""),
    connectivity_check_host: "127.0.0.1:" + web.port,
    net_diag_probe_urls: [web.url("/status/204")],
    ...extra,
  };
}

// The buttons of a screen that show the program's answer on the page, with
// the place it goes; `ask` when the page asks before it runs; `online` when
// it reaches sites outside this machine through a node (pressed only while
// no node is connected, when it refuses at once).
const answering = {
  settings: [{ label: "检查界面更新", out: "#ui-update" }],
  diagnostics: [
    { label: "运行诊断", out: "#diag-out" },
    { label: "网络诊断", out: "#diag-out" },
    { label: "流媒体解锁测试", out: "#diag-out", online: true },
    { label: "完整性检查", out: "#diag-out" },
    { label: "重建完整性基线", out: "#diag-out", ask: "继续" },
    { label: "上传诊断报告", out: "#diag-out", ask: "继续" },
  ],
  xray: [{ label: "检查更新", out: "#xray-out" }],
  stats: [{ label: "立即发送", out: "main" }],
};

// Opens every screen, presses the buttons that show answers, and reads what
// a user sees: no element may show as "[object …]". Answers the visible text
// of each screen and of each pressed button's answer.
export async function readEveryScreen(s, { connected }) {
  const { page } = s;
  const seen = {};
  const clean = (where, text) => {
    assert.ok(!/\[object /.test(text), where + " shows an element as text:\n" + text);
    seen[where] = text;
  };
  for (const id of screens) {
    await s.open(id);
    clean(id, await page.locator("body").innerText());
    for (const { label, out, ask, online } of answering[id] || []) {
      if (online && connected) continue;
      const button = page.locator("main button", { hasText: label }).first();
      await button.click();
      if (ask) await page.locator("dialog.confirm").getByRole("button", { name: ask }).click();
      await until(async () => await button.isEnabled(), 30000, label + " to end");
      clean(id + " " + label, (await page.locator(out).innerText()) + "\n" + (await page.locator("main .outcome").first().innerText()));
    }
  }
  return seen;
}

export async function freePorts(n) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(await freePort());
  return out;
}

// A fresh data folder for one test, removed after it, with the settings
// that point the program at the suite's web peer; the first two of its n
// claimed ports are the mixed and the door's, the rest the test's own.
export async function homeFor(t, web, n = 2) {
  const home = new Home();
  t.after(() => home.remove());
  const ports = await freePorts(n);
  home.settings(settingsFor(web, { mixed_port: ports[0], api_port: ports[1] }));
  return { home, ports };
}

// The peers most suites share, started before a suite's tests and ended
// after them: the web peer and an ss-server. Called inside a describe; the
// fields fill in as the suite starts.
export function useWebAndSs() {
  const peers = {};
  let dir;
  before(async () => {
    if (skip) return;
    peers.web = await startWeb();
    dir = tempDir("ss");
    peers.ss = await startSs(dir);
  });
  after(async () => {
    if (peers.web) await peers.web.close();
    if (peers.ss) await peers.ss.child.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });
  return peers;
}
