// Dashboard, nodes and subscriptions.
import { action, bytes, clear, confirmDialog, el, outcome, table } from "../dom.js";
import { cmd } from "../commands.js";
import { invoke, invokeEach } from "../ipc.js";
import { addedText, named, nameBook } from "../names.js";
import { get, load, stateStale } from "../store.js";
import { engineText } from "../words.js";

const modes = [
  ["rule", "分流规则"],
  ["global", "全局代理"],
  ["direct", "直连模式"],
];

// The clipboard's text, as the program reads it, into `input`.
async function paste(input) {
  input.value = String((await invoke(cmd.clipboardRead)) || "").trim();
}

// Adds the subscription and says how many nodes it brought, and which
// entries it left out and why; the store then reads the lists again.
async function addSubscription(name, url, line) {
  const added = await invoke(cmd.subscriptionAdd, { name, url });
  line.done(addedText(name, added));
  await load("nodes", "subscriptions");
  return added.count;
}

// A subscription's name when the user gave none: its address's host.
function nameFor(url) {
  try {
    return new URL(url.trim()).hostname || "我的订阅";
  } catch {
    return "我的订阅";
  }
}

// What the dashboard asks of the user, step by step: a subscription first
// (its link typed or pasted), then a node to connect, then, connected, where
// programs find the proxy.
function firstSteps(nav, line) {
  // Hidden until it knows which step it is at.
  const box = el("section", { class: "card start", id: "start", hidden: true });
  const title = el("h3", { id: "start-title" });
  const text = el("p", { id: "start-text" });
  const url = el("input", { id: "start-url", placeholder: "https://…", "aria-label": "订阅链接", class: "wide" });
  const name = el("input", { id: "start-name", placeholder: "名称（可不填）", "aria-label": "订阅名称" });
  const add = el(
    "div",
    { class: "row" },
    url,
    name,
    action("粘贴", () => paste(url), line, { id: "start-paste" }),
    action(
      "添加订阅",
      async () => {
        await addSubscription(name.value.trim() || nameFor(url.value), url.value, line);
        url.value = "";
        name.value = "";
      },
      line,
      { id: "start-add", class: "primary" },
    ),
  );
  const toNodes = el("div", { class: "row" }, el("button", { type: "button", id: "start-nodes", text: "去选择节点", on: { click: () => nav("nodes") } }));
  box.append(title, text, add, toNodes);
  // `s`: the state; `subs`: the subscriptions, needed only while not connected.
  box.update = (s, subs) => {
    let step = null;
    if (!s.connected) {
      const nodes = subs.reduce((sum, x) => sum + (Number(x.node_count) || 0), 0);
      step = nodes === 0 ? "add" : "connect";
      if (step === "add") {
        title.textContent = "第一步：添加订阅";
        text.textContent =
          (subs.length === 0 ? "还没有订阅。" : "订阅里还没有可用的节点。") +
          "节点来自订阅：把服务商给你的订阅链接填在下面（或复制后点「粘贴」），再点「添加订阅」。添加后，在「节点」里选一个节点点「连接」。";
      } else {
        title.textContent = "下一步：连接一个节点";
        text.textContent = "已有 " + nodes + " 个节点。打开「节点」，在一个节点上点「连接」（或先点「全部测速」挑一个快的）；连接后这里显示代理地址。";
      }
    } else {
      step = "use";
      const addr = s.listen_addr || "上面的代理地址";
      title.textContent = "已连接：开始使用";
      // In direct mode the proxy passes everything straight out: no node.
      text.textContent =
        s.mode === "direct"
          ? "现在是直连模式：经过 " + addr + (s.system_proxy_enabled ? "（系统代理已指向它）" : "") +
            " 的流量不走节点，直接上网。要经节点上网，把「运行模式」改为「分流规则」或「全局代理」。"
          : s.system_proxy_enabled
            ? "系统代理已指向 " + addr + "：遵循系统代理的程序（多数浏览器）现在经节点上网；其他程序把 HTTP / SOCKS5 代理设为 " + addr + "。"
            : "把浏览器或其他程序的 HTTP / SOCKS5 代理设为 " + addr + "，或点「开启系统代理」让本机的程序都经过它。";
    }
    box.hidden = step === null;
    box.dataset.step = step || "";
    add.hidden = step !== "add";
    toNodes.hidden = step !== "connect";
  };
  return box;
}

// The dashboard draws the store's state: read once when shown and again
// whenever the pushed facts say that something other than the counters
// changed; the counters come with the facts themselves.
export const dashboard = {
  id: "dashboard",
  title: "仪表盘",
  render(root, nav) {
    const line = outcome();
    const start = firstSteps(nav, line);
    const status = el("strong", { id: "conn-status" });
    const node = el("span", { id: "conn-node" });
    const chosen = el("span", { class: "muted", id: "conn-selected" });
    const engine = el("span", { id: "engine-status" });
    const addr = el("code", { id: "proxy-addr" });
    const lastError = el("p", { class: "error", id: "last-error" });
    const egress = el("p", { class: "warn", id: "egress-check", hidden: true });
    const up = el("span", { id: "traffic-up" });
    const down = el("span", { id: "traffic-down" });
    const conns = el("span", { id: "traffic-conns" });
    const mode = el(
      "select",
      { id: "mode", "aria-label": "运行模式" },
      modes.map(([v, label]) => el("option", { value: v, text: label })),
    );
    const tun = el("input", { type: "checkbox", id: "tun" });
    const tunNote = el("span", { class: "muted", id: "tun-note" });
    const sysproxy = el("span", { id: "sysproxy" });
    mode.addEventListener("change", async () => {
      line.reset();
      // The mode chosen, read before the wait: a state drawn meanwhile may
      // set the list back to the mode it knew.
      const chosen = mode.value;
      const label = mode.selectedOptions[0].textContent;
      try {
        await invoke(cmd.proxyMode, { mode: chosen });
        line.done("运行模式已切换为 " + label);
      } catch (e) {
        line.fail(e);
      }
      await refresh();
    });
    tun.addEventListener("change", async () => {
      line.reset();
      try {
        await invoke(tun.checked ? cmd.tunEnable : cmd.tunDisable);
      } catch (e) {
        line.fail(e);
      }
      await refresh();
    });
    const disconnect = action(
      "断开连接",
      async () => {
        await invoke(cmd.disconnect);
        line.done("已断开");
        await refresh();
      },
      line,
      { id: "disconnect" },
    );
    // One button for the system proxy, offering what is not the case now:
    // on connects the selected node and points the system proxy at it, off
    // ends the connection and gives the system proxy back.
    let proxyOn = false;
    const toggle = action(
      "开启系统代理",
      async () => {
        if (proxyOn) {
          await invoke(cmd.proxyToggle, { on: false });
          line.done("系统代理已关闭，连接已断开");
        } else {
          const addr = await invoke(cmd.proxyToggle, { on: true });
          line.done("代理已开启：" + addr);
        }
        await refresh();
      },
      line,
      { id: "proxy-toggle" },
    );
    clear(
      root,
      el("h2", { text: "仪表盘" }),
      start,
      el(
        "section",
        { class: "cards" },
        el("div", { class: "card" }, el("h3", { text: "连接" }), status, el("p", {}, "节点：", node, chosen), el("p", {}, "引擎：", engine), el("p", {}, "代理地址：", addr), egress, lastError),
        el(
          "div",
          { class: "card" },
          el("h3", { text: "流量" }),
          el("p", {}, "上传：", up),
          el("p", {}, "下载：", down),
          el("p", {}, "活动连接：", conns),
        ),
        el(
          "div",
          { class: "card" },
          el("h3", { text: "模式" }),
          el("label", {}, "运行模式 ", mode),
          el("label", {}, tun, " TUN 虚拟网卡 ", tunNote),
          el("p", {}, "系统代理：", sysproxy),
        ),
      ),
      el("div", { class: "row" }, toggle, disconnect),
      line,
    );
    function showTraffic(t) {
      up.textContent = bytes(t.upload_bytes || 0);
      down.textContent = bytes(t.download_bytes || 0);
      conns.textContent = String(t.active_connections || 0);
    }
    function draw() {
      const s = get("state");
      if (!s) return;
      // Connected, but the check that traffic leaves through the node failed:
      // requests through it fail too, and the dashboard says so.
      const failed = s.connected && s.egress_check && !s.egress_check.passed ? s.egress_check : null;
      status.textContent = s.connected ? (failed ? "已连接 · 出站不通" : "已连接") : "未连接";
      status.className = s.connected ? (failed ? "warn" : "good") : "muted";
      egress.hidden = !failed;
      egress.textContent = !failed
        ? ""
        : failed.through_node
          ? "出站检测失败：经此节点访问 " + failed.target + " 不通，经代理的请求会失败。可尝试切换其他节点。"
          : "出站检测失败：直连模式下访问 " + failed.target + " 不通，是本机网络暂时无法访问外网。";
      // A tested routing group may carry the traffic through another member
      // than the node the user chose: the node shown is the one in use.
      const selected = s.node_name || s.node_id || "—";
      const inUse = s.connected && s.group_member ? s.group_member : selected;
      node.textContent = inUse;
      chosen.textContent = inUse !== selected ? "（路由组选用；所选节点：" + selected + "）" : "";
      engine.textContent = engineText(s.engine_status, s.backend);
      addr.textContent = s.listen_addr || "—";
      // The engine's own reason, after a sentence that says what it is.
      lastError.textContent = s.last_error ? "引擎出错：" + s.last_error : "";
      showTraffic(s.traffic || {});
      if (document.activeElement !== mode) mode.value = s.mode;
      tun.checked = s.tun_enabled;
      tun.disabled = !s.tun_available;
      tunNote.textContent = s.tun_available ? (s.tun_adapter_name ? "（" + s.tun_adapter_name + "）" : "") : "（本机不可用）";
      sysproxy.textContent = s.system_proxy_enabled ? "已开启" : "未开启";
      proxyOn = s.system_proxy_enabled;
      toggle.textContent = proxyOn ? "关闭系统代理" : "开启系统代理";
      toggle.dataset.on = proxyOn ? "1" : "0";
      disconnect.disabled = !s.engine_running;
      const subs = s.connected ? [] : get("subscriptions");
      if (subs) start.update(s, subs);
    }
    // The first steps need the subscriptions while not connected: read the
    // first time a state since shown is not connected (no event tells of a
    // subscription added elsewhere), then kept fresh by the store.
    let subsRead = null;
    function readSubs() {
      const s = get("state");
      if (s && !s.connected && !subsRead) {
        subsRead = load("subscriptions");
        subsRead.catch(() => {});
      }
      return subsRead;
    }
    async function refresh() {
      await load("state");
      await readSubs();
    }
    function changed(part) {
      if (part === "state") {
        readSubs();
        return draw();
      }
      if (part === "subscriptions") return draw();
      if (part === "facts") {
        showTraffic(get("facts").traffic || {});
        if (stateStale()) return load("state");
      }
    }
    return { refresh, changed };
  },
};

// The latencies measured in this page, by node id: they outlive the nodes
// screen, which the user may leave while tests still run.
const latencies = new Map();
// The latency cells of the nodes screen on show, by node id: an answer
// writes its own cell, not the whole table again.
let latencyCells = new Map();
function setLatency(id, text) {
  latencies.set(id, text);
  const cell = latencyCells.get(id);
  if (cell) cell.textContent = text;
}
function latencyText(answer, error) {
  return error ? error.message : answer + " ms";
}

export const nodes = {
  id: "nodes",
  title: "节点",
  render(root, nav) {
    const line = outcome();
    const list = el("div", { id: "node-list" });
    // A connect's refusal as it came, and where its kind says the user
    // changes what stopped it: a port another program holds is one of the
    // settings.
    function connectFailed(e) {
      line.fail(e);
      if (e && e.kind === "PORT_IN_USE")
        line.append(" ", el("button", { type: "button", id: "connect-to-settings", text: "去设置更换端口", on: { click: () => nav("settings") } }));
    }
    const group = el(
      "select",
      { id: "routing-group", "aria-label": "路由组" },
      [
        ["single", "单节点"],
        ["url-test", "自动测速"],
        ["fallback", "故障转移"],
        ["load-balance", "负载均衡"],
      ].map(([v, label]) => el("option", { value: v, text: label })),
    );
    group.addEventListener("change", async () => {
      line.reset();
      try {
        group.value = await invoke(cmd.routingGroup, { kind: group.value });
      } catch (e) {
        line.fail(e);
      }
    });
    async function test(id) {
      setLatency(id, "测速中…");
      try {
        setLatency(id, latencyText(await invoke(cmd.nodeTestLatency, { nodeId: id })));
      } catch (e) {
        setLatency(id, latencyText(null, e));
      }
    }
    // Every node at once, in one call to the program: each latency shows
    // as soon as its test ends.
    async function testAll() {
      const ids = rows.map((n) => n.id);
      for (const id of ids) setLatency(id, "测速中…");
      let ok = 0;
      await invokeEach(
        ids.map((id) => [cmd.nodeTestLatency, { nodeId: id }]),
        (i, answer, error) => {
          if (!error) ok++;
          setLatency(ids[i], latencyText(answer, error));
        },
      );
      line.done("已测速 " + ids.length + " 个节点，" + ok + " 个可用");
    }
    let rows = [];
    let current = null;
    // Whether the connected node's latest egress check failed.
    let checkFailed = false;
    const failedCheck = (s) => !!(s.connected && s.egress_check && !s.egress_check.passed);
    function draw() {
      const cells = new Map();
      latencyCells = cells;
      clear(
        list,
        rows.length === 0
          ? el("p", { class: "muted", text: "还没有节点：先在「订阅」里添加订阅。" })
          : table(
              [
                ["名称", (n) => el("span", { class: "node-name", text: n.name })],
                ["分组", (n) => n.group],
                ["协议", (n) => n.protocol + (n.tls ? " · TLS" : "")],
                ["地址", (n) => n.server + ":" + n.port],
                [
                  "延迟",
                  (n) => {
                    const cell = el("span", { class: "latency", text: latencies.get(n.id) || "—" });
                    cells.set(n.id, cell);
                    return cell;
                  },
                ],
                [
                  "",
                  (n) =>
                    el(
                      "div",
                      { class: "row" },
                      action("测速", () => test(n.id), line),
                      n.id === current
                        ? checkFailed
                          ? el("span", { class: "warn node-check", text: "当前 · 出站不通", title: "连接时经此节点的出站检测失败" })
                          : el("span", { class: "good", text: "当前" })
                        : action(
                            "连接",
                            async () => {
                              let addr;
                              try {
                                addr = await invoke(cmd.connect, { nodeId: n.id });
                              } catch (e) {
                                connectFailed(e);
                                return;
                              }
                              current = n.id;
                              line.done("已连接「" + n.name + "」，代理地址 " + addr);
                              // The state says whether its egress check passed.
                              await load("state");
                              draw();
                            },
                            line,
                          ),
                    ),
                ],
              ],
              rows,
              { id: "nodes-table" },
            ),
      );
    }
    clear(
      root,
      el("h2", { text: "节点" }),
      el(
        "div",
        { class: "row" },
        action("全部测速", testAll, line, { id: "test-all" }),
        action(
          "自动选择",
          async () => {
            const chosen = await invoke(cmd.autoSelect);
            current = chosen.node;
            setLatency(chosen.node, chosen.latency_ms + " ms");
            const row = rows.find((n) => n.id === chosen.node);
            const name = row ? row.name : named(chosen.node, await nameBook(chosen.node));
            line.done("已选择最快节点「" + name.replace(/^「|」$/g, "") + "」（" + chosen.latency_ms + " ms）");
            draw();
          },
          line,
        ),
        el("label", {}, "路由组 ", group),
      ),
      line,
      list,
    );
    // Whether the table was drawn once from the store since shown.
    let drawn = false;
    async function refresh() {
      const [, g] = await Promise.all([load("nodes", "state"), invoke(cmd.routingGroup)]);
      const s = get("state") || {};
      rows = get("nodes");
      current = s.connected ? s.node_id : null;
      checkFailed = failedCheck(s);
      group.value = g;
      draw();
      drawn = true;
    }
    // The node in use and the group follow the store: the pushed facts, or a
    // state read; a new list of nodes is drawn as it comes.
    function follow(now, failed, kind) {
      const moved = now !== current || failed !== checkFailed || (kind && document.activeElement !== group && group.value !== kind);
      if (!moved) return;
      current = now;
      checkFailed = failed;
      if (kind && document.activeElement !== group) group.value = kind;
      draw();
    }
    function changed(part) {
      if (!drawn) return;
      if (part === "nodes") {
        rows = get("nodes");
        draw();
      } else if (part === "facts") {
        const e = get("facts");
        follow(e.connected ? e.node_id : null, !!(e.connected && e.egress_ok === false), e.group);
      } else if (part === "state" && get("state")) {
        const s = get("state");
        follow(s.connected ? s.node_id : null, failedCheck(s), null);
      }
    }
    return { refresh, changed };
  },
};

export const subscriptions = {
  id: "subscriptions",
  title: "订阅",
  render(root) {
    const line = outcome();
    const name = el("input", { id: "sub-name", placeholder: "名称（可不填）", "aria-label": "订阅名称" });
    const url = el("input", { id: "sub-url", placeholder: "https://…", "aria-label": "订阅链接", class: "wide" });
    const list = el("div", { id: "sub-list" });
    // The list follows the store: read when shown, and again after each
    // change made here (or anywhere on this page).
    let drawn = false;
    async function refresh() {
      await load("subscriptions");
      draw();
      drawn = true;
    }
    function draw() {
      const subs = get("subscriptions") || [];
      clear(
        list,
        subs.length === 0
          ? el("p", { class: "muted", text: "还没有订阅：节点来自订阅。把服务商给你的订阅链接填在上面（或复制后点「粘贴」），再点「添加订阅」。" })
          : table(
              [
                ["名称", (s) => s.name],
                ["节点数", (s) => String(s.node_count)],
                ["更新时间", (s) => s.updated_at],
                ["状态", (s) => (s.status === "enabled" ? "启用" : "停用")],
                ["链接", (s) => el("span", { class: "url", text: s.url })],
                [
                  "",
                  (s) =>
                    el(
                      "div",
                      { class: "row" },
                      action(
                        "刷新",
                        async () => {
                          const n = await invoke(cmd.subscriptionRefresh, { id: s.id });
                          line.done("「" + s.name + "」已刷新，共 " + n + " 个节点");
                          await load("nodes", "subscriptions");
                        },
                        line,
                      ),
                      action(
                        "删除",
                        async () => {
                          const lines = ["订阅「" + s.name + "」和它的 " + s.node_count + " 个节点将被删除。"];
                          if (subs.length === 1) lines.push("这是唯一的订阅：正在使用它的连接会断开。");
                          if (!(await confirmDialog("删除订阅？", lines, "删除"))) return;
                          try {
                            await invoke(cmd.subscriptionDelete, { id: s.id });
                          } catch (e) {
                            // The refusal names the subscription by its id.
                            let text = named(e.message, new Map(subs.map((x) => [x.id, x.name])));
                            if (e.kind === "SUBSCRIPTION_ACTIVE") text += "（在「节点」里连接其他订阅的节点即可切换）";
                            throw new Error(text);
                          }
                          line.done("已删除「" + s.name + "」");
                          await load("nodes", "subscriptions");
                        },
                        line,
                      ),
                    ),
                ],
              ],
              subs,
              { id: "subs-table" },
            ),
      );
    }
    clear(
      root,
      el("h2", { text: "订阅" }),
      el(
        "div",
        { class: "row" },
        name,
        url,
        action("粘贴", () => paste(url), line),
        action(
          "添加订阅",
          async () => {
            await addSubscription(name.value.trim() || nameFor(url.value), url.value, line);
            name.value = "";
            url.value = "";
          },
          line,
          { id: "sub-add", class: "primary" },
        ),
      ),
      line,
      list,
    );
    function changed(part) {
      if (drawn && part === "subscriptions") draw();
    }
    return { refresh, changed };
  },
};
