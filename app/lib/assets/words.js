// The program's codes as the user reads them: engine states, routing modes,
// the assistant's sources, and the keys of the answers shown as trees
// (diagnostics, network tests, statistics). A code without a word of its
// own is shown as it came.
import { el } from "./dom.js";

export const modeWords = { rule: "分流规则", global: "全局代理", direct: "直连模式" };

// "Stopped", "Starting", "Running (SOCKS5 ADDR)", "Stopping", "Failed: WHY".
export function engineText(status, backend) {
  const s = String(status || "");
  let text = s;
  let m;
  if (s === "Stopped") text = "已停止";
  else if (s === "Starting") text = "启动中";
  else if (s === "Stopping") text = "停止中";
  else if ((m = /^Running \((.*)\)$/.exec(s))) text = "运行中（" + m[1] + "）";
  else if ((m = /^Failed: ([\s\S]*)$/.exec(s))) text = "启动失败：" + m[1];
  const engines = { koru: "内置内核", xray: "Xray 内核" };
  return backend ? text + " · " + (engines[backend] || backend) : text;
}

// The page's update channel.
export function channelText(channel) {
  return { stable: "稳定版", beta: "测试版" }[channel] || String(channel || "—");
}

// "rule", "model" or "model:NAME".
export function sourceText(source) {
  const s = String(source || "");
  if (s === "rule") return "本地规则";
  if (s === "model") return "AI 模型";
  if (s.startsWith("model:")) return "AI 模型 " + s.slice(6);
  return s;
}

export function confidenceText(confidence) {
  return { measured: "基于实测数据", insufficient_data: "数据不足，仅供参考" }[confidence] || String(confidence || "");
}

// The assistant's outcome of a mode switch names the mode by its code.
export function actionDetail(detail) {
  return String(detail).replace(/^运行模式已切换为 (rule|global|direct)$/, (_, m) => "运行模式已切换为 " + modeWords[m]);
}

const keyWords = {
  // pendra_diagnostics
  log_path: "日志文件",
  connected_node: "当前节点",
  health: "健康状态",
  stability_score: "稳定分",
  log_tail: "最近日志",
  // pendra_net_diag
  ip: "出口 IP",
  country: "国家/地区",
  city: "城市",
  isp: "运营商",
  probes: "连通性探测",
  host: "地址",
  ok: "结果",
  ms: "耗时（ms）",
  // pendra_unlock_test
  tested_at: "测试时间",
  region: "地区",
  items: "项目",
  id: "标识",
  name: "名称",
  status: "状态",
  detail: "详情",
  checked_at: "检测时间",
  // pendra_integrity_status / pendra_integrity_rebase
  path: "路径",
  expected: "基线",
  actual: "当前",
  sha256: "SHA-256",
  size: "大小",
  message: "说明",
  files: "文件",
  baseline: "基线",
  // pendra_diagnostics_upload
  report_id: "报告编号",
  server: "服务器回复",
  reason: "原因",
  // pendra_stats
  enabled: "发送统计",
  install_id_masked: "安装标识",
  first_seen: "首次使用",
  last_ping: "上次发送",
  pings: "已发送次数",
  endpoint: "发送地址",
  local_only: "仅在本机",
  // pendra_xray_update_check
  current: "当前版本",
  latest: "最新版本",
  has_update: "有更新",
  update_available: "有更新",
  download_url: "下载地址",
  published_at: "发布时间",
  version: "版本",
  tag: "版本",
};

const valueWords = {
  healthy: "良好",
  warning: "一般",
  critical: "较差",
  unlocked: "可用",
  locked: "不可用",
  blocked: "不可用",
  failed: "检测失败",
  unknown: "未知",
  error: "出错",
  ok: "正常",
  missing: "缺失",
  mismatch: "不一致",
  no_baseline: "无基线",
  not_installed: "未安装",
};

export function keyText(key) {
  return keyWords[key] || key;
}

// Any JSON value as nested lists, keys and codes in words: true and false
// as 是 and 否, nothing as "—", a text of several lines kept in its lines.
export function wordTree(value) {
  if (value === null || value === undefined) return el("span", { class: "muted", text: "—" });
  if (typeof value === "boolean") return el("span", { text: value ? "是" : "否" });
  if (Array.isArray(value)) {
    if (value.length === 0) return el("span", { class: "muted", text: "（空）" });
    return el("ol", { class: "tree" }, value.map((v) => el("li", {}, wordTree(v))));
  }
  if (typeof value === "object") {
    return el(
      "dl",
      { class: "tree" },
      Object.entries(value).map(([k, v]) => [el("dt", { text: keyText(k) }), el("dd", {}, wordTree(v))]),
    );
  }
  const text = String(value);
  if (text.includes("\n")) return el("pre", { class: "log", text });
  return el("span", { text: Object.hasOwn(valueWords, text) ? valueWords[text] : text });
}
