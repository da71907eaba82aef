// The page names what a subscription left out: the user adds a list that
// holds a node and a link the core has no reader for, and the notice tells
// how many nodes came and which entry stayed out, with why.
//
//   PENDRA_BIN=build/app/pendra node --test subscription-skipped.test.mjs
import { after, before, describe, test } from "node:test";

import { homeFor, session, skip, usePage } from "./page-support.mjs";
import { ssLink, startWeb } from "./peers.mjs";

usePage();

describe("a subscription's left-out entries", { skip, timeout: 240000 }, () => {
  let web;
  before(async () => {
    if (skip) return;
    web = await startWeb();
  });
  after(async () => {
    if (web) await web.close();
  });

  test("the add's notice names each entry left out and why", async (t) => {
    const { home, ports: [mixed, api, idle] } = await homeFor(t, web, 3);
    const sub = web.subscription("/sub/mixed.txt", [ssLink(idle, "kept"), "tuic://id:pw@127.0.0.1:1#tu-link"]);
    const s = await session(t, home, ["--allow-fetch-from", "127.0.0.1:" + web.port]);
    const { page } = s;

    await s.open("subscriptions");
    await page.fill("#sub-name", "混合");
    await page.fill("#sub-url", sub);
    await page.click("#sub-add");
    await page
      .getByText("已添加订阅「混合」，共 1 个节点；未导入 1 项：tu-link（unsupported format: unsupported scheme in URI）")
      .waitFor();
    await page.locator("#subs-table tbody tr", { hasText: "混合" }).waitFor();
  });
});
