// The nodes screen by clicks against the real program: one server in two
// subscriptions is two rows, each with its own latency, "当前" and
// subscription; and auto-select over many nodes that never answer picks
// the one that does.
//
//   PENDRA_BIN=build/app/pendra node --test --test-concurrency=1 page-nodes.test.mjs
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { homeFor, session, skip, usePage, useWebAndSs } from "./page-support.mjs";
import { logText, ssLink, startStalled, until } from "./peers.mjs";

usePage();

describe("the nodes screen", { skip, timeout: 240000 }, () => {
  let web;
  let ss;
  const peers = useWebAndSs();
  before(() => ({ web, ss } = peers));

  async function subscribe(s, name, url, count) {
    const { page } = s;
    await s.open("subscriptions");
    await page.fill("#sub-name", name);
    await page.fill("#sub-url", url);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「" + name + "」，共 " + count + " 个节点").waitFor();
  }

  test("one server in two subscriptions is two rows: one 当前, both latencies, the first deletable once the other's node is connected", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    // The same link (name, server, port) in both: the same stored node.
    const link = ssLink(ss.port, "同一个");
    const first = web.subscription("/sub/twin-a.txt", [link]);
    const second = web.subscription("/sub/twin-b.txt", [link]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;
    await subscribe(s, "甲", first, 1);
    await subscribe(s, "乙", second, 1);

    await s.open("nodes");
    const rows = page.locator("#nodes-table tbody tr", { hasText: "同一个" });
    await until(async () => (await rows.count()) === 2, 10000, "two rows of the shared server");
    const row = (group) => rows.filter({ hasText: group });
    const ids = (await s.call("pendra_nodes")).ok.filter((n) => n.name === "同一个").map((n) => n.id);
    assert.equal(new Set(ids).size, 2, "each row its own id: " + ids.join(", "));

    // 全部测速 fills both rows' latency.
    await page.click("#test-all");
    await page.getByText("已测速 2 个节点，2 个可用").waitFor({ timeout: 30000 });
    for (const group of ["甲", "乙"]) assert.match(await row(group).locator(".latency").textContent(), /^\d+ ms$/, group);

    // Connecting 甲's row marks that row alone, and 甲 cannot be deleted.
    await row("甲").getByRole("button", { name: "连接" }).click();
    await page.getByText(/^已连接「同一个」，代理地址 /).waitFor({ timeout: 30000 });
    await until(async () => (await page.locator("#nodes-table .good", { hasText: "当前" }).count()) === 1, 10000, "one 当前");
    assert.equal(await row("甲").locator(".good", { hasText: "当前" }).count(), 1);
    await s.open("subscriptions");
    const remove = (name) => page.locator("#subs-table tbody tr", { hasText: name }).getByRole("button", { name: "删除" });
    await remove("甲").click();
    await page.locator("dialog.confirm").getByRole("button", { name: "删除" }).click();
    await page.getByText(/^无法删除当前激活的订阅「甲」：.*在「节点」里连接其他订阅的节点即可切换/).waitFor();

    // The refusal's advice: connect the other subscription's row of the
    // same server. Then that row alone is 当前, and 甲 goes.
    await s.open("nodes");
    await row("乙").getByRole("button", { name: "连接" }).click();
    await page.getByText(/^已连接「同一个」，代理地址 /).waitFor({ timeout: 30000 });
    await until(async () => (await row("乙").locator(".good", { hasText: "当前" }).count()) === 1, 10000, "乙's row 当前");
    assert.equal(await page.locator("#nodes-table .good", { hasText: "当前" }).count(), 1);
    assert.equal((await s.call("pendra_state")).ok.node_id, ids[1]);
    await s.open("subscriptions");
    await remove("甲").click();
    await page.locator("dialog.confirm").getByRole("button", { name: "删除" }).click();
    await page.getByText("已删除「甲」").waitFor();
    await s.open("nodes");
    await until(async () => (await page.locator("#nodes-table tbody tr").count()) === 1, 10000, "乙's row left");
    assert.equal(await row("乙").locator(".good", { hasText: "当前" }).count(), 1, "still connected through 乙");
    assert.deepEqual(s.pageErrors, []);
  });

  test("自动选择 over 61 nodes of which 60 never answer chooses the one that does", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const stalled = await startStalled(60);
    t.after(() => stalled.stop());
    const sub = web.subscription("/sub/sixty-one.txt", [
      ...stalled.ports.slice(0, 30).map((p, i) => ssLink(p, "stalled-" + i)),
      ssLink(ss.port, "alive"),
      ...stalled.ports.slice(30).map((p, i) => ssLink(p, "stalled-" + (30 + i))),
    ]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;
    await subscribe(s, "六十一", sub, 61);
    await s.open("nodes");
    await page.getByRole("button", { name: "自动选择" }).click();
    await page.getByText(/^已选择最快节点「alive」（\d+ ms）$/).waitFor({ timeout: 60000 });
    // Every test had begun before the first one ran out of time: they ran
    // all at once, as 全部测速 runs them.
    const log = logText(home).split("\n");
    const begun = log.map((l, i) => (l.includes("TEST: latency begin") ? i : -1)).filter((i) => i >= 0);
    const failed = log.findIndex((l) => l.includes("TEST: latency failed"));
    assert.equal(begun.length, 61, log.join("\n"));
    assert.ok(failed > begun[60], "a test ended before the last one began");
    assert.deepEqual(s.pageErrors, []);
  });
});
