// The connections screen's per-host statistics and the user rules against
// the running connection, driven by clicks: a long download keeps every byte
// it carried after the last refresh and counts once, quick fetches each count
// once, and a saved rule (and its deletion) steers the next fetch at once.
//
//   PENDRA_BIN=build/app/pendra node --test page-stats.test.mjs
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { once } from "node:events";
import { after, before, describe, test } from "node:test";

import { homeFor, session, shows, skip, usePage, useWebAndSs } from "./page-support.mjs";
import { ssLink, until } from "./peers.mjs";

usePage();

const MB = 1024 * 1024;

// A peer on a loopback address of its own, so that its connections have a
// history entry of their own. Each answer closes its connection; `answer`
// writes the body. Counts the requests it saw.
async function startPeer(address, answer) {
  const peer = { requests: 0 };
  const server = http.createServer((req, res) => {
    peer.requests++;
    res.setHeader("Connection", "close");
    answer(req, res);
  });
  server.listen(0, address);
  await once(server, "listening");
  peer.url = (p) => "http://" + address + ":" + server.address().port + p;
  peer.close = () => {
    server.closeAllConnections();
    server.close();
  };
  return peer;
}

// One GET through the HTTP proxy on a connection of its own: the status and
// the number of body bytes, or the error that ended it.
function fetchThrough(proxy, target, ms = 30000) {
  const at = proxy.lastIndexOf(":");
  return new Promise((resolve) => {
    const req = http.get(
      { host: proxy.slice(0, at), port: Number(proxy.slice(at + 1)), path: target, agent: false, headers: { Host: new URL(target).host, Connection: "close" }, timeout: ms },
      (res) => {
        let length = 0;
        res.on("data", (d) => (length += d.length));
        res.on("end", () => resolve({ status: res.statusCode, length }));
        res.on("error", (e) => resolve({ error: e.message }));
      },
    );
    req.on("timeout", () => req.destroy(new Error("no answer through " + proxy)));
    req.on("error", (e) => resolve({ error: e.message }));
  });
}

// The cells of the history row whose text holds `key`, by column title.
async function historyRow(page, key) {
  const row = page.locator("#history-table tbody tr", { hasText: key });
  if ((await row.count()) !== 1) return null;
  const titles = await page.locator("#history-table thead th").allTextContents();
  const cells = await row.locator("td").allTextContents();
  return Object.fromEntries(titles.map((t, i) => [t, cells[i]]));
}

describe("connection statistics and live rules", { skip, timeout: 240000 }, () => {
  let web;
  let ss;
  const peers = useWebAndSs();
  before(() => ({ web, ss } = peers));

  // A program with one subscribed node, connected by clicks; its proxy address.
  async function connected(t, name) {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const sub = web.subscription("/sub/" + name + ".txt", [ssLink(ss.port, name)]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;
    await s.open("subscriptions");
    await page.fill("#sub-name", name);
    await page.fill("#sub-url", sub);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「" + name + "」，共 1 个节点").waitFor();
    await s.open("nodes");
    await page.locator("#nodes-table tbody tr", { hasText: name }).getByRole("button", { name: "连接" }).click();
    await page.getByText(new RegExp("^已连接「" + name + "」，代理地址 127\\.0\\.0\\.1:\\d+$")).waitFor({ timeout: 30000 });
    await s.open("dashboard");
    const proxy = await page.textContent("#proxy-addr");
    assert.equal(proxy, "127.0.0.1:" + mixed);
    return { s, page, home, proxy };
  }

  test("a long download keeps all its bytes and counts once; quick fetches count once each", async (t) => {
    const { s, page, home, proxy } = await connected(t, "stats-node");
    // Through the node, loopback targets included.
    await page.selectOption("#mode", "global");
    await page.getByText("运行模式已切换为 全局代理").waitFor();

    // 14 MB, then the rest once the test lets it go: the screen has listed
    // the connection in between, so 6 MB move after a refresh saw it.
    let rest;
    const restGiven = new Promise((r) => (rest = r));
    const big = await startPeer("127.0.0.2", (req, res) => {
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(20 * MB) });
      res.write(Buffer.alloc(14 * MB, 1));
      restGiven.then(() => res.end(Buffer.alloc(6 * MB, 2)));
    });
    t.after(() => big.close());
    const quick = await startPeer("127.0.0.3", (req, res) => res.end("ok"));
    t.after(() => quick.close());

    await s.open("connections");
    const download = fetchThrough(proxy, big.url("/twenty"));
    await page.locator("#active-table tbody tr", { hasText: "127.0.0.2" }).waitFor({ timeout: 15000 });
    await until(async () => (await historyRow(page, "127.0.0.2"))?.["状态"] === "活动", 10000, "the download listed while it runs");
    rest();
    assert.deepEqual(await download, { status: 200, length: 20 * MB });

    // Closed: every byte it carried, one connection, no longer active.
    await until(async () => (await historyRow(page, "127.0.0.2"))?.["状态"] === "—", 15000, "the download to end");
    assert.deepEqual(await historyRow(page, "127.0.0.2").then((r) => [r["下载"], r["次数"]]), ["20.0 MB", "1"]);
    const entry = (await s.call("pendra_connections")).ok.history.find((h) => h.host.startsWith("127.0.0.2"));
    assert.ok(entry.downs >= 20 * MB, JSON.stringify(entry));
    assert.equal(entry.count, 1);

    // Five fetches, each over in a moment, most of them between two refreshes.
    for (let i = 0; i < 5; i++) assert.deepEqual(await fetchThrough(proxy, quick.url("/q" + i)), { status: 200, length: 2 });
    assert.equal(quick.requests, 5);
    await until(async () => (await historyRow(page, "127.0.0.3"))?.["次数"] === "5", 15000, "five quick connections");
    // Later refreshes count none of them again.
    await s.open("dashboard");
    await s.open("connections");
    await page.locator("#history-table tbody tr", { hasText: "127.0.0.3" }).waitFor();
    assert.deepEqual(await historyRow(page, "127.0.0.3").then((r) => [r["次数"], r["状态"]]), ["5", "—"]);
    assert.equal(await historyRow(page, "127.0.0.2").then((r) => r["次数"]), "1");

    // Disconnected, the history file holds the same figures, readable as before.
    await s.open("dashboard");
    await page.click("#disconnect");
    await shows(page, "#conn-status", "未连接", 15000);
    const file = JSON.parse(fs.readFileSync(path.join(home.data, "conn_history.json"), "utf8"));
    const byKey = (k) => file.find((h) => h.host.startsWith(k));
    assert.deepEqual(Object.keys(byKey("127.0.0.2")), ["host", "ip", "rule", "chain", "ups", "downs", "count", "last_start", "active"]);
    assert.equal(byKey("127.0.0.2").count, 1);
    assert.ok(byKey("127.0.0.2").downs >= 20 * MB);
    assert.equal(byKey("127.0.0.3").count, 5);

    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });

  test("a saved rule steers the next fetch on the running connection, and so does its deletion", async (t) => {
    const { s, page, proxy } = await connected(t, "rules-node");
    const peer = await startPeer("127.0.0.4", (req, res) => res.end("reached"));
    t.after(() => peer.close());
    const stateBefore = (await s.call("pendra_state")).ok;
    assert.equal(stateBefore.connected, true);

    // Rule mode: loopback goes direct and reaches the peer.
    assert.deepEqual(await fetchThrough(proxy, peer.url("/one")), { status: 200, length: 7 });
    assert.equal(peer.requests, 1);

    await s.open("rules");
    await page.selectOption("#rule-type", "IP-CIDR");
    await page.fill("#rule-value", "127.0.0.4/32");
    await page.selectOption("#rule-target", "REJECT");
    await page.click("#rule-add");
    await page.locator("#user-rules-table tbody tr", { hasText: "127.0.0.4/32" }).waitFor({ timeout: 30000 });
    await shows(page, "main .outcome", "已添加规则，已用于当前连接", 30000);
    // No disconnect and connect: the next fetch is refused, and the peer
    // never sees it.
    const refused = await fetchThrough(proxy, peer.url("/two"));
    assert.ok(refused.error || refused.status !== 200, JSON.stringify(refused));
    assert.equal(peer.requests, 1);
    const stateAfter = (await s.call("pendra_state")).ok;
    assert.equal(stateAfter.connected, true);
    assert.equal(stateAfter.node_id, stateBefore.node_id);

    // Deleted: the next fetch reaches the peer again.
    await page.locator("#user-rules-table tbody tr", { hasText: "127.0.0.4/32" }).getByRole("button", { name: "删除" }).click();
    await page.getByText(/^还没有自定义规则：/).waitFor({ timeout: 30000 });
    assert.deepEqual(await fetchThrough(proxy, peer.url("/three")), { status: 200, length: 7 });
    assert.equal(peer.requests, 2);

    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });
});
