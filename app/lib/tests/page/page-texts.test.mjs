// What the page says, read as a user reads it: the assistant's answers to
// plain questions propose what they name and act after a confirm; the AI
// screen says which service answers; the program's failures reach the page
// as Chinese sentences, a lower layer's detail after them; and every
// screen's visible text holds no English error text, no "null" and no
// element shown as text.
//
//   PENDRA_BIN=build/app/pendra node --test page-texts.test.mjs
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  homeFor,
  readEveryScreen,
  session,
  shows,
  skip,
  usePage,
  useWebAndSs,
} from "./page-support.mjs";
import { ssLink, until } from "./peers.mjs";

usePage();

// A line of the log itself (its records stay as they were written).
const logRecord = /^\d{4}-\d\d-\d\dT[\d:.]+Z\s+(TRACE|DEBUG|INFO|WARN|ERROR)\s/;
// Three English words in a row before any Chinese on the line: a text of a
// lower layer that no Chinese sentence introduces.
const bareEnglish = /^[^\u3000-\u9fff\uff00-\uffef]*\b[A-Za-z]{2,}(?:[ :]+[A-Za-z]{2,}){2,}/;

// The lines of a screen's text that a user should not meet.
function unreadable(text) {
  const bad = [];
  for (const line of text.split("\n")) {
    if (logRecord.test(line)) continue;
    if (/\[object /.test(line)) bad.push(["element as text", line]);
    if (/\b(null|undefined|NaN)\b/.test(line)) bad.push(["missing value as text", line]);
    if (bareEnglish.test(line)) bad.push(["English text", line]);
  }
  return bad;
}

// The user's subscription, added by its link on the subscriptions screen.
async function subscribe(page, s, name, url, count) {
  await s.open("subscriptions");
  await page.fill("#sub-name", name);
  await page.fill("#sub-url", url);
  await page.click("#sub-add");
  await page.getByText("已添加订阅「" + name + "」，共 " + count + " 个节点").waitFor({ timeout: 20000 });
}

async function connect(page, s, name) {
  await s.open("nodes");
  await page.locator("#nodes-table tbody tr", { hasText: name }).getByRole("button", { name: "连接" }).click();
  await page.getByText(new RegExp("^已连接「" + name + "」")).waitFor({ timeout: 30000 });
}

async function ask(page, question) {
  await page.fill("#question", question);
  await page.click("#ask");
  await page.locator("#assistant-answer").waitFor({ timeout: 20000 });
}

describe("the page's texts", { skip, timeout: 240000 }, () => {
  let web;
  let ss;
  const peers = useWebAndSs();
  before(() => ({ web, ss } = peers));

  test("the assistant proposes what a plain question names, and the AI screen says who answers", async (t) => {
    const { home, ports: [mixed, api, gone] } = await homeFor(t, web, 3);
    // No address of the built-in service: only the local rules answer.
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port], { TARVO_STATS_BASE: "" });
    const { page } = s;
    assert.equal((await s.call("pendra_ai_status")).ok.mode, "local");
    await s.open("ai");
    await shows(page, "#ai-mode", "未配置 AI 服务：问题只由本地规则回答（可在下面填写自己的服务商和 Key）");

    // 东京 01's server is gone; live-one answers.
    const sub = web.subscription("/sub/texts.txt", [ssLink(gone, "东京 01"), ssLink(ss.port, "live-one")]);
    await subscribe(page, s, "助手", sub, 2);
    await connect(page, s, "东京 01");

    await s.open("assistant");
    const cases = [
      { question: "切换到全局模式", label: "切换为全局代理", answer: /^执行后将把运行模式切换为「全局代理」。$/ },
      { question: "切换为直连模式", label: "切换为直连模式", answer: /^执行后将把运行模式切换为「直连模式」。$/ },
      { question: "为什么变慢了？", label: "测速并切换到最快节点", answer: /^「东京 01」 当前延迟 .*我可以直接切到最快节点。$/ },
      // The node by its name: what the engine counted of it (the connect's
      // check went to this machine, so it may have passed), and the switch.
      {
        question: "「东京 01」连不上，怎么办？",
        label: "测速并切换到最快节点",
        answer: /^「东京 01」 (最近连续失败 \d+ 次（共 \d+ 次结果|最近一次结果是成功的（共 \d+ 次结果）).*可以对全部节点测速并切到最快的可用节点。$/,
      },
    ];
    for (const c of cases) {
      await ask(page, c.question);
      await page.locator("#assistant-exec", { hasText: "执行：" + c.label }).waitFor({ timeout: 20000 });
      assert.match(await page.textContent("#assistant-answer"), c.answer, c.question);
      assert.match(await page.textContent("#assistant-source"), /^来源：本地规则 · (基于实测数据|数据不足，仅供参考)$/, c.question);
      // Nobody else was asked, so nothing failed.
      assert.equal(await page.locator("#assistant-ai-error").count(), 0, c.question);
    }
    // Confirmed, the last proposal switches to the node that answers.
    const dialog = page.locator("dialog.confirm");
    await page.click("#assistant-exec");
    await dialog.getByRole("button", { name: "执行" }).click();
    await page.locator("#assistant-outcome", { hasText: /^已切换到 「live-one」（\d+ms）$/ }).waitFor({ timeout: 30000 });
    assert.equal((await s.call("pendra_state")).ok.node_name, "live-one");
    // And a mode by its word.
    await ask(page, "切换为直连模式");
    await page.click("#assistant-exec");
    await dialog.getByRole("button", { name: "执行" }).click();
    await shows(page, "#assistant-outcome", "运行模式已切换为 直连模式", 30000);
    assert.equal((await s.call("pendra_state")).ok.mode, "direct");

    // The user's own service, its address's scheme in capitals.
    await s.open("ai");
    await page.fill("#ai-provider", "mine");
    await page.fill("#ai-base-url", "HTTPS://127.0.0.1:1/v1/");
    await page.fill("#ai-key", "sk-texts-0123456789");
    await page.fill("#ai-model", "m");
    await page.click("#ai-save");
    await shows(page, "#ai-mode", "使用自己的服务：mine");
    await page.getByText("https://127.0.0.1:1/v1 · m · sk-t…6789").waitFor();
    assert.equal((await s.call("pendra_ai_status")).ok.mode, "custom");
    // Asked now, the chat fails and says so in words; the rules' answer stays.
    await s.open("assistant");
    await ask(page, "切换到全局模式");
    await shows(page, "#assistant-ai-error", "AI：无法连接 mine（不影响代理功能）", 30000);
    await page.locator("#assistant-exec", { hasText: "执行：切换为全局代理" }).waitFor();
    // Cleared: the local rules again.
    await s.open("ai");
    await page.getByRole("button", { name: "恢复内置" }).click();
    await shows(page, "#ai-outcome", "已清除自己的服务：问题只由本地规则回答");
    await shows(page, "#ai-mode", "未配置 AI 服务：问题只由本地规则回答（可在下面填写自己的服务商和 Key）");
    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });

  test("the built-in service, where there is one, is the one the AI screen names", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const s = await session(t, home);
    await s.open("ai");
    await shows(s.page, "#ai-mode", "使用内置 AI 服务");
    assert.equal((await s.call("pendra_ai_status")).ok.mode, "builtin");
    await s.open("assistant");
    await ask(s.page, "切换到全局模式");
    await shows(s.page, "#assistant-ai-error", "AI：AI 服务暂时不可达（不影响代理功能）", 30000);
  });

  test("failures read as sentences, and every screen's text is in words", async (t) => {
    const { home, ports: [mixed, api, gone] } = await homeFor(t, web, 3);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;

    // Before anything: every screen, and the answers its buttons show.
    const checkAll = async (connected) => {
      const seen = await readEveryScreen(s, { connected });
      for (const [where, text] of Object.entries(seen)) assert.deepEqual(unreadable(text), [], where + ":\n" + text);
      return seen;
    };
    const idle = await checkAll(false);
    assert.match(idle.dashboard, /引擎：已停止/);
    assert.match(idle["xray"], /界面 内置（稳定版）/);

    // The program's failures, each from where a user meets it.
    const failures = [
      // A download that failed is no parse.
      {
        what: "a subscription whose link answers 404",
        run: async () => {
          await s.open("subscriptions");
          await page.fill("#sub-name", "没有");
          await page.fill("#sub-url", web.url("/sub/none.txt"));
          await page.click("#sub-add");
        },
        where: "main .outcome",
        text: "订阅下载失败：HTTP 404",
      },
      {
        what: "a node whose port refuses",
        run: async () => {
          const sub = web.subscription("/sub/failing.txt", [ssLink(gone, "gone-node"), ssLink(ss.port, "live-node")]);
          await subscribe(page, s, "测速", sub, 2);
          await s.open("nodes");
          await page.locator("#nodes-table tbody tr", { hasText: "gone-node" }).getByRole("button", { name: "测速" }).click();
        },
        where: "#nodes-table tbody tr:has-text('gone-node') .latency",
        text: "节点入口不可达（TCP 连接失败或超时）",
      },
    ];
    for (const f of failures) {
      await f.run();
      await shows(page, f.where, f.text, 30000);
    }
    // Through the door, as the program answers any caller.
    const refusals = [
      ["pendra_proxy_mode", { mode: "bogus" }, "运行模式切换失败：unsupported proxy strategy: bogus"],
      ["pendra_subscription_delete", { id: "sub-none" }, "订阅不存在（sub-none）"],
      ["pendra_subscription_refresh", { id: "sub-none" }, "订阅不存在（sub-none）"],
    ];
    for (const [cmd, args, text] of refusals) assert.deepEqual(await s.call(cmd, args), { err: text }, cmd);

    // Connected: the engine's state in words, and every screen again.
    await connect(page, s, "live-node");
    await s.open("dashboard");
    await until(async () => /^运行中（SOCKS5 127\.0\.0\.1:\d+） · 内置内核$/.test(await page.textContent("#engine-status")), 10000, "the engine's state");
    const seen = await checkAll(true);

    // The answers shown as trees: keys in words, the log tail in its lines.
    const keysOf = (selector) => page.locator(selector + " dt").allTextContents();
    await s.open("diagnostics");
    await page.getByRole("button", { name: "运行诊断" }).click();
    await page.locator("#diag-out dt", { hasText: "最近日志" }).waitFor();
    assert.deepEqual(await keysOf("#diag-out"), ["当前节点", "健康状态", "日志文件", "最近日志", "稳定分"]);
    const tail = await page.locator("#diag-out pre.log").innerText();
    assert.ok(tail.split("\n").length > 1, "the log tail keeps its lines:\n" + tail);
    await s.open("stats");
    const statKeys = await keysOf("#stats-view");
    assert.ok(statKeys.includes("上次发送"), statKeys.join(","));
    for (const key of statKeys) assert.doesNotMatch(key, /^[a-z_]+$/, "a raw key");
    assert.match(seen.stats, /上次发送\n—/);
    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });
});
