// The built-in page in Debian's chromium against the real program, driven as
// a new user drives it: subscribe, test, connect, fetch through the proxy,
// watch traffic, disconnect; settings, rules, LAN, the assistant, deep links
// from a second start, and a hostile node name that must stay text.
//
//   PENDRA_BIN=build/app/pendra PENDRA_PAGE_ARTIFACTS=DIR node --test
import assert from "node:assert/strict";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  freePorts,
  homeFor,
  hostile,
  readEveryScreen,
  screens,
  session,
  settingsFor,
  shows,
  skip,
  usePage,
  useWebAndSs,
} from "./page-support.mjs";
import {
  Home,
  getThrough,
  logText,
  ownClipboard,
  secondStart,
  ssLink,
  startRelay,
  startSessionBus,
  startSs,
  startStalled,
  startXvfb,
  tempDir,
  until,
} from "./peers.mjs";

usePage();

describe("the page", { skip, timeout: 240000 }, () => {
  let web;
  let ss;
  const peers = useWebAndSs();
  before(() => ({ web, ss } = peers));

  test("the first start: the dashboard leads from no subscription to a node in use, and empty tables say why", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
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
    // The connect also pointed the system proxy at it, so the dashboard
    // offers to turn it off, not on (the state that says so may come in a
    // moment after the one that says connected).
    await shows(page, "#sysproxy", "已开启");
    await shows(page, "#proxy-toggle", "关闭系统代理");
    await shows(page, "#start-text", "系统代理已指向 " + proxy + "：遵循系统代理的程序（多数浏览器）现在经节点上网；其他程序把 HTTP / SOCKS5 代理设为 " + proxy + "。");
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
    // Disconnected, it asks for a node again, and offers the system proxy.
    await s.open("dashboard");
    await page.click("#disconnect");
    await page.locator("#start[data-step='connect']").waitFor({ timeout: 15000 });
    await shows(page, "#proxy-toggle", "开启系统代理");

    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });

  test("subscribe, test, connect, fetch through the proxy, watch the traffic, disconnect", async (t) => {
    const { home, ports: [mixed, api, idle2, idle3] } = await homeFor(t, web, 4);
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
    // The latency stays when the user looks elsewhere and comes back.
    const measured = await first.locator(".latency").textContent();
    await s.open("dashboard");
    await s.open("nodes");
    assert.equal(await rows.filter({ hasText: "first" }).locator(".latency").textContent(), measured);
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
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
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
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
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
    const stored = () => JSON.parse(fs.readFileSync(path.join(home.data, "app_settings.json"), "utf8"));
    assert.equal(stored().sub_ua, "PageTest/1.0");

    // A setting with a fixed set of values offers exactly the values the
    // program accepts; each one chosen is saved.
    const fixed = [
      ["log_level", ["trace", "debug", "info", "warn", "error"]],
      ["close_action", ["hide", "quit"]],
      ["update_channel", ["stable", "beta", "preview"]],
    ];
    for (const [key, values] of fixed) {
      const select = page.locator("select#set-" + key);
      assert.deepEqual(await select.locator("option").evaluateAll((os) => os.map((o) => o.value)), values, key);
      for (const value of [...values.slice(1), values[0]]) {
        await select.selectOption(value);
        await page.click("#settings-save");
        await shows(page, "#settings-outcome", "设置已保存");
        assert.equal(stored()[key], value, key);
        assert.equal((await s.call("pendra_app_settings")).ok[key], value, key);
      }
    }
    // Where the remote services are: shown, and saved as the user writes them.
    assert.equal(await page.inputValue("#set-exit_ip_lookup_base"), web.url(""));
    assert.equal(await page.inputValue("#set-net_diag_probe_urls"), web.url("/status/204"));
    await page.getByText("没有设置统计上传地址：匿名统计只记录在本机，不会发送到任何地方。").waitFor();
    await page.fill("#set-net_diag_probe_urls", web.url("/status/204") + "\n  \n" + web.url("/hello") + "\n");
    await page.fill("#set-ui_update_base_url", "http://127.0.0.1:1");
    await page.click("#settings-save");
    await shows(page, "#settings-outcome", "界面更新地址必须是 https 地址");
    await page.fill("#set-ui_update_base_url", "");
    await page.click("#settings-save");
    await shows(page, "#settings-outcome", "设置已保存");
    assert.deepEqual(stored().net_diag_probe_urls, [web.url("/status/204"), web.url("/hello")]);

    // The hotkeys switch: headless there are no keys to grab, so turning
    // it on fails and nothing is kept; off is kept.
    await page.locator("#hotkeys").click();
    await shows(page, "#settings-outcome", "注册快捷键 Ctrl+Shift+P 失败: 无界面运行，没有可注册的全局快捷键");
    assert.equal(await page.isChecked("#hotkeys"), false);
    assert.equal(stored().hotkeys_enabled, false);
    assert.equal((await s.call("pendra_app_settings")).ok.hotkeys_enabled, false);

    // User rules: added, refused verbatim, deleted.
    await s.open("rules");
    await page.getByText(/^内置规则 \d+ 条/).waitFor();
    // GeoSite is looked for at each visit where the core reads it, its own
    // folder; one in the program's data folder is of no use to the core.
    await page.getByText(/^GeoSite：不可用/).waitFor();
    const coreFolder = path.join(home.home, ".config", "koru");
    fs.mkdirSync(coreFolder, { recursive: true });
    for (const [folder, want] of [[home.data, /^GeoSite：不可用/], [coreFolder, /^GeoSite：可用/]]) {
      fs.writeFileSync(path.join(folder, "geosite.dat"), "x");
      await s.open("settings");
      await s.open("rules");
      await page.getByText(want).waitFor();
    }
    fs.rmSync(path.join(coreFolder, "geosite.dat"));
    await s.open("settings");
    await s.open("rules");
    await page.getByText(/^GeoSite：不可用/).waitFor();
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

    // Every type the form offers is one the program takes, MATCH among them
    // (no value), and an IPv6 range is an IP-CIDR.
    const typed = {
      DOMAIN: "www.example.com",
      "DOMAIN-SUFFIX": "example.com",
      "DOMAIN-KEYWORD": "example",
      "IP-CIDR": "2001:db8::/32",
      GEOIP: "CN",
      GEOSITE: "google",
      MATCH: "",
    };
    const offered = await page.locator("#rule-type option").evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(offered.toSorted(), Object.keys(typed).toSorted());
    const want = [];
    for (const type of offered) {
      await page.selectOption("#rule-type", type);
      if (type === "MATCH") assert.equal(await page.locator("#rule-value").isDisabled(), true);
      else await page.fill("#rule-value", typed[type]);
      await page.selectOption("#rule-target", "PROXY");
      await page.click("#rule-add");
      want.push([type, typed[type], "PROXY"]);
      await until(async () => (await page.locator("#user-rules-table tbody tr").count()) === want.length, 10000, type + " added");
      assert.equal(await page.locator("main .outcome").first().textContent(), "已添加规则，已用于当前连接", type);
    }
    assert.deepEqual((await s.call("pendra_user_rules")).ok, want);
    for (let i = want.length; i > 0; i--) await page.locator("#user-rules-table tbody tr").first().getByRole("button", { name: "删除" }).click().then(() =>
      until(async () => (await page.locator("#user-rules-table tbody tr").count()) === i - 1, 10000, "a rule deleted"));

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
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;

    await s.open("ai");
    await page.fill("#ai-provider", "stub");
    await page.fill("#ai-base-url", web.url("/v1"));
    await page.fill("#ai-key", "sk-page-test-0123456789");
    await page.fill("#ai-model", "stub-model");
    await page.click("#ai-save");
    await page.getByText("使用自己的服务：stub").waitFor();

    await s.open("assistant");
    const asked = web.chats.length;
    // The program's own rules propose the mode; the chat phrases the answer.
    await page.fill("#question", "全局模式");
    await page.click("#ask");
    await shows(page, "#assistant-answer", "stub answer: 已为你准备好", 20000);
    const chat = web.chats[asked];
    assert.equal(chat.headers.authorization, "Bearer sk-page-test-0123456789");
    assert.equal(chat.body.model, "stub-model");
    const sent = chat.body.messages[1].content;
    assert.match(sent, /^【运行状态摘要】\n\{.*"mode":"rule".*\}\n\n【用户提问】\n全局模式\n\n\[系统已准备执行：切换为全局代理。/s);
    // The figures stay the rules' own.
    await page.locator("#assistant-reply .metric", { hasText: "当前延迟" }).waitFor();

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
    await shows(page, "#assistant-outcome", "运行模式已切换为 全局代理");
    assert.equal((await s.call("pendra_state")).ok.mode, "global");
    await s.shot("assistant-answered");

    // Switching to the fastest node: connected through a node whose server is
    // gone, the user asks; the program proposes the switch itself, and after
    // the confirm it connects through the node that answers. The program's
    // notice arrives as an event.
    const [gone] = await freePorts(1);
    const sub = web.subscription("/sub/assistant.txt", [ssLink(gone, "gone-one"), ssLink(ss.port, "fast-one")]);
    assert.deepEqual(await s.call("pendra_subscription_add", { name: "助手", url: sub }), { ok: { count: 2, skipped: [] } });
    await s.open("nodes");
    await page.locator("#nodes-table tbody tr", { hasText: "gone-one" }).getByRole("button", { name: "连接" }).click();
    await page.getByText(/^已连接「gone-one」/).waitFor({ timeout: 30000 });
    assert.equal((await s.call("pendra_state")).ok.node_name, "gone-one");
    await s.open("assistant");
    await page.fill("#question", "切换到最快的节点");
    await page.click("#ask");
    await page.locator("#assistant-exec", { hasText: "执行：测速并切换到最快节点" }).waitFor({ timeout: 20000 });
    assert.equal((await s.call("pendra_state")).ok.node_name, "gone-one");  // nothing before the confirm
    // The chat was told where the connection stands.
    const told = JSON.parse(web.chats.at(-1).body.messages[1].content.split("\n")[1]);
    assert.deepEqual(told.connected_node, { name: "gone-one", protocol: "shadowsocks" });
    assert.equal(told.engine_running, true);
    assert.equal(told.mode, "global");
    assert.equal(typeof told.tun_state, "string");
    // A free question carries the same summary.
    assert.equal((await s.call("pendra_ai_ask", { question: "现在连的是哪个？" })).ok.answer, "stub answer: 已为你准备好");
    const free = web.chats.at(-1).body.messages[1].content;
    assert.match(free, /^【运行状态摘要】\n\{.*"connected_node":\{"name":"gone-one","protocol":"shadowsocks"\}.*\}\n\n【用户提问】\n现在连的是哪个？$/s);
    await page.click("#assistant-exec");
    await dialog.getByRole("button", { name: "执行" }).click();
    await page.locator("#assistant-outcome", { hasText: /^已切换到 \S+（\d+ms）$/ }).waitFor({ timeout: 20000 });
    // The node by its name, in the outcome and in the program's notice.
    assert.match(await page.textContent("#assistant-outcome"), /^已切换到 「fast-one」（\d+ms）$/);
    const after = (await s.call("pendra_state")).ok;
    assert.equal(after.node_name, "fast-one");
    assert.equal(after.connected, true);
    await page.locator(".notice", { hasText: "AI 助手已切换节点" }).waitFor({ timeout: 10000 });
    await page.locator(".notice", { hasText: /新节点 「fast-one」 · \d+ms/ }).waitFor({ timeout: 10000 });
    assert.deepEqual(s.dialogs, []);
  });

  test("connects through nodes whose servers are gone reach the analysis: the engine's recommendation and each node's memory", async (t) => {
    const { home, ports: [mixed, api, closedA, closedB] } = await homeFor(t, web, 4);
    // Two ports nothing listens on, and an ss-server that ran and was stopped.
    const stoppedDir = tempDir("ss-stopped");
    t.after(() => fs.rmSync(stoppedDir, { recursive: true, force: true }));
    const stopped = await startSs(stoppedDir);
    await stopped.child.stop();
    // One of them with the hostile name, which must stay text.
    const dead = [
      ["closed-a", closedA],
      [hostile, closedB],
      ["stopped-c", stopped.port],
    ];
    const literally = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const sub = web.subscription("/sub/dead.txt", dead.map(([name, port]) => ssLink(port, name)));
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;
    assert.deepEqual(await s.call("pendra_subscription_add", { name: "坏节点", url: sub }), { ok: { count: 3, skipped: [] } });
    const ids = new Map((await s.call("pendra_nodes")).ok.map((n) => [n.name, n.id]));
    // Global: the egress check's loopback target goes through the node.
    await s.open("dashboard");
    await page.selectOption("#mode", "global");
    await page.getByText("运行模式已切换为 全局代理").waitFor();

    // Nothing learnt yet, and the page says so.
    await s.open("connections");
    await page.locator("#engine-recs-empty").waitFor();
    await page.locator("#node-memory-empty").waitFor();

    const analysis = async () => (await s.call("pendra_intelligence")).ok;
    const memoryOf = (a, name) => a.node_memory.find((n) => n.node_id === ids.get(name));
    for (const [i, [name]] of dead.entries()) {
      await s.open("nodes");
      await page.locator("#nodes-table tbody tr", { hasText: name }).getByRole("button", { name: "连接" }).click();
      await page.getByText(new RegExp("^已连接「" + literally(name) + "」")).waitFor({ timeout: 30000 });
      // The connect stands, its egress check fails, and the engine counts it.
      const a = await until(async () => {
        const got = await analysis();
        return memoryOf(got, name) ? got : null;
      }, 30000, "the failure of " + name);
      assert.deepEqual(memoryOf(a, name), {
        baseline_ms: null,
        consecutive_failures: 1,
        degradation_count: 0,
        last_failure_at: memoryOf(a, name).last_failure_at,
        last_success_at: null,
        latency_events: 0,
        latency_ms: null,
        node_id: ids.get(name),
        recovery_count: 0,
        result_count: 1,
        success_rate: 0,
      });
      assert.ok(Math.abs(memoryOf(a, name).last_failure_at - Date.now()) < 60000);
      // Two failures are no pattern yet; the third within 300 s is.
      assert.equal(a.engine_recommendations.length, i < 2 ? 0 : 1, JSON.stringify(a.engine_recommendations));
    }
    const a = await analysis();
    const [rec] = a.engine_recommendations;
    assert.equal(rec.title, "最近 300s 内检测到 3 次连接失败，连接不稳定");
    assert.equal(rec.source, "decision:R003:backend_connection_failed");
    assert.equal(rec.detail, "failure_count=3 (last 300s); threshold=3");
    assert.equal(rec.confidence, 0.65);
    assert.equal(rec.priority, 1);
    assert.deepEqual(a.node_memory.map((n) => n.node_id).sort(), dead.map(([name]) => ids.get(name)).sort());

    // The page shows both, the nodes by their names.
    await s.open("connections");
    await page.locator("#engine-recs li", { hasText: "最近 300s 内检测到 3 次连接失败，连接不稳定" }).waitFor();
    assert.match(await page.textContent("#engine-recs li"), /failure_count=3 \(last 300s\); threshold=3 · 置信度 65%$/);
    const rows = page.locator("#node-memory tbody tr");
    await until(async () => (await rows.count()) === 3, 10000, "three node rows");
    for (const [name] of dead) {
      const cells = await rows.filter({ hasText: name }).locator("td").allTextContents();
      assert.deepEqual(cells.slice(0, 6), [name, "1", "0%", "1", "—", "0 / 0"], name);
    }
    assert.equal(await page.locator("#engine-findings img").count(), 0);
    await s.shot("connections-engine-findings");
    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });

  test("a second start's links reach the page and wait for a confirm", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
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

  test("every screen reads as text, the program's answers too", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const s = await session(t, home);
    const seen = await readEveryScreen(s, { connected: false });
    // What the answers show is the program's: a value of each.
    const diagnostics = (await s.call("pendra_diagnostics")).ok;
    assert.match(seen["diagnostics 运行诊断"], /日志文件/);
    assert.ok(seen["diagnostics 运行诊断"].includes(diagnostics.log_path), seen["diagnostics 运行诊断"]);
    assert.ok(seen.stats.includes((await s.call("pendra_stats")).ok.install_id_masked), seen.stats);
    assert.match(seen["diagnostics 完整性检查"], /状态/);
    assert.match(seen["diagnostics 网络诊断"], /请先启动代理再运行诊断/);
    assert.match(seen["settings 检查界面更新"], /没有更新的界面/);
    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
  });

  test("the window follows the page: the compact layout's size, the close button's setting, and quit", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    for (const way of ["close button", "quit button"]) {
      const s = await session(t, home);
      const { page } = s;
      // What the page asks of the program's window, with the program's own
      // answers (headless, there is no window to size or hide).
      const asked = [];
      page.on("response", async (r) => {
        if (!r.url().endsWith("/ipc")) return;
        const body = JSON.parse(r.request().postData() || "{}");
        if (body.cmd === "pendra_window") asked.push([body.args.action, await r.json().catch(() => "no answer")]);
      });
      const answered = (action) => until(() => asked.find(([a]) => a === action), 10000, action).then(([, answer]) => answer);
      // The program's window, headless, is one that is never drawn: it logs
      // what it is asked.
      const windowLog = () => logText(home).split("\n").filter((l) => / WINDOW: (resize|hide|center)/.test(l)).map((l) => l.slice(l.indexOf("WINDOW:")));
      if (way === "close button") {
        await page.click("#layout");
        assert.deepEqual(await answered("resize-sm"), { ok: null });
        await page.click("#layout");
        assert.deepEqual(await answered("resize-full"), { ok: null });
        assert.equal(await page.textContent("#status"), "");
        await page.click("#window-close");
        assert.deepEqual(await answered("hide"), { ok: null });
        assert.deepEqual(windowLog(), ["WINDOW: resize 400x760", "WINDOW: center", "WINDOW: resize 1280x800", "WINDOW: center", "WINDOW: hide"]);
        // Set to quit, the close button ends the program.
        await s.open("settings");
        await page.selectOption("#set-close_action", "quit");
        await page.click("#settings-save");
        await shows(page, "#settings-outcome", "设置已保存");
        await page.click("#window-close");
      } else {
        // The quit button asks first.
        await page.click("#quit");
        await page.locator("dialog.confirm").getByRole("button", { name: "取消" }).click();
        assert.equal(asked.length, 0);
        assert.equal(s.pendra.proc.exitCode, null);
        await page.click("#quit");
        await page.locator("dialog.confirm").getByRole("button", { name: "退出" }).click();
      }
      assert.deepEqual(await answered("quit"), { ok: null });
      const ended = await Promise.race([s.pendra.exited, new Promise((r) => setTimeout(() => r("still running"), 20000))]);
      assert.deepEqual(ended, { code: 0, signal: null }, way);
      await shows(page, "#status", "Pendra 已退出，可以关闭此页面");
    }
  });

  test("全部测速 tests every node at once and shows each latency as its test ends", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    // One node that answers and eight whose servers never take a connection
    // (each test waits for its time limit): more than a browser sends to
    // one host at a time.
    const stalled = await startStalled(8);
    t.after(() => stalled.stop());
    const names = ["alive", ...stalled.ports.map((_, i) => "stalled-" + i)];
    const sub = web.subscription("/sub/many.txt", [ssLink(ss.port, "alive"), ...stalled.ports.map((p, i) => ssLink(p, names[i + 1]))]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;
    await s.open("subscriptions");
    await page.fill("#sub-name", "很多");
    await page.fill("#sub-url", sub);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「很多」，共 9 个节点").waitFor();
    await s.open("nodes");
    const latency = (name) => page.locator("#nodes-table tbody tr", { hasText: name }).locator(".latency");
    await page.click("#test-all");
    // The answering node's latency shows while the others still wait.
    await until(async () => /^\d+ ms$/.test(await latency("alive").textContent()), 10000, "the first latency");
    assert.equal(await latency("stalled-0").textContent(), "测速中…");
    await page.getByText("已测速 9 个节点，1 个可用").waitFor({ timeout: 30000 });
    for (const name of names.slice(1)) assert.equal(await latency(name).textContent(), "节点入口不可达（TCP 连接失败或超时）", name);
    // From the program's log: every test had begun before the first one
    // ran out of time.
    const log = logText(home).split("\n");
    const begun = log.map((l, i) => (l.includes("TEST: latency begin") ? i : -1)).filter((i) => i >= 0);
    const failed = log.findIndex((l) => l.includes("TEST: latency failed"));
    assert.equal(begun.length, 9, log.join("\n"));
    assert.ok(failed > begun[8], "a test ended before the last one began:\n" + log.join("\n"));
    // The fastest node by its name.
    await page.getByRole("button", { name: "自动选择" }).click();
    await page.getByText(/^已选择最快节点「alive」（\d+ ms）$/).waitFor({ timeout: 30000 });
    assert.deepEqual(s.pageErrors, []);
  });

  test("a connect whose port another program holds says so verbatim and leads to the setting", async (t) => {
    const home = new Home();
    t.after(() => home.remove());
    // The HTTP port is the user's word (a taken mixed port moves to a free one).
    const [mixed, api, http] = await freePorts(3);
    home.settings(settingsFor(web, { mixed_port: mixed, api_port: api, http_port: http }));
    const sub = web.subscription("/sub/taken.txt", [ssLink(ss.port, "taken-port")]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;
    await s.open("subscriptions");
    await page.fill("#sub-name", "端口");
    await page.fill("#sub-url", sub);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「端口」，共 1 个节点").waitFor();
    const holder = net.createServer();
    await new Promise((resolve, reject) => holder.once("error", reject).listen(http, "127.0.0.1", resolve));
    t.after(() => holder.listening && holder.close());
    await s.open("nodes");
    const connect = page.locator("#nodes-table tbody tr", { hasText: "taken-port" }).getByRole("button", { name: "连接" });
    await connect.click();
    const toSettings = page.locator("#connect-to-settings");
    await toSettings.waitFor({ timeout: 30000 });
    // The program's text as it answered, the page's way on beside it.
    const refused = await s.call("pendra_connect", { nodeId: (await s.call("pendra_nodes")).ok[0].id });
    assert.equal(refused.kind, "PORT_IN_USE", JSON.stringify(refused));
    assert.equal(await page.textContent("main .outcome"), refused.err + " 去设置更换端口");
    await toSettings.click();
    await page.waitForSelector("main[data-screen='settings'][data-ready='1']");
    // Freed, the same click connects.
    await new Promise((resolve) => holder.close(resolve));
    await s.open("nodes");
    await connect.click();
    await page.getByText("已连接「taken-port」，代理地址 127.0.0.1:" + mixed).waitFor({ timeout: 30000 });
    assert.deepEqual(s.pageErrors, []);
  });

  test("a user's first day by clicks only: subscribe, connect, the system proxy, a routing group, a second subscription", async (t) => {
    const { home, ports: [mixed, api, dead] } = await homeFor(t, web, 3);
    // The desktop's proxy settings, read from outside, where a session bus
    // with dconf can run.
    const canBus = ["/usr/bin/dbus-daemon", "/usr/bin/gsettings", "/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"].every((f) => fs.existsSync(f));
    if (!canBus && process.env.CI === "true") throw new Error("dbus-daemon, gsettings and dconf-gsettings-backend are needed (scripts/setup installs them)");
    const bus = canBus ? await startSessionBus(home) : null;
    if (bus) t.after(() => bus.stop());
    // Two nodes in front of one ss-server, each through a relay that counts
    // what it carried, and a node whose server is gone.
    const relayA = await startRelay(ss.port);
    const relayB = await startRelay(ss.port);
    t.after(() => {
      relayA.close();
      relayB.close();
    });
    const subA = web.subscription("/sub/jia.txt", [ssLink(relayA.port, "A1"), ssLink(dead, "D1")]);
    const subB = web.subscription("/sub/yi.txt", [ssLink(relayB.port, "B1")]);
    web.serve("/day", "a day through pendra");
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port], bus ? bus.env : {});
    const { page } = s;
    const state = async () => (await s.call("pendra_state")).ok;
    const proxy = "127.0.0.1:" + mixed;
    // The system proxy as the desktop has it: [mode, host:port].
    const desktop = () =>
      bus
        ? [bus.gsettings("get", "org.gnome.system.proxy", "mode"), bus.gsettings("get", "org.gnome.system.proxy.http", "host") + ":" + bus.gsettings("get", "org.gnome.system.proxy.http", "port")]
        : null;
    const proxyOn = async (on) => {
      if (bus) {
        const [mode, at] = desktop();
        assert.equal(mode, on ? "'manual'" : "'none'");
        if (on) assert.equal(at, "'127.0.0.1':" + mixed);
      }
      assert.equal((await state()).system_proxy_enabled, on);
    };
    // A fetch through the proxy port, and which relay carried it.
    const fetchCarriedBy = async (relay, other) => {
      const [mine, theirs] = [relay.carried, other.carried];
      assert.deepEqual(await getThrough(proxy, web.url("/day")), { status: 200, body: "a day through pendra" });
      assert.ok(relay.carried > mine, "the fetch did not go through the chosen node");
      assert.equal(other.carried, theirs, "the fetch went through another node");
    };
    const subscribe = async (name, url, count) => {
      await s.open("subscriptions");
      await page.fill("#sub-name", name);
      await page.fill("#sub-url", url);
      await page.click("#sub-add");
      await page.getByText("已添加订阅「" + name + "」，共 " + count + " 个节点").waitFor();
    };
    const connect = async (name) => {
      await s.open("nodes");
      await page.locator("#nodes-table tbody tr", { hasText: name }).getByRole("button", { name: "连接" }).click();
      await page.getByText("已连接「" + name + "」，代理地址 " + proxy).waitFor({ timeout: 30000 });
    };
    const nodeId = async (name) => (await s.call("pendra_nodes")).ok.find((n) => n.name === name).id;

    // The web peer is on this machine, which the built-in rules reach
    // directly: a rule of the user's sends it through the node.
    await s.open("rules");
    await page.selectOption("#rule-type", "IP-CIDR");
    await page.fill("#rule-value", "127.0.0.1/32");
    await page.selectOption("#rule-target", "PROXY");
    await page.click("#rule-add");
    await page.locator("#user-rules-table tbody tr", { hasText: "127.0.0.1/32" }).waitFor();

    // A subscription, a node connected from the nodes screen: the desktop's
    // proxy points at it and a fetch goes through that node.
    await subscribe("甲", subA, 2);
    await connect("A1");
    await proxyOn(true);
    await fetchCarriedBy(relayA, relayB);
    await s.open("dashboard");
    assert.equal(await page.textContent("#proxy-toggle"), "关闭系统代理");

    // Disconnected: the desktop's proxy is given back.
    await page.click("#disconnect");
    await shows(page, "#conn-status", "未连接", 15000);
    await proxyOn(false);
    await shows(page, "#proxy-toggle", "开启系统代理");

    // 开启系统代理 connects the same node again.
    await page.click("#proxy-toggle");
    await page.getByText("代理已开启：" + proxy).waitFor({ timeout: 30000 });
    assert.equal((await state()).node_id, await nodeId("A1"));
    await proxyOn(true);
    await shows(page, "#proxy-toggle", "关闭系统代理");
    await shows(page, "#conn-node", "A1");
    await fetchCarriedBy(relayA, relayB);

    // The node whose server is gone, then the tested group: it carries the
    // traffic through the member that answers, and the dashboard names it.
    await connect("D1");
    await page.selectOption("#routing-group", "url-test");
    await until(async () => (await s.call("pendra_routing_group")).ok === "url-test", 30000, "the group in force");
    await until(async () => (await state()).connected, 30000, "the group's connection");
    const before = relayA.carried;
    assert.deepEqual(await getThrough(proxy, web.url("/day")), { status: 200, body: "a day through pendra" });
    assert.ok(relayA.carried > before);
    await s.open("dashboard");
    await shows(page, "#conn-node", "A1", 30000);
    assert.equal(await page.textContent("#conn-selected"), "（路由组选用；所选节点：D1）");
    assert.equal((await state()).group_member, "A1");
    // And back: the selected node alone again.
    await s.open("nodes");
    await page.selectOption("#routing-group", "single");
    await until(async () => (await s.call("pendra_routing_group")).ok === "single", 30000, "the single node");
    await s.open("dashboard");
    await shows(page, "#conn-node", "D1", 30000);
    assert.equal(await page.textContent("#conn-selected"), "");
    await connect("A1");
    await fetchCarriedBy(relayA, relayB);

    // A second subscription. The first is in use: deleting it is refused,
    // by its name.
    await subscribe("乙", subB, 1);
    const row = (name) => page.locator("#subs-table tbody tr", { hasText: name });
    await row("甲").getByRole("button", { name: "删除" }).click();
    await page.locator("dialog.confirm").getByRole("button", { name: "删除" }).click();
    await page
      .locator("main .outcome.error", { hasText: "无法删除当前激活的订阅「甲」：请先切换到其他订阅再删除（在「节点」里连接其他订阅的节点即可切换）" })
      .waitFor();
    // A node of the second one makes it the one in use; then the first goes.
    await connect("B1");
    await fetchCarriedBy(relayB, relayA);
    await s.open("subscriptions");
    await row("甲").getByRole("button", { name: "删除" }).click();
    await page.locator("dialog.confirm").getByRole("button", { name: "删除" }).click();
    await page.getByText("已删除「甲」").waitFor();
    assert.deepEqual((await s.call("pendra_subscriptions")).ok.map((x) => x.name), ["乙"]);
    const now = await state();
    assert.equal(now.connected, true);
    assert.equal(now.node_name, "B1");
    await proxyOn(true);

    // The assistant's own answer (no chat service answers here) names the
    // node in use by its name.
    await s.open("assistant");
    await page.fill("#question", "现在怎么样");
    await page.click("#ask");
    await page.locator("#assistant-answer", { hasText: /^当前 「B1」，/ }).waitFor({ timeout: 20000 });
    assert.doesNotMatch(await page.locator("#assistant-reply").innerText(), /node-[0-9a-f]{16}/);

    // Every screen, as the user reads it.
    await readEveryScreen(s, { connected: true });

    await s.open("dashboard");
    await page.click("#proxy-toggle");
    await page.getByText("系统代理已关闭，连接已断开").waitFor({ timeout: 15000 });
    await proxyOn(false);
    assert.deepEqual(s.dialogs, []);
    assert.deepEqual(s.pageErrors, []);
    // The program ends while the desktop's settings are still there to
    // answer it.
    assert.deepEqual(await s.pendra.stop(), { code: 0, signal: null }, s.pendra.output);
  });
});
