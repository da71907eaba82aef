// A node that connects but carries nothing, as the page shows it: the
// dashboard and the nodes screen mark the failed egress check, the state
// carries it, 全部测速 counts only the node that really forwards traffic, and
// the connections screen, the engine's findings and the assistant tell the
// same story about the failed connects.
//
//   PENDRA_BIN=build/app/pendra node --test --test-concurrency=1 page-truth.test.mjs
import assert from "node:assert/strict";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { homeFor, session, shows, skip, usePage } from "./page-support.mjs";
import { freePort, ssLink, ssMethod, startSs, startWeb, tempDir, until } from "./peers.mjs";

usePage();

// An ss link for a server on loopback with a password it does not hold.
function wrongPasswordLink(port, name) {
  const user = Buffer.from(ssMethod + ":not-the-password").toString("base64url");
  return "ss://" + user + "@127.0.0.1:" + port + "#" + encodeURIComponent(name);
}

describe("a failing node says so", { skip, timeout: 240000 }, () => {
  let web;
  let ss;
  let ssDir;
  let closer;
  before(async () => {
    if (skip) return;
    web = await startWeb();
    ssDir = tempDir("ss");
    ss = await startSs(ssDir);
    // Its port takes every connection and closes it at once.
    closer = net.createServer((socket) => socket.destroy());
    closer.listen(0, "127.0.0.1");
    await once(closer, "listening");
  });
  after(async () => {
    if (web) await web.close();
    if (ss) await ss.child.stop();
    if (ssDir) fs.rmSync(ssDir, { recursive: true, force: true });
    if (closer) closer.close();
  });

  test("failed egress checks show on the dashboard, the nodes screen, the state, the analysis, the engine's findings and the assistant; 全部测速 counts only the live node", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const dead = await freePort();
    const failing = [
      ["closer", ssLink(closer.address().port, "closer")],
      ["wrong-pw", wrongPasswordLink(ss.port, "wrong-pw")],
      ["dead-port", ssLink(dead, "dead-port")],
    ];
    const sub = web.subscription("/sub/truth.txt", [ssLink(ss.port, "alive"), ...failing.map(([, link]) => link)]);
    // The background watch checks through the node against the web peer too.
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port], { TARVO_EGRESS_CHECK: "127.0.0.1:" + web.port });
    const { page } = s;
    const state = async () => (await s.call("pendra_state")).ok;
    await s.open("subscriptions");
    await page.fill("#sub-name", "真相");
    await page.fill("#sub-url", sub);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「真相」，共 4 个节点").waitFor();

    // Everything through the node, the loopback check URL too.
    await s.open("dashboard");
    await page.selectOption("#mode", "global");
    await until(async () => (await state()).mode === "global", 10000, "the global mode");

    // Three connects that go on although nothing leaves through the node.
    const row = (name) => page.locator("#nodes-table tbody tr", { hasText: name });
    const took = {};
    for (const [name] of failing) {
      await s.open("nodes");
      const began = Date.now();
      await row(name).getByRole("button", { name: "连接" }).click();
      await page.getByText(new RegExp("^已连接「" + name + "」，代理地址 127\\.0\\.0\\.1:\\d+$")).waitFor({ timeout: 30000 });
      took[name] = Date.now() - began;
      // The nodes screen marks the node in use as failing.
      const mark = row(name).locator(".node-check");
      await mark.waitFor({ timeout: 10000 });
      assert.equal(await mark.textContent(), "当前 · 出站不通");
      assert.equal(await mark.getAttribute("class"), "warn node-check");
      // The state keeps the failed check beside the unchanged fields.
      const st = await state();
      assert.equal(st.connected, true, name);
      assert.equal(st.node_name, name);
      assert.equal(st.last_error, null, "the engine itself runs");
      assert.equal(st.egress_check.passed, false, name);
      assert.equal(st.egress_check.through_node, true);
      assert.equal(st.egress_check.target, web.url("/status/204"));
      assert.equal(st.egress_check.latency_ms, null);
      // The dashboard reads as failed, in the warning style.
      await s.open("dashboard");
      await shows(page, "#conn-status", "已连接 · 出站不通");
      assert.equal(await page.getAttribute("#conn-status", "class"), "warn");
      assert.ok(await page.isVisible("#egress-check"));
      assert.equal(
        await page.textContent("#egress-check"),
        "出站检测失败：经此节点访问 " + web.url("/status/204") + " 不通，经代理的请求会失败。可尝试切换其他节点。",
      );
      assert.equal(await page.getAttribute("#egress-check", "class"), "warn");
    }
    t.diagnostic("connect times (ms): " + JSON.stringify(took));
    // The check's own limit bounds the connect that waits on a silent node.
    assert.ok(took["wrong-pw"] < 15000, JSON.stringify(took));

    // The analysis header, the engine's node memory and its recommendation
    // agree with the three failures.
    await s.open("connections");
    await page.locator("#engine-recs li", { hasText: "最近 300s 内检测到 3 次连接失败，连接不稳定" }).waitFor({ timeout: 15000 });
    const a = (await s.call("pendra_intelligence")).ok;
    assert.equal(a.success_rate, 0, JSON.stringify(a));
    assert.ok(a.failure_count >= 3, JSON.stringify(a));
    const header = await page.locator("#conn-analysis > p").first().textContent();
    assert.match(header, / · 成功率 0% · /);
    const memory = await page.locator("#node-memory tbody tr").evaluateAll((rows) =>
      rows.map((r) => Array.from(r.querySelectorAll("td"), (td) => td.textContent)),
    );
    assert.deepEqual(memory.map((r) => r[0]).sort(), failing.map(([name]) => name).sort(), JSON.stringify(memory));
    for (const r of memory) assert.equal(r[2], "0%", JSON.stringify(r));
    // Every result the node memory holds is a failure the header counts.
    const results = memory.reduce((sum, r) => sum + Number(r[1]), 0);
    assert.ok(results >= 3, JSON.stringify(memory));
    const b = (await s.call("pendra_intelligence")).ok;
    assert.equal(results, b.node_memory.reduce((sum, n) => sum + n.result_count, 0));
    assert.equal(b.failure_count, b.node_memory.reduce((sum, n) => sum + n.result_count, 0), JSON.stringify(b));

    // The assistant counts the same failures.
    await s.open("assistant");
    await page.fill("#question", "节点不稳定吗？");
    await page.click("#ask");
    await page.locator("#assistant-answer").filter({ hasText: /失败 \d+ 次/ }).waitFor({ timeout: 15000 });
    const answer = await page.textContent("#assistant-answer");
    const counted = Number(/失败 (\d+) 次/.exec(answer)[1]);
    assert.ok(counted >= 3, answer);
    assert.doesNotMatch(answer, /成功率 100/, answer);

    // 全部测速: only the node that carries a real exchange is usable.
    await s.open("nodes");
    const latency = (name) => row(name).locator(".latency");
    await page.click("#test-all");
    await page.getByText("已测速 4 个节点，1 个可用").waitFor({ timeout: 60000 });
    assert.match(await latency("alive").textContent(), /^\d+ ms$/);
    assert.equal(await latency("closer").textContent(), "节点不可用：入口可连，但经节点的请求没有回应");
    assert.equal(await latency("dead-port").textContent(), "节点入口不可达（TCP 连接失败或超时）");
    assert.doesNotMatch(await latency("wrong-pw").textContent(), /ms$/);

    // A node whose check passes reads as plainly connected again.
    await row("alive").getByRole("button", { name: "连接" }).click();
    await page.getByText(/^已连接「alive」，代理地址 127\.0\.0\.1:\d+$/).waitFor({ timeout: 30000 });
    await row("alive").locator(".good", { hasText: "当前" }).waitFor();
    assert.equal(await row("alive").locator(".node-check").count(), 0);
    const ok = await state();
    assert.equal(ok.egress_check.passed, true);
    assert.ok(Number.isInteger(ok.egress_check.latency_ms));
    await s.open("dashboard");
    await shows(page, "#conn-status", "已连接");
    assert.equal(await page.getAttribute("#conn-status", "class"), "good");
    assert.equal(await page.isVisible("#egress-check"), false);
    assert.deepEqual(s.pageErrors, []);
  });
});
