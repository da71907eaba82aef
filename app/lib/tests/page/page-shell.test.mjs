// The shell as a user meets it through the page: another browser let in
// by the address a second start prints, a subscription added without a
// name on either screen, what the dashboard says in direct mode, the
// notices' corner and the settings' checkboxes in line.
//
//   PENDRA_BIN=build/app/pendra PENDRA_PAGE_ARTIFACTS=DIR node --test page-shell.test.mjs
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { homeFor, session, shows, skip, theBrowser, usePage, useWebAndSs } from "./page-support.mjs";
import { secondStart, ssLink, until } from "./peers.mjs";

usePage();

// The boot address a second start printed on its first line.
function printedBoot(second) {
  const m = /^boot (http:\/\/127\.0\.0\.1:\d+\/boot\?t=[0-9a-f]{64})$/m.exec(second.output);
  assert.ok(m, "no boot address in:\n" + second.output);
  return m[1];
}

describe("the shell through the page", { skip, timeout: 240000 }, () => {
  let web;
  let ss;
  const peers = useWebAndSs();
  before(() => ({ web, ss } = peers));

  test("a second browser gets in through the address a second start prints, each address once", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const s = await session(t, home);
    const other = await theBrowser().newContext({ viewport: { width: 1280, height: 860 } });
    t.after(() => other.close());
    const page = await other.newPage();

    // The page's address alone, without the cookie: not signed in.
    const refused = await page.goto(s.pendra.origin + "/index.html");
    assert.equal(refused.status(), 403);

    const second = await secondStart(home, []);
    assert.equal(second.code, 0, second.output);
    const boot = printedBoot(second);
    assert.match(second.output, /pendra: Pendra is already running on the data folder .* \(process \d+\); open the boot address above in a browser to reach its page/);
    await page.goto(boot);
    await page.waitForSelector("body[data-booted='1']", { timeout: 20000 });
    // Signed in: the screens answer clicks with the program's answers.
    await page.click("nav button[data-screen='subscriptions']");
    await page.waitForSelector("main[data-screen='subscriptions'][data-ready='1']");
    await page.locator("#sub-list", { hasText: /^还没有订阅/ }).waitFor();

    // The address is spent; the next start prints another, good once too.
    const third = await theBrowser().newContext();
    t.after(() => third.close());
    const late = await third.newPage();
    assert.equal((await late.goto(boot)).status(), 403);
    const again = printedBoot(await secondStart(home, []));
    assert.notEqual(again, boot);
    await late.goto(again);
    await late.waitForSelector("body[data-booted='1']", { timeout: 20000 });
    // The first page is still in.
    await s.open("settings");
    assert.deepEqual(s.pageErrors, []);
  });

  test("a subscription needs no name on either screen; in direct mode the dashboard says the traffic skips the node", async (t) => {
    const { home, ports: [mixed, api, idle] } = await homeFor(t, web, 3);
    const first = web.subscription("/sub/shell-a.txt", [ssLink(ss.port, "near")]);
    const next = web.subscription("/sub/shell-b.txt", [ssLink(idle, "far")]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;

    // The dashboard's box, and then the subscriptions screen, both with the
    // link alone: each named after the link's host.
    await s.open("dashboard");
    await page.locator("#start[data-step='add']").waitFor();
    await page.fill("#start-url", first);
    await page.click("#start-add");
    await page.getByText("已添加订阅「127.0.0.1」，共 1 个节点").waitFor();
    await s.open("subscriptions");
    assert.equal(await page.getAttribute("#sub-name", "placeholder"), "名称（可不填）");
    await page.fill("#sub-url", next);
    await page.click("#sub-add");
    await page.getByText("已添加订阅「127.0.0.1」，共 1 个节点").waitFor();
    await until(async () => (await page.locator("#subs-table tbody tr").count()) === 2, 10000, "two subscriptions");
    assert.deepEqual((await s.call("pendra_subscriptions")).ok.map((x) => [x.name, x.url]), [["127.0.0.1", first], ["127.0.0.1", next]]);

    await s.open("nodes");
    await page.locator("#nodes-table tbody tr", { hasText: "near" }).getByRole("button", { name: "连接" }).click();
    await page.getByText(/^已连接「near」，代理地址 127\.0\.0\.1:\d+$/).waitFor({ timeout: 30000 });
    await s.open("dashboard");
    await page.locator("#start[data-step='use']").waitFor();
    const proxy = "127.0.0.1:" + mixed;
    const through = "系统代理已指向 " + proxy + "：遵循系统代理的程序（多数浏览器）现在经节点上网；其他程序把 HTTP / SOCKS5 代理设为 " + proxy + "。";
    await shows(page, "#start-text", through);
    await page.selectOption("#mode", "direct");
    await page.getByText("运行模式已切换为 直连模式").waitFor();
    await shows(page, "#start-text", "现在是直连模式：经过 " + proxy + "（系统代理已指向它） 的流量不走节点，直接上网。要经节点上网，把「运行模式」改为「分流规则」或「全局代理」。");
    assert.doesNotMatch(await page.textContent("#start-text"), /经节点上网；/);
    await s.shot("dashboard-direct");
    // Back to a mode that uses the node: the dashboard says so again.
    await page.selectOption("#mode", "global");
    await page.getByText("运行模式已切换为 全局代理").waitFor();
    await shows(page, "#start-text", through);
    assert.equal((await s.call("pendra_state")).ok.mode, "global");
    assert.deepEqual(s.pageErrors, []);
  });

  test("notices stack in the lower right corner, three at most, and leave the screen's end clear", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const s = await session(t, home);
    const { page } = s;
    await s.open("settings");
    // The page's own clock stands still: no notice leaves by its time.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const dialog = page.locator("dialog.confirm");
    const links = [1, 2, 3, 4, 5].map((i) => "pendra://nothing?i=" + i);
    for (const link of links) {
      assert.equal((await secondStart(home, [link])).code, 0);
      await dialog.getByText("收到链接：" + link).waitFor({ timeout: 20000 });
      await dialog.getByRole("button", { name: "知道了" }).click();
      await page.locator(".notice", { hasText: "未处理的链接：" + link }).waitFor({ timeout: 10000 });
    }
    const notices = page.locator("#notices .notice");
    assert.deepEqual(await notices.locator("span").allTextContents(), links.slice(2).map((l) => "未处理的链接：" + l));

    const view = page.viewportSize();
    const stack = await page.locator("#notices").boundingBox();
    assert.ok(view.width - (stack.x + stack.width) <= 20 && view.height - (stack.y + stack.height) <= 20, "not in the corner: " + JSON.stringify(stack));
    assert.ok(stack.width <= 22 * 14 + 1, "too wide: " + stack.width);
    // Scrolled to its end, the screen's last element lies above the stack.
    await page.evaluate(() => {
      const main = document.getElementById("screen");
      main.scrollTop = main.scrollHeight;
      window.scrollTo(0, document.documentElement.scrollHeight);
    });
    const last = await page.locator("main > :last-child").boundingBox();
    const top = (await page.locator("#notices").boundingBox()).y;
    assert.ok(last.y + last.height <= top, "the screen's end lies under a notice: " + JSON.stringify([last, top]));
    await s.shot("notices-corner");

    // A click dismisses one; the rest leave in their time, and the room
    // kept for them goes too.
    await notices.first().click();
    assert.equal(await notices.count(), 2);
    await page.clock.runFor(8000);
    await until(async () => (await notices.count()) === 0, 10000, "the notices to leave");
    assert.equal(await page.evaluate(() => document.getElementById("screen").style.paddingBottom), "");
    assert.deepEqual(s.pageErrors, []);
  });

  test("the settings' checkboxes stand in line with the fields beside them", async (t) => {
    const { home, ports: [mixed, api] } = await homeFor(t, web, 2);
    const s = await session(t, home);
    const { page } = s;
    await s.open("settings");
    await s.shot("settings-checkboxes");
    // Each field's checkbox: at its label's left edge, and in the grid row
    // of a text field, level with that field's box.
    const fields = await page.evaluate(() =>
      [...document.querySelectorAll("main .field")].map((f) => {
        const box = (e) => {
          const r = e.getBoundingClientRect();
          return { x: r.x, y: r.y, h: r.height };
        };
        const input = f.querySelector("input, select, textarea");
        return { check: input.type === "checkbox", top: box(f).y, label: box(f.querySelector("span")), input: box(input) };
      }),
    );
    const checks = fields.filter((f) => f.check);
    assert.ok(checks.length >= 4, "checkbox fields: " + checks.length);
    for (const c of checks) {
      assert.ok(Math.abs(c.input.x - c.label.x) <= 1, "a checkbox off its label's edge: " + JSON.stringify(c));
      const mate = fields.find((f) => !f.check && Math.abs(f.top - c.top) <= 1 && f.input.h < 40);
      if (mate) {
        const centre = (b) => b.y + b.h / 2;
        assert.ok(Math.abs(centre(c.input) - centre(mate.input)) <= 3, "a checkbox out of its row: " + JSON.stringify([c, mate]));
      }
    }
    assert.ok(checks.some((c) => fields.some((f) => !f.check && Math.abs(f.top - c.top) <= 1)), "no checkbox shares a row with a text field");
    // The system's switches: each box level with its own words.
    for (const id of ["#autostart", "#hotkeys"]) {
      const [boxY, textY] = await page.evaluate((sel) => {
        const input = document.querySelector(sel);
        const r = input.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(input.parentElement);
        range.setStartAfter(input);
        const w = range.getBoundingClientRect();
        return [r.y + r.height / 2, w.y + w.height / 2];
      }, id);
      assert.ok(Math.abs(boxY - textY) <= 3, id + " out of line with its words: " + [boxY, textY]);
    }
  });
});
