// Logs, diagnostics and network tests, Xray, statistics.
import { action, clear, el, outcome, confirmDialog } from "../dom.js";
import { cmd } from "../commands.js";
import { invoke } from "../ipc.js";
import { withNamesIn } from "../names.js";
import { channelText, wordTree } from "../words.js";

export const logs = {
  id: "logs",
  title: "日志",
  // Read every second while on show: no event carries the log lines.
  live: true,
  render(root) {
    const out = el("pre", { id: "log-lines", class: "log" });
    const follow = el("input", { type: "checkbox", checked: true, id: "log-follow" });
    clear(root, el("h2", { text: "日志" }), el("label", {}, follow, " 自动刷新"), out);
    let last = "";
    async function refresh(forced) {
      if (!follow.checked && !forced) return;
      const lines = await invoke(cmd.logs, { n: 300 });
      const text = lines.join("\n");
      if (text === last) return;
      last = text;
      out.textContent = text;
      out.scrollTop = out.scrollHeight;
    }
    return { refresh: () => refresh(false), first: () => refresh(true) };
  },
};

// A button that runs a command and shows its whole answer below it.
function probe(label, command, args, into, line, ask) {
  return action(
    label,
    async () => {
      if (ask && !(await confirmDialog(ask, [label], "继续"))) return;
      clear(into, el("p", { class: "muted", text: label + "：进行中…" }));
      try {
        clear(into, el("h4", { text: label }), wordTree(await withNamesIn(await invoke(command, args))));
      } catch (e) {
        clear(into);
        throw e;
      }
    },
    line,
  );
}

export const diagnostics = {
  id: "diagnostics",
  title: "诊断",
  render(root) {
    const line = outcome();
    const out = el("div", { id: "diag-out" });
    clear(
      root,
      el("h2", { text: "诊断与网络测试" }),
      el(
        "div",
        { class: "row" },
        probe("运行诊断", cmd.diagnostics, {}, out, line),
        probe("网络诊断", cmd.netDiag, {}, out, line),
        probe("流媒体解锁测试", cmd.unlockTest, {}, out, line),
        probe("完整性检查", cmd.integrityStatus, {}, out, line),
        probe("重建完整性基线", cmd.integrityRebase, {}, out, line, "以当前文件重建完整性基线？"),
        probe("上传诊断报告", cmd.diagnosticsUpload, {}, out, line, "把诊断报告上传给开发者？"),
      ),
      line,
      out,
    );
    return {};
  },
};

export const xray = {
  id: "xray",
  title: "Xray",
  render(root) {
    const line = outcome();
    const versions = el("div", { id: "versions" });
    const out = el("div", { id: "xray-out" });
    clear(
      root,
      el("h2", { text: "Xray 内核" }),
      versions,
      el(
        "div",
        { class: "row" },
        probe("检查更新", cmd.xrayUpdateCheck, {}, out, line),
        probe("安装更新", cmd.xrayUpdateApply, {}, out, line, "下载并安装最新的 Xray 内核？"),
      ),
      line,
      out,
    );
    async function refresh() {
      const v = await invoke(cmd.versionInfo);
      clear(
        versions,
        el("p", { text: "Pendra " + v.app_version + " · 界面 " + v.ui_version + "（" + channelText(v.ui_channel) + "）" }),
        el("p", { id: "xray-version", text: "Xray：" + v.xray_version }),
      );
    }
    return { refresh };
  },
};

export const stats = {
  id: "stats",
  title: "统计",
  render(root) {
    const line = outcome();
    const enabled = el("input", { type: "checkbox", id: "stats-enabled" });
    const view = el("div", { id: "stats-view" });
    const out = el("div");
    enabled.addEventListener("change", async () => {
      line.reset();
      try {
        await invoke(cmd.statsOpt, { enabled: enabled.checked });
      } catch (e) {
        line.fail(e);
      }
      await refresh();
    });
    clear(
      root,
      el("h2", { text: "匿名统计" }),
      el("label", {}, enabled, " 发送匿名使用统计"),
      view,
      el("div", { class: "row" }, probe("立即发送", cmd.statsPing, {}, out, line)),
      line,
      out,
    );
    async function refresh() {
      const s = await invoke(cmd.stats);
      enabled.checked = s.enabled;
      clear(view, wordTree(s));
    }
    return { refresh };
  },
};
