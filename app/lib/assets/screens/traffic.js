// Rules and connections.
import { action, bytes, clear, el, liveTable, outcome, table } from "../dom.js";
import { cmd } from "../commands.js";
import { invoke } from "../ipc.js";
import { named, nameBook } from "../names.js";
import { connection, load } from "../store.js";

// The rule types the program accepts, each with an example of its value
// (an IPv6 range is an IP-CIDR too); MATCH takes every connection no rule
// before it took, and has no value.
const ruleTypes = [
  ["DOMAIN", "www.example.com"],
  ["DOMAIN-SUFFIX", "example.com"],
  ["DOMAIN-KEYWORD", "example"],
  ["IP-CIDR", "192.0.2.0/24 或 2001:db8::/32"],
  ["GEOIP", "CN"],
  ["GEOSITE", "google"],
  ["MATCH", "（不需要值：其余所有连接）"],
];
const targets = ["PROXY", "DIRECT", "REJECT"];

export const rules = {
  id: "rules",
  title: "规则",
  render(root) {
    const line = outcome();
    const summary = el("div", { id: "rules-summary" });
    const list = el("div", { id: "user-rules" });
    const type = el("select", { id: "rule-type", "aria-label": "规则类型" }, ruleTypes.map(([t]) => el("option", { value: t, text: t })));
    const value = el("input", { id: "rule-value", "aria-label": "规则值" });
    function typeChosen() {
      const [t, example] = ruleTypes.find(([t]) => t === type.value);
      value.placeholder = example;
      value.disabled = t === "MATCH";
      if (value.disabled) value.value = "";
    }
    type.addEventListener("change", typeChosen);
    typeChosen();
    const target = el("select", { id: "rule-target", "aria-label": "规则目标" }, targets.map((t) => el("option", { value: t, text: t })));
    function drawRules(userRules) {
      clear(
        list,
        userRules.length === 0
          ? el("p", { class: "muted", text: "还没有自定义规则：连接按上面的内置规则分流。要让某个网站直连、走代理或拒绝，选好类型、填入值和目标后点「添加规则」。" })
          : table(
              [
                ["#", (r) => String(r.i + 1)],
                ["类型", (r) => r.rule[0]],
                ["值", (r) => r.rule[1]],
                ["目标", (r) => r.rule[2]],
                [
                  "",
                  (r) =>
                    action(
                      "删除",
                      async () => {
                        drawRules(await invoke(cmd.userRules, { del: r.i }));
                        line.done("已删除规则 " + r.rule.join(","));
                      },
                      line,
                    ),
                ],
              ],
              userRules.map((rule, i) => ({ rule, i })),
              { id: "user-rules-table" },
            ),
      );
    }
    clear(
      root,
      el("h2", { text: "规则" }),
      summary,
      el("h3", { text: "自定义规则" }),
      el(
        "div",
        { class: "row" },
        type,
        value,
        target,
        action(
          "添加规则",
          async () => {
            drawRules(await invoke(cmd.userRules, { add: [type.value, value.value, target.value] }));
            line.done("已添加规则，已用于当前连接");
            value.value = "";
          },
          line,
          { id: "rule-add", class: "primary" },
        ),
      ),
      line,
      list,
    );
    async function refresh() {
      const [s, r] = await Promise.all([invoke(cmd.rules), invoke(cmd.userRules)]);
      clear(
        summary,
        el(
          "p",
          {},
          "内置规则 " + s.total_builtin + " 条：局域网直连 " + s.lan_direct + "，国内直连 " + s.cn_direct + "，代理服务 " + s.proxy_services + "。",
        ),
        el("p", {}, "代理示例：" + s.samples_proxy.join("、")),
        el("p", {}, "GeoSite：" + (s.geosite ? "可用" : "不可用") + " · " + s.fallback),
      );
      drawRules(r);
    }
    return { refresh };
  },
};

// What the engine learnt from its connects: its rules' recommendations,
// newest first, and what it remembers of each node, nodes by their names.
async function engineFindings(a) {
  const recs = (a.engine_recommendations || []).slice().reverse();
  const nodes = a.node_memory || [];
  const names = recs.length + nodes.length > 0 ? await nameBook([recs, nodes]) : new Map();
  const percent = (v) => (v === null || v === undefined ? "—" : Math.round(v) + "%");
  const when = (ms) => (ms === null || ms === undefined ? "—" : new Date(ms).toLocaleString());
  return el(
    "div",
    { id: "engine-findings" },
    el("h3", { text: "引擎建议" }),
    recs.length === 0
      ? el("p", { class: "muted", id: "engine-recs-empty", text: "引擎暂无建议：连接的节点出站探测失败时，规则据此给出建议。" })
      : el(
          "ul",
          { id: "engine-recs" },
          recs.map((r) =>
            el(
              "li",
              {},
              el("span", { class: "rec-title", text: named(r.title, names) }),
              el("span", { class: "muted", text: " · " + r.detail + " · 置信度 " + percent((r.confidence ?? 0) * 100) }),
            ),
          ),
        ),
    el("h3", { text: "节点记忆" }),
    nodes.length === 0
      ? el("p", { class: "muted", id: "node-memory-empty", text: "还没有节点记忆：连接过的节点的结果记在这里。" })
      : table(
          [
            ["节点", (n) => names.get(n.node_id) || n.node_id],
            ["结果数", (n) => String(n.result_count)],
            ["成功率", (n) => percent(n.success_rate)],
            ["连续失败", (n) => String(n.consecutive_failures)],
            ["延迟", (n) => (n.latency_ms === null ? "—" : n.latency_ms + " ms")],
            ["劣化 / 恢复", (n) => n.degradation_count + " / " + n.recovery_count],
            ["最近失败", (n) => when(n.last_failure_at)],
          ],
          nodes,
          { id: "node-memory" },
        ),
  );
}

// A live table with no rows gives its place to the text that says why.
function showEmpty(tableNode, note, why) {
  tableNode.hidden = why !== "";
  note.hidden = why === "";
  note.textContent = why;
}

export const connections = {
  id: "connections",
  title: "连接",
  // Read every second while on show: the pushed state carries only the
  // totals, not the listing (its rows, their bytes and ages).
  live: true,
  render(root) {
    const activeTable = liveTable(
      [
        ["主机", (c) => c.host || c.ip],
        ["地址", (c) => c.ip],
        ["规则", (c) => c.rule],
        ["链路", (c) => c.chain],
        ["上传", (c) => bytes(c.up)],
        ["下载", (c) => bytes(c.down)],
        ["时长", (c) => c.age + " 秒"],
      ],
      { id: "active-table" },
    );
    const historyTable = liveTable(
      [
        ["主机", (h) => h.host],
        ["地址", (h) => h.ip],
        ["规则", (h) => h.rule],
        ["上传", (h) => bytes(h.ups)],
        ["下载", (h) => bytes(h.downs)],
        ["次数", (h) => String(h.count)],
        ["状态", (h) => (h.active ? "活动" : "—")],
      ],
      { id: "history-table" },
    );
    const hosts = el("p", { class: "muted" });
    const analysis = el("div", { id: "conn-analysis" });
    const count = el("span", { id: "conn-count" });
    const activeEmpty = el("p", { class: "muted", id: "active-empty" });
    const historyEmpty = el("p", { class: "muted", id: "history-empty" });
    clear(
      root,
      el("h2", { text: "连接" }),
      analysis,
      el("h3", {}, "活动连接（", count, "）"),
      el("div", { id: "conn-active" }, activeEmpty, activeTable),
      el("h3", { text: "按主机统计" }),
      el("div", { id: "conn-history" }, hosts, historyEmpty, historyTable),
    );
    let ticks = 0;
    async function refresh() {
      const view = await invoke(cmd.connections);
      count.textContent = String(view.active.length);
      activeTable.update(view.active);
      hosts.textContent = "共 " + view.total_hosts + " 个主机";
      historyTable.update(view.history);
      // An empty table says why it is empty: the connection as the store
      // knows it (read once if it knows nothing yet).
      let state = null;
      if (view.active.length === 0) state = connection() || (await load("state"))[0];
      showEmpty(
        activeTable,
        activeEmpty,
        !state
          ? ""
          : state.connected
            ? "暂无活动连接：经代理 " + (state.listen_addr || "") + " 的请求进行时显示在这里。"
            : "未连接：在「节点」里连接一个节点后，经过它的连接显示在这里。",
      );
      showEmpty(historyTable, historyEmpty, view.history.length === 0 ? "还没有连接记录：经过代理的连接按主机汇总在这里。" : "");
      // The analysis changes slowly: every fifth refresh.
      if (ticks++ % 5 === 0) {
        const a = await invoke(cmd.intelligence);
        clear(
          analysis,
          el(
            "p",
            {},
            "稳定分 " + a.stability_score + " · 成功率 " + Math.round((a.success_rate || 0) * 100) + "% · 延迟 " + (a.latency_ms ?? "—") + " ms",
          ),
          el("ul", {}, (a.recommendations || []).map((r) => el("li", { text: r.text }))),
          await engineFindings(a),
          // The program's note speaks of its JSON; the page shows a figure
          // never observed as "—".
          el("p", { class: "muted", id: "analysis-note", text: String(a.note || "").replace(/为 null$/, "显示为 —") }),
        );
      }
    }
    return { refresh };
  },
};
