// The built-in page in Debian's chromium against the real program, driven as
// a new user drives it: subscribe, test, connect, fetch through the proxy,
// watch traffic, disconnect; settings, rules, LAN, the assistant, deep links
// from a second start, and a hostile node name that must stay text.
//
//   PENDRA_BIN=build/app/pendra PENDRA_PAGE_ARTIFACTS=DIR node --test
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { Home, getThrough, ownClipboard, pendraBin, secondStart, ssLink, startPendra, startSs, startWeb, startXvfb, tempDir, until } from "./peers.mjs";

const chromiumPath = process.env.PENDRA_CHROMIUM || "/usr/bin/chromium";
const artifacts = process.env.PENDRA_PAGE_ARTIFACTS || path.join(import.meta.dirname, "artifacts");
const hostile = "<img src=x onerror=alert(1)>";
const screens = ["dashboard", "nodes", "subscriptions", "rules", "connections", "settings", "lan", "assistant", "ai", "logs", "diagnostics", "xray", "stats"];

// What the suite needs; under CI a missing piece fails, elsewhere it skips.
function missing() {
  const needs = [
    [pendraBin, "the program (build it first)"],
    [chromiumPath, "chromium (scripts/setup installs it)"],
    [path.join(import.meta.dirname, "node_modules/playwright-core"), "node_modules (scripts/test runs npm ci)"],
    ["/usr/bin/ss-server", "ss-server (scripts/setup installs shadowsocks-libev)"],
    ["/usr/bin/Xvfb", "Xvfb (scripts/setup installs xvfb)"],
  ];
  return needs.filter(([p]) => !fs.existsSync(p)).map(([, what]) => what);
}
const absent = missing();
if (absent.length > 0 && process.env.CI === "true") throw new Error("page tests cannot run: missing " + absent.join(", "));
const skip = absent.length > 0 ? "missing " + absent.join(", ") : false;

let chromium;
let browser;
before(async () => {
  if (skip) return;
  fs.mkdirSync(artifacts, { recursive: true });
  ({ chromium } = await import("playwright-core"));
  browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--proxy-server=direct://"] });
});
after(async () => {
  if (browser) await browser.close();
});

// One program, one page on it, and what the page showed of itself.
async function session(t, home, args = [], env = {}) {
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
async function shows(page, selector, want, ms = 10000) {
  let seen;
  try {
    await until(async () => (seen = await page.textContent(selector)) === want, ms, want);
  } catch {
    assert.equal(seen, want, selector);
  }
}

function settingsFor(web, extra) {
  return { dns_nameserver: "127.0.0.1", test_url: web.url("/status/204"), log_level: "info", ...extra };
}

async function freePorts(n) {
  const { freePort } = await import("./peers.mjs");
  const out = [];
  for (let i = 0; i < n; i++) out.push(await freePort());
  return out;
}

describe("the page", { skip, timeout: 240000 }, () => {
  let web;
  let ss;
  let ssDir;
  before(async () => {
    if (skip) return;
    web = await startWeb();
    ssDir = tempDir("ss");
    ss = await startSs(ssDir);
  });
  after(async () => {
    if (web) await web.close();
    if (ss) await ss.child.stop();
    if (ssDir) fs.rmSync(ssDir, { recursive: true, force: true });
  });

  test("the first start: the dashboard leads from no subscription to a node in use, and empty tables say why", async (t) => {
    const home = new Home();
    t.after(() => home.remove());
    const [mixed, api] = await freePorts(2);
    home.settings(settingsFor(web, { mixed_port: mixed, api_port: api }));
    const sub = web.subscription("/sub/first.txt", [ssLink(ss.port, "first-node")]);
    web.serve("/first-hello", "hello on the first start");
    // The user copied the subscription's link: it is on the clipboard of a
    // display the program reads (headless, it shows nothing there).
    const x = await startXvfb();
    t.after(() => x.stop());
    const clip = await ownClipboard(x.display, sub);
    t.after(() => clip.stop());
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port], { DISPLAY: x.display });
    const { page } = s;

    // Nothing yet: each empty list says why, and what fills it.
    const empty = [
      ["subscriptions", "#sub-list", /^还没有订阅：节点来自订阅。/],
      ["nodes", "#node-list", /^还没有节点：先在「订阅」里添加订阅。$/],
      ["rules", "#user-rules", /^还没有自定义规则：/],
      ["settings", "#sprofiles", /^还没有保存的配置：/],
      ["connections", "#active-empty", /^未连接：在「节点」里连接一个节点后/],
      ["connections", "#history-empty", /^还没有连接记录：/],
    ];
    for (const [screen, where, why] of empty) {
      await s.open(screen);
      await page.locator(where, { hasText: why }).waitFor();
    }
    assert.equal(await page.locator("#active-table").isVisible(), false);

    // The dashboard asks for a subscription: pasted, then added.
    await s.open("dashboard");
    await page.locator("#start[data-step='add']").waitFor();
    assert.equal(await page.textContent("#start-title"), "第一步：添加订阅");
    await page.click("#start-paste");
    await until(async () => (await page.inputValue("#start-url")) === sub, 10000, "the pasted link").catch(async (e) => {
      throw new Error(e.message + ": " + (await page.textContent("main .outcome")));
    });
    await page.click("#start-add");
    await page.getByText("已添加订阅「127.0.0.1」，共 1 个节点").waitFor();
    // Then the next step: a node to connect.
    await page.locator("#start[data-step='connect']").waitFor();
    assert.match(await page.textContent("#start-text"), /^已有 1 个节点。打开「节点」，在一个节点上点「连接」/);
    await s.shot("first-start-next-step");
    await page.click("#start-nodes");
    await page.waitForSelector("main[data-screen='nodes'][data-ready='1']");
    await page.locator("#nodes-table tbody tr", { hasText: "first-node" }).getByRole("button", { name: "连接" }).click();
    await page.getByText(/^已连接「first-node」，代理地址 127\.0\.0\.1:\d+$/).waitFor({ timeout: 30000 });

    // Connected: the dashboard says where to point a browser.
    await s.open("dashboard");
    await page.locator("#start[data-step='use']").waitFor();
    const proxy = await page.textContent("#proxy-addr");
    assert.equal(proxy, "127.0.0.1:" + mixed);
    // The connect also pointed the system proxy at it.
    assert.equal(await page.textContent("#sysproxy"), "已开启");
    assert.equal(await page.textContent("#start-text"), "系统代理已指向 " + proxy + "：遵循系统代理的程序（多数浏览器）现在经节点上网；其他程序把 HTTP / SOCKS5 代理设为 " + proxy + "。");
    // The target is on loopback, which the rule mode sends direct.
    await page.selectOption("#mode", "global");
    await page.getByText("运行模式已切换为 全局代理").waitFor();
    assert.deepEqual(await getThrough(proxy, web.url("/first-hello")), { status: 200, body: "hello on the first start" });
    // A connection held open fills both tables; once it ends, the active one
    // is empty again and says why.
    const held = await getThrough(proxy, web.url("/hold"), { hold: true });
    t.after(() => held.request.destroy());
    await s.open("connections");
    await page.locator("#active-table tbody tr", { hasText: "127.0.0.1:" + web.port }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator("#active-empty").isVisible(), false);
    web.release();
    held.request.destroy();
    await page.locator("#active-empty", { hasText: "暂无活动连接：经代理 " + proxy }).waitFor({ timeout: 15000 });
    await page.locator("#history-table tbody tr", { hasText: "127.0.0.1" }).waitFor();
    assert.equal(await page.locator("#history-empty").isVisible(), false);
    // Disconnected, it asks for a node again.
    await s.open("dashboard");
    await page.click("#disconnect");
    await page.locator("#start[data-step='connect']").waitFor({ timeout: 15000 });

    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });

  test("subscribe, test, connect, fetch through the proxy, watch the traffic, disconnect", async (t) => {
    const home = new Home();
    t.after(() => home.remove());
    const [mixed, api, idle2, idle3] = await freePorts(4);
    home.settings(settingsFor(web, { mixed_port: mixed, api_port: api }));
    // Nodes with the same address count once: the two others point at idle ports.
    const sub = web.subscription("/sub/home.txt", [ssLink(ss.port, "first"), ssLink(idle2, hostile), ssLink(idle3, "third")]);
    web.serve("/hello", "hello through pendra");
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;

    await s.open("subscriptions");
    await page.fill("#sub-name", "家里");
    await page.fill("#sub-url", sub);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「家里」，共 3 个节点").waitFor();
    await page.locator("#subs-table tbody tr", { hasText: "家里" }).waitFor();

    // The nodes, the hostile name among them as plain text.
    await s.open("nodes");
    const rows = page.locator("#nodes-table tbody tr");
    await until(async () => (await rows.count()) === 3, 10000, "three node rows");
    await page.getByText(hostile, { exact: true }).waitFor();
    assert.equal(await page.locator("#node-list img").count(), 0);
    assert.deepEqual(await page.locator("#nodes-table .node-name").allTextContents(), ["first", hostile, "third"]);

    const first = rows.filter({ hasText: "first" });
    await first.getByRole("button", { name: "测速" }).click();
    await until(async () => /^\d+ ms$/.test(await first.locator(".latency").textContent()), 20000, "a latency");
    await first.getByRole("button", { name: "连接" }).click();
    await page.getByText(/^已连接「first」，代理地址 127\.0\.0\.1:\d+$/).waitFor({ timeout: 30000 });

    await s.open("dashboard");
    await shows(page, "#conn-status", "已连接");
    assert.equal(await page.textContent("#conn-node"), "first");
    const proxy = await page.textContent("#proxy-addr");
    assert.match(proxy, /^127\.0\.0\.1:\d+$/);
    // Global: loopback targets too go through the node.
    await page.selectOption("#mode", "global");
    await page.getByText("运行模式已切换为 全局代理").waitFor();
    assert.equal((await s.call("pendra_state")).ok.mode, "global");

    const got = await getThrough(proxy, web.url("/hello"));
    assert.deepEqual(got, { status: 200, body: "hello through pendra" });

    // A download that stays open shows in the connections and the traffic.
    const held = await getThrough(proxy, web.url("/hold"), { hold: true });
    t.after(() => held.request.destroy());
    await s.open("connections");
    await page.locator("#active-table tbody tr", { hasText: "127.0.0.1:" + web.port }).waitFor({ timeout: 10000 });
    await page.locator("#history-table tbody tr", { hasText: "活动" }).waitFor();
    assert.notEqual(await page.textContent("#conn-count"), "0");
    // The row's start is the connection's own time, in Unix seconds.
    const listing = (await s.call("pendra_connections")).ok;
    const row = listing.active.find((r) => r.ip === "127.0.0.1:" + web.port);
    assert.ok(row && Math.abs(row.start - Date.now() / 1000) < 60, JSON.stringify(listing.active));
    await s.open("dashboard");
    await until(async () => (await page.textContent("#traffic-down")) !== "0 B", 10000, "download bytes");
    await until(async () => Number(await page.textContent("#traffic-conns")) >= 1, 10000, "an active connection");
    await s.shot("dashboard-connected");
    web.release();
    held.request.destroy();
    await s.open("connections");
    await until(async () => (await page.locator("#active-table tbody tr").count()) === 0, 15000, "the connection to end");
    await page.locator("#history-table tbody tr", { hasText: "127.0.0.1" }).waitFor();

    // Every screen, in both layouts.
    for (const layout of ["full", "compact"]) {
      for (const id of screens) {
        await s.open(id);
        await s.shot(`${layout}-${id}`);
      }
      await page.click("#layout");
    }

    await s.open("dashboard");
    await page.click("#disconnect");
    await shows(page, "#conn-status", "未连接", 15000);
    await assert.rejects(getThrough(proxy, web.url("/hello"), { ms: 5000 }));

    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });

  test("the address's prefs, every change handed over, and the plain-storage warning", async (t) => {
    const home = new Home();
    t.after(() => home.remove());
    const [mixed, api] = await freePorts(2);
    home.settings(settingsFor(web, { mixed_port: mixed, api_port: api }));
    // No key can be made where the protected profile key would go.
    fs.mkdirSync(path.join(home.home, ".local/state"), { recursive: true });
    fs.writeFileSync(path.join(home.home, ".local/state/pendra"), "not a folder");
    const s = await session(t, home);
    const { page } = s;

    await page.locator("#banner", { hasText: "配置未加密保存" }).waitFor();
    assert.equal((await s.call("pendra_app_settings")).ok.profile_encryption.mode, "plaintext_fallback");

    // Preferences from the address, and every change handed to the program.
    // As the program writes them: standard Base64, here with "+" and "/".
    const prefs = Buffer.from(JSON.stringify({ layout: "compact", screen: "rules", pad: "~~~?" })).toString("base64");
    assert.match(prefs, /\+.*\//);
    await page.goto(s.pendra.origin + "/index.html?v=7.1.0#prefs=" + prefs);
    await page.waitForSelector("body[data-booted='1'].compact main[data-screen='rules']");
    assert.equal(await page.textContent("#ui-version"), "界面 7.1.0");
    await page.click("#layout");
    const prefsFile = path.join(home.data, "ui/prefs.json");
    await until(() => fs.existsSync(prefsFile) && fs.readFileSync(prefsFile, "utf8") === '{"layout":"full","screen":"rules"}', 5000, "prefs.json");
    await page.goto(s.pendra.origin + "/index.html#prefs=%%%");
    await page.waitForSelector("body[data-booted='1'] main[data-screen='dashboard']");

    assert.deepEqual(s.dialogs, []);
  });

  test("settings errors verbatim, user rules and LAN sharing", async (t) => {
    const home = new Home();
    t.after(() => home.remove());
    const [mixed, api] = await freePorts(2);
    home.settings(settingsFor(web, { mixed_port: mixed, api_port: api }));
    const s = await session(t, home);
    const { page } = s;

    // Settings: a refused value shows the program's text as it is, and
    // changes nothing; a good one is kept.
    await s.open("settings");
    const cases = [
      ["mixed_port", "0", "混合端口 必须在 1-65535 之间"],
      ["mixed_port", "abc", "混合端口 必须是数字"],
      ["socks_port", "70000", "SOCKS5 端口 必须在 1-65535 之间"],
    ];
    for (const [key, value, text] of cases) {
      await page.fill("#set-" + key, value);
      await page.click("#settings-save");
      await shows(page, "#settings-outcome", text);
      await page.click("#settings-revert");
      await shows(page, "#settings-outcome", "已还原");
      assert.equal(await page.inputValue("#set-" + key), key === "mixed_port" ? String(mixed) : "");
    }
    assert.equal((await s.call("pendra_app_settings")).ok.mixed_port, mixed);
    await page.fill("#set-sub_ua", "PageTest/1.0");
    await page.click("#settings-save");
    await shows(page, "#settings-outcome", "设置已保存");
    assert.equal(JSON.parse(fs.readFileSync(path.join(home.data, "app_settings.json"), "utf8")).sub_ua, "PageTest/1.0");

    // User rules: added, refused verbatim, deleted.
    await s.open("rules");
    await page.getByText(/^内置规则 \d+ 条/).waitFor();
    await page.selectOption("#rule-type", "DOMAIN-SUFFIX");
    await page.fill("#rule-value", "example.org");
    await page.selectOption("#rule-target", "DIRECT");
    await page.click("#rule-add");
    await page.locator("#user-rules-table tbody tr", { hasText: "example.org" }).waitFor();
    assert.deepEqual((await s.call("pendra_user_rules")).ok, [["DOMAIN-SUFFIX", "example.org", "DIRECT"]]);
    await page.fill("#rule-value", "  ");
    await page.click("#rule-add");
    const refused = (await s.call("pendra_user_rules", { add: ["DOMAIN-SUFFIX", "  ", "DIRECT"] })).err;
    assert.equal(refused, "规则值不能为空");
    await page.locator(".outcome.error", { hasText: refused }).waitFor();
    assert.equal(await page.locator("#user-rules-table tbody tr").count(), 1);
    await page.locator("#user-rules-table tbody tr", { hasText: "example.org" }).getByRole("button", { name: "删除" }).click();
    await page.getByText(/^还没有自定义规则：/).waitFor();

    // LAN sharing on with a user, then off.
    await s.open("lan");
    await page.getByText(/^局域网共享未开启/).waitFor();
    await page.check("#lan-enabled");
    await page.fill("#lan-user", "alice");
    await page.fill("#lan-pass", "secret-pass");
    await page.click("#lan-apply");
    await page.getByText("局域网共享已开启，端口 " + mixed).waitFor();
    await page.getByText("已设置用户名和密码").waitFor();
    assert.deepEqual((await s.call("pendra_lan_status")).ok, { enabled: true, has_auth: true, port: mixed });
    await page.uncheck("#lan-enabled");
    await page.click("#lan-apply");
    await page.getByText("局域网共享未开启（端口 " + mixed + "）").waitFor();

    assert.deepEqual(s.dialogs, []);
  });

  test("the assistant asks the configured chat service and acts only after a confirm", async (t) => {
    const home = new Home();
    t.after(() => home.remove());
    const [mixed, api] = await freePorts(2);
    home.settings(settingsFor(web, { mixed_port: mixed, api_port: api }));
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;

    await s.open("ai");
    await page.fill("#ai-provider", "stub");
    await page.fill("#ai-base-url", web.url("/v1"));
    await page.fill("#ai-key", "sk-page-test-0123456789");
    await page.fill("#ai-model", "stub-model");
    await page.click("#ai-save");
    await page.getByText("使用自己的服务：stub").waitFor();

    // The program's own assistant answers without a proposal today; the
    // page is shown one by adding it to the program's real answer on the way.
    let proposed = { action: "set_mode", arg: "global", label: "切换为全局代理" };
    await page.route("**/ipc", async (route) => {
      const req = route.request();
      if (JSON.parse(req.postData() || "{}").cmd !== "pendra_assistant") return route.continue();
      const res = await route.fetch();
      const answer = await res.json();
      if (answer.ok && !answer.ok.proposed) answer.ok.proposed = proposed;
      await route.fulfill({ response: res, json: answer });
    });
    await s.open("assistant");
    const asked = web.chats.length;
    await page.fill("#question", "请切换到全局模式");
    await page.click("#ask");
    await shows(page, "#assistant-answer", "stub answer: 已为你准备好", 20000);
    const chat = web.chats[asked];
    assert.equal(chat.headers.authorization, "Bearer sk-page-test-0123456789");
    assert.equal(chat.body.model, "stub-model");
    assert.match(chat.body.messages[1].content, /请切换到全局模式/);

    const exec = page.locator("#assistant-exec");
    assert.equal(await exec.textContent(), "执行：切换为全局代理");
    // Cancelled: nothing happens.
    await exec.click();
    const dialog = page.locator("dialog.confirm");
    await dialog.getByText("切换为全局代理").waitFor();
    await dialog.getByRole("button", { name: "取消" }).click();
    await page.getByText("已取消").waitFor();
    assert.equal((await s.call("pendra_state")).ok.mode, "rule");
    // Confirmed: the action runs.
    await exec.click();
    await dialog.getByRole("button", { name: "执行" }).click();
    await shows(page, "#assistant-outcome", "运行模式已切换为 global");
    assert.equal((await s.call("pendra_state")).ok.mode, "global");
    await s.shot("assistant-answered");

    // Switching to the fastest node: the program's notice arrives as an event.
    const sub = web.subscription("/sub/assistant.txt", [ssLink(ss.port, "fast-one")]);
    assert.deepEqual(await s.call("pendra_subscription_add", { name: "助手", url: sub }), { ok: 1 });
    proposed = { action: "switch_fastest", arg: null, label: "测速并切换到最快节点" };
    await page.fill("#question", "换到最快的节点");
    await page.click("#ask");
    await page.locator("#assistant-exec", { hasText: "执行：测速并切换到最快节点" }).waitFor({ timeout: 20000 });
    await page.click("#assistant-exec");
    await dialog.getByRole("button", { name: "执行" }).click();
    await page.locator("#assistant-outcome", { hasText: /^已切换到 \S+（\d+ms）$/ }).waitFor({ timeout: 20000 });
    await page.locator(".notice", { hasText: "AI 助手已切换节点" }).waitFor({ timeout: 10000 });
    assert.deepEqual(s.dialogs, []);
  });

  test("a second start's links reach the page and wait for a confirm", async (t) => {
    const home = new Home();
    t.after(() => home.remove());
    const [mixed, api] = await freePorts(2);
    home.settings(settingsFor(web, { mixed_port: mixed, api_port: api }));
    const sub = web.subscription("/sub/linked.txt", [ssLink(ss.port, "linked-node")]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;
    const dialog = page.locator("dialog.confirm");

    // A form the page does not know is shown, and nothing else happens.
    const unknown = "pendra://wipe?all=1";
    assert.equal((await secondStart(home, [unknown])).code, 0);
    await dialog.getByText("收到链接：" + unknown).waitFor({ timeout: 20000 });
    assert.equal(await dialog.locator("h3").textContent(), "无法识别的链接");
    await dialog.getByRole("button", { name: "知道了" }).click();

    const link = "pendra://subscribe?url=" + encodeURIComponent(sub) + "&name=" + encodeURIComponent("来自链接");
    const second = await secondStart(home, [link]);
    assert.equal(second.code, 0, second.output);
    await dialog.getByText("地址：" + sub).waitFor({ timeout: 20000 });
    await s.shot("deeplink-confirm");
    assert.deepEqual((await s.call("pendra_subscriptions")).ok, []);
    await dialog.getByRole("button", { name: "添加" }).click();
    await page.locator(".notice", { hasText: "已添加订阅「来自链接」，共 1 个节点" }).waitFor({ timeout: 20000 });
    const subs = (await s.call("pendra_subscriptions")).ok;
    assert.deepEqual(subs.map((x) => [x.name, x.url, x.node_count]), [["来自链接", sub, 1]]);

    // A connect link: cancelled, nothing happens; confirmed, it connects.
    const [node] = (await s.call("pendra_nodes")).ok;
    const connect = "pendra://connect?node=" + encodeURIComponent(node.id);
    for (const [button, connected] of [["取消", false], ["连接", true]]) {
      assert.equal((await secondStart(home, [connect])).code, 0);
      await dialog.getByText("节点：" + node.id).waitFor({ timeout: 20000 });
      await dialog.getByRole("button", { name: button }).click();
      await page.locator(".notice", { hasText: connected ? "已连接，代理地址 127.0.0.1:" : "已取消：" + connect }).last().waitFor({ timeout: 20000 });
      assert.equal((await s.call("pendra_state")).ok.connected, connected);
    }
    assert.deepEqual(s.dialogs, []);
  });
});
