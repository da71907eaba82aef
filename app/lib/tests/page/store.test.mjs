// The page's store by clicks against the real program: a change the program
// pushes (a connect or a disconnect made by another client of the door)
// redraws the screen on show, with no reload and no poll, and a notice
// names its node from the store, with no call to read the names. The page's
// calls are counted off the browser's own requests.
//
//   PENDRA_BIN=build/app/pendra node --test --test-concurrency=1 store.test.mjs
import assert from "node:assert/strict";
import { before, describe, test } from "node:test";

import { homeFor, session, shows, skip, usePage, useWebAndSs } from "./page-support.mjs";
import { ssLink, startRelay, until } from "./peers.mjs";

usePage();

// The commands the page sends, one entry per call (a batch's calls each),
// as the browser sends them; `take()` answers those since the last take.
function pageCalls(page) {
  let calls = [];
  page.on("request", (r) => {
    if (r.method() !== "POST" || new URL(r.url()).pathname !== "/ipc") return;
    const body = r.postDataJSON() || {};
    for (const c of body.calls || [body]) calls.push(c.cmd);
  });
  return {
    take() {
      const seen = calls;
      calls = [];
      return seen;
    },
  };
}

// A call by another client of the door (with the page's cookie, not through
// the page): none of the page's requests.
async function fromOutside(s, cmd, args) {
  const origin = s.pendra.origin;
  const answer = await s.page.context().request.post(origin + "/ipc", {
    headers: { Origin: origin, "X-Pendra-Ipc": "1" },
    data: { cmd, args: args || {} },
  });
  const body = await answer.json();
  assert.ok("ok" in body, cmd + " refused: " + JSON.stringify(body));
  return body.ok;
}

describe("the page's store", { skip, timeout: 240000 }, () => {
  let web;
  let ss;
  const peers = useWebAndSs();
  before(() => ({ web, ss } = peers));

  test("connects and disconnects made outside the page redraw the screen on show from the pushed state, and a notice names its node with no call", async (t) => {
    const { home, ports: [mixed, api, dead] } = await homeFor(t, web, 3);
    // A second node in front of the same server, in a subscription added
    // later from outside.
    const relay = await startRelay(ss.port);
    t.after(() => relay.close());
    const first = web.subscription("/sub/store-a.txt", [ssLink(ss.port, "store-a"), ssLink(dead, "store-dead")]);
    const second = web.subscription("/sub/store-b.txt", [ssLink(relay.port, "store-b")]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;
    const calls = pageCalls(page);

    await s.open("subscriptions");
    await page.fill("#sub-name", "甲");
    await page.fill("#sub-url", first);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「甲」，共 2 个节点").waitFor();
    const idOf = async (name) => (await fromOutside(s, "pendra_nodes")).find((n) => n.name === name).id;

    // The same page throughout: a mark of its own stays. Its clock stands
    // still unless the test moves it, so a poll would show as calls when
    // the test lets time pass.
    const mark = await page.evaluate(() => (window.storeMark = String(Math.random())));
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);

    // The nodes screen follows the pushed state alone: not one call.
    await s.open("nodes");
    const row = (name) => page.locator("#nodes-table tbody tr", { hasText: name });
    const inUse = page.locator("#nodes-table .good", { hasText: "当前" });
    calls.take();
    await fromOutside(s, "pendra_connect", { nodeId: await idOf("store-a") });
    await row("store-a").locator(".good", { hasText: "当前" }).waitFor({ timeout: 30000 });
    await page.clock.runFor(5000);
    await fromOutside(s, "pendra_disconnect");
    await until(async () => (await inUse.count()) === 0, 15000, "no node in use");
    await page.clock.runFor(5000);
    assert.deepEqual(calls.take(), []);

    // A node from a subscription added outside, connected outside: the
    // store meets a node it does not hold and reads the list once; the new
    // row shows in use.
    assert.deepEqual(await fromOutside(s, "pendra_subscription_add", { name: "乙", url: second }), { count: 1, skipped: [] });
    await fromOutside(s, "pendra_connect", { nodeId: await idOf("store-b") });
    await row("store-b").locator(".good", { hasText: "当前" }).waitFor({ timeout: 30000 });
    await page.clock.runFor(5000);
    assert.deepEqual(calls.take(), ["pendra_nodes"]);
    await fromOutside(s, "pendra_disconnect");
    await until(async () => (await inUse.count()) === 0, 15000, "no node in use");

    // The dashboard reads the whole state again when the pushed facts move,
    // and nothing else: not the nodes, not the subscriptions it read when
    // shown.
    await s.open("dashboard");
    await page.locator("#start[data-step='connect']").waitFor();
    assert.match(await page.textContent("#start-text"), /^已有 3 个节点。/);
    calls.take();
    await fromOutside(s, "pendra_connect", { nodeId: await idOf("store-a") });
    await shows(page, "#conn-status", "已连接", 30000);
    await shows(page, "#conn-node", "store-a");
    await page.locator("#start[data-step='use']").waitFor();
    await shows(page, "#proxy-addr", "127.0.0.1:" + mixed);
    await fromOutside(s, "pendra_disconnect");
    await shows(page, "#conn-status", "未连接", 15000);
    await page.locator("#start[data-step='connect']").waitFor();
    await page.clock.runFor(5000);
    const read = calls.take();
    assert.ok(read.length > 0 && read.every((c) => c === "pendra_state"), JSON.stringify(read));

    // The program's notice names the node it switched to by its id; the
    // page shows the name the store holds, with no call.
    const switched = await fromOutside(s, "pendra_assistant_exec", { action: "switch_fastest", arg: null });
    const to = /^已切换到 (\S+)（\d+ms）$/.exec(switched.detail);
    assert.ok(to && [await idOf("store-a"), await idOf("store-b")].includes(to[1]), switched.detail);
    const note = page.locator(".notice", { hasText: "AI 助手已切换节点" });
    await note.waitFor({ timeout: 10000 });
    await until(async () => /^新节点 「store-[ab]」 · \d+ms$/.test(await note.locator("span").textContent()), 10000, "the node's name in the notice");
    await page.clock.runFor(5000);
    const named = calls.take();
    assert.ok(!named.includes("pendra_nodes") && !named.includes("pendra_subscriptions"), JSON.stringify(named));

    assert.equal(await page.evaluate(() => window.storeMark), mark);
    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });
});
