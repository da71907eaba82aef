// A back end that dies under a connection, as the page shows it: connected
// through the page to a node only Xray serves, the Xray child is killed from
// outside, and the dashboard turns to the failed state with the engine's
// reason by itself (no click, no reload), never saying connected again.
//
//   PENDRA_BIN=build/app/pendra PENDRA_FAKE_XRAY=build/tarvo-engine/fake_xray \
//     node --test --test-concurrency=1 page-backend.test.mjs
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { freePorts, session, settingsFor, shows, skip, skipWithout, usePage, useWebAndSs } from "./page-support.mjs";
import { Home, fakeXray, freePort, until } from "./peers.mjs";

usePage();

const skipped = skip || skipWithout([[fakeXray, "fake_xray (built with pendra_app_tests)"]]);

// The children of `parent` (any of its threads) running `exe`.
function childrenRunning(parent, exe) {
  const wanted = fs.realpathSync(exe);
  const found = [];
  for (const task of fs.readdirSync(`/proc/${parent}/task`)) {
    let children = "";
    try {
      children = fs.readFileSync(`/proc/${parent}/task/${task}/children`, "utf8");
    } catch {
      continue;  // the thread ended
    }
    for (const pid of children.split(/\s+/).filter(Boolean).map(Number)) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/exe`) === wanted) found.push(pid);
      } catch {
        // the child ended
      }
    }
  }
  return found;
}

describe("a back end that dies", { skip: skipped, timeout: 240000 }, () => {
  let web;
  const peers = useWebAndSs();

  test("the Xray child killed: the dashboard shows the failure and its reason unasked, and nothing says connected", async (t) => {
    ({ web } = peers);
    const home = new Home();
    t.after(() => home.remove());
    const bin = path.join(home.root, "xray-bin");
    fs.mkdirSync(bin);
    fs.copyFileSync(fakeXray, path.join(bin, "xray"));
    fs.chmodSync(path.join(bin, "xray"), 0o700);
    const [mixed, api] = await freePorts(2);
    home.settings(settingsFor(web, { mixed_port: mixed, api_port: api }));
    // VLESS over XHTTP: a node only Xray serves.
    const link = "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:" + (await freePort()) + "?type=xhttp&path=%2Fx&security=none#x-node";
    const sub = web.subscription("/sub/xray.txt", [link]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port], { XRAY_BIN_DIR: bin });
    const { page } = s;
    const state = async () => (await s.call("pendra_state")).ok;

    await s.open("subscriptions");
    await page.fill("#sub-name", "X");
    await page.fill("#sub-url", sub);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「X」，共 1 个节点").waitFor();
    await s.open("nodes");
    const row = page.locator("#nodes-table tbody tr", { hasText: "x-node" });
    await row.getByRole("button", { name: "连接" }).click();
    await page.getByText(/^已连接「x-node」，代理地址 127\.0\.0\.1:\d+$/).waitFor({ timeout: 30000 });
    assert.equal((await state()).backend, "xray");

    await s.open("dashboard");
    await until(async () => /^已连接/.test(await page.textContent("#conn-status")), 10000, "the dashboard to say connected");
    assert.match(await page.textContent("#engine-status"), /^运行中（.*） · Xray 内核$/);
    assert.equal(await page.isDisabled("#disconnect"), false);
    // Every text the status shows from here on.
    await page.evaluate(() => {
      const status = document.getElementById("conn-status");
      window.statusSeen = [];
      new MutationObserver(() => window.statusSeen.push(status.textContent)).observe(status, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });

    const children = childrenRunning(s.pendra.proc.pid, path.join(bin, "xray"));
    assert.equal(children.length, 1, "one Xray child: " + JSON.stringify(children));
    process.kill(children[0], "SIGKILL");

    // The page learns it from the pushed state alone.
    await shows(page, "#last-error", "引擎出错：xray backend exited (code 137)", 30000);
    await shows(page, "#conn-status", "未连接");
    assert.equal(await page.getAttribute("#conn-status", "class"), "muted");
    assert.equal(await page.textContent("#engine-status"), "启动失败：xray backend exited (code 137)");
    assert.equal(await page.isVisible("#egress-check"), false);
    assert.equal(await page.isDisabled("#disconnect"), true);
    assert.equal(await page.textContent("#conn-node"), "x-node");
    const seen = await page.evaluate(() => window.statusSeen);
    assert.ok(seen.length > 0, "the status changed");
    for (const text of seen) assert.doesNotMatch(text, /已连接/, JSON.stringify(seen));
    assert.doesNotMatch(await page.locator("main").innerText(), /已连接/);

    // The door's state agrees with what the page shows.
    const st = await state();
    assert.equal(st.connected, false);
    assert.equal(st.engine_running, false);
    assert.equal(st.last_error, "xray backend exited (code 137)");
    assert.deepEqual(s.pageErrors, []);
  });
});
