// Settings, settings profiles and backups; LAN sharing.
import { action, clear, el, outcome, table } from "../dom.js";
import { cmd } from "../commands.js";
import { invoke } from "../ipc.js";

// The settings keys shown with their labels; the ports may be empty (none).
// A key with a fixed set of values is offered as those values.
const choices = {
  log_level: [
    ["trace", "trace（最详细）"],
    ["debug", "debug"],
    ["info", "info"],
    ["warn", "warn"],
    ["error", "error（最少）"],
  ],
  close_action: [
    ["hide", "隐藏到托盘"],
    ["quit", "退出 Pendra"],
  ],
  update_channel: [
    ["stable", "稳定版"],
    ["beta", "测试版"],
    ["preview", "预览版"],
  ],
};
const fields = [
  ["mixed_port", "混合端口", "port"],
  ["http_port", "HTTP 端口", "optional-port"],
  ["socks_port", "SOCKS5 端口", "optional-port"],
  ["api_port", "API 端口", "port"],
  ["dns_nameserver", "DNS 服务器", "text"],
  ["ipv6", "IPv6", "bool"],
  ["log_level", "日志级别", "choice"],
  ["log_to_file", "写入日志文件", "bool"],
  ["test_url", "测速地址", "text"],
  ["test_interval_minutes", "定时测速间隔（分钟）", "number"],
  ["test_tolerance_ms", "测速容差（毫秒）", "number"],
  ["url_test_enabled", "定时测速", "bool"],
  ["sub_ua", "订阅 User-Agent", "text"],
  ["remember_proxy", "记住代理状态", "bool"],
  ["minimize_on_start", "启动时最小化", "bool"],
  ["close_action", "关闭窗口时", "choice"],
  ["update_channel", "更新通道", "choice"],
];
// Where the program's remote services are; empty where none is set.
const services = [
  ["ui_update_base_url", "界面更新地址（https，留空则不检查）", "text"],
  ["stats_base_url", "统计上传地址（留空则只留在本机）", "text"],
  ["xray_api_base", "Xray 发布列表地址", "text"],
  ["xray_download_base", "Xray 下载地址", "text"],
  ["xray_asset_host", "Xray 下载跳转域名", "text"],
  ["exit_ip_lookup_base", "出口 IP 查询地址", "text"],
  ["connectivity_check_host", "连通性检测主机", "text"],
  ["net_diag_probe_urls", "网络诊断地址（每行一个）", "lines"],
];

// An input's value as the settings want it: a number where the text is one,
// otherwise the text itself, so the program names what is wrong.
function valueOf(input, kind) {
  if (kind === "bool") return input.checked;
  if (kind === "choice") return input.value;
  if (kind === "lines")
    return input.value
      .split("\n")
      .map((l) => l.trim())
      .filter((l) => l !== "");
  const text = input.value.trim();
  if (kind === "optional-port" && text === "") return null;
  if (kind === "port" || kind === "optional-port" || kind === "number") return /^\d+$/.test(text) ? Number(text) : text;
  return input.value;
}

function show(input, kind, value) {
  if (kind === "bool") input.checked = Boolean(value);
  else if (kind === "lines") input.value = Array.isArray(value) ? value.join("\n") : "";
  else if (kind === "choice") {
    // A stored value outside the choices (an older file) is shown as it is.
    const text = value === null || value === undefined ? "" : String(value);
    if (![...input.options].some((o) => o.value === text)) input.append(el("option", { value: text, text: text || "（空）" }));
    input.value = text;
  } else input.value = value === null || value === undefined ? "" : String(value);
}

export const settings = {
  id: "settings",
  title: "设置",
  render(root) {
    const line = outcome({ id: "settings-outcome" });
    const inputs = new Map();
    const field = ([key, label, kind]) => {
      let input;
      if (kind === "choice")
        input = el("select", { id: "set-" + key, "aria-label": label }, choices[key].map(([v, text]) => el("option", { value: v, text })));
      else if (kind === "lines") input = el("textarea", { id: "set-" + key, rows: 4, "aria-label": label });
      else input = el("input", { id: "set-" + key, type: kind === "bool" ? "checkbox" : "text", "aria-label": label });
      inputs.set(key, [input, kind]);
      return el("label", { class: "field" }, el("span", { text: label }), input);
    };
    const form = el("div", { class: "form" }, fields.map(field));
    const serviceForm = el("div", { class: "form", id: "service-settings" }, services.map(field));
    const statsNote = el("p", { class: "muted", id: "stats-local" });
    let saved = {};
    const profiles = el("div", { id: "sprofiles" });
    const profileName = el("input", { id: "sprofile-name", placeholder: "配置名称", "aria-label": "配置名称" });
    const backupLine = outcome();
    const importFile = el("input", { type: "file", accept: "application/json,.json", id: "import-file", "aria-label": "导入备份文件" });
    const autostart = el("input", { type: "checkbox", id: "autostart" });
    const hotkeys = el("input", { type: "checkbox", id: "hotkeys" });
    const system = el("div", { id: "system-info" });
    autostart.addEventListener("change", async () => {
      line.reset();
      try {
        autostart.checked = await invoke(cmd.autostartSet, { enabled: autostart.checked });
      } catch (e) {
        line.fail(e);
      }
    });
    // The keys are registered now and the choice is kept for the next start.
    hotkeys.addEventListener("change", async () => {
      line.reset();
      const enabled = hotkeys.checked;
      try {
        await invoke(cmd.hotkeysSet, { enabled });
        // Only this key: what the form holds unsaved stays as the user left it.
        saved = await invoke(cmd.appSettingsSet, { settings: { hotkeys_enabled: enabled } });
        hotkeys.checked = Boolean(saved.hotkeys_enabled);
        line.done(enabled ? "全局快捷键已开启" : "全局快捷键已关闭");
      } catch (e) {
        hotkeys.checked = Boolean(saved.hotkeys_enabled);
        line.fail(e);
      }
    });
    importFile.addEventListener("change", async () => {
      backupLine.reset();
      const file = importFile.files[0];
      if (!file) return;
      try {
        let data;
        try {
          data = JSON.parse(await file.text());
        } catch {
          throw new Error("文件不是有效的 JSON");
        }
        const r = await invoke(cmd.configImport, { data });
        backupLine.done("已导入 " + r.rules_imported + " 条规则、" + r.profiles_imported + " 个配置");
        await refresh();
      } catch (e) {
        backupLine.fail(e);
      } finally {
        importFile.value = "";
      }
    });
    function drawProfiles(list) {
      clear(
        profiles,
        list.length === 0
          ? el("p", { class: "muted", text: "还没有保存的配置：配置是当前设置的一份快照。填入名称后点「保存为配置」，以后可以一键切换回来。" })
          : table(
              [
                ["名称", (p) => p.name],
                [
                  "",
                  (p) =>
                    el(
                      "div",
                      { class: "row" },
                      action("切换", async () => {
                        await invoke(cmd.profileSwitch, { name: p.name });
                        line.done("已切换到配置「" + p.name + "」");
                        await refresh();
                      }, line),
                      action("删除", async () => {
                        await invoke(cmd.profileDelete, { name: p.name });
                        line.done("已删除配置「" + p.name + "」");
                        await refresh();
                      }, line),
                    ),
                ],
              ],
              list.map((p) => (typeof p === "string" ? { name: p } : p)),
            ),
      );
    }
    clear(
      root,
      el("h2", { text: "设置" }),
      form,
      el("h3", { text: "远程服务" }),
      statsNote,
      serviceForm,
      el(
        "div",
        { class: "row" },
        action(
          "保存设置",
          async () => {
            const change = {};
            for (const [key, [input, kind]] of inputs) {
              const v = valueOf(input, kind);
              if (JSON.stringify(v) !== JSON.stringify(saved[key])) change[key] = v;
            }
            const view = await invoke(cmd.appSettingsSet, { settings: change });
            fill(view);
            line.done("设置已保存");
          },
          line,
          { id: "settings-save", class: "primary" },
        ),
        action(
          "还原",
          async () => {
            await refresh();
            line.done("已还原");
          },
          line,
          { id: "settings-revert" },
        ),
      ),
      line,
      el("h3", { text: "系统" }),
      el("div", { class: "row checks" }, el("label", { class: "check" }, autostart, "开机启动"), el("label", { class: "check" }, hotkeys, "全局快捷键")),
      system,
      el("h3", { text: "设置配置" }),
      el(
        "div",
        { class: "row" },
        profileName,
        action("保存为配置", async () => {
          await invoke(cmd.profileSave, { name: profileName.value });
          line.done("已保存配置「" + profileName.value.trim() + "」");
          profileName.value = "";
          await refresh();
        }, line),
      ),
      profiles,
      el("h3", { text: "备份" }),
      el(
        "div",
        { class: "row" },
        action("导出备份", async () => {
          const doc = await invoke(cmd.configExport);
          const blob = new Blob([JSON.stringify(doc, null, 2)], { type: "application/json" });
          const link = el("a", { href: URL.createObjectURL(blob), download: "pendra-config.json" });
          link.click();
          setTimeout(() => URL.revokeObjectURL(link.href), 10000);
          backupLine.done("备份已导出");
        }, backupLine),
        el("label", {}, "导入备份 ", importFile),
      ),
      backupLine,
    );
    function fill(view) {
      saved = view;
      for (const [key, [input, kind]] of inputs) show(input, kind, view[key]);
      hotkeys.checked = Boolean(view.hotkeys_enabled);
      statsNote.textContent = view.stats_local_only
        ? "没有设置统计上传地址：匿名统计只记录在本机，不会发送到任何地方。"
        : "匿名统计（开启时）发送到 " + view.stats_base_url + "。";
      drawProfiles(view.sprofiles || []);
    }
    async function refresh() {
      const [view, auto, scheme] = await Promise.all([
        invoke(cmd.appSettings),
        invoke(cmd.autostartGet),
        invoke(cmd.deeplinkStatus),
      ]);
      fill(view);
      autostart.checked = auto;
      clear(
        system,
        el("p", {}, "pendra:// 链接：" + (scheme ? "已关联" : "未关联")),
        el(
          "p",
          {},
          "配置加密：" + (view.profile_encryption.mode === "dpapi" ? "已加密" : "未加密（" + view.profile_encryption.reason + "）"),
        ),
        el(
          "div",
          { class: "row" },
          action("检查界面更新", async () => {
            const r = await invoke(cmd.uiCheckUpdate);
            clear(
              updateOut,
              el("p", { text: r === null || r === undefined ? "没有更新的界面" : "界面 " + (typeof r === "string" ? r : JSON.stringify(r)) + " 已准备好，下次启动时使用" }),
            );
          }, line),
        ),
        updateOut,
      );
    }
    const updateOut = el("div", { id: "ui-update" });
    return { refresh };
  },
};

export const lan = {
  id: "lan",
  title: "局域网",
  render(root) {
    const line = outcome();
    const enabled = el("input", { type: "checkbox", id: "lan-enabled" });
    const user = el("input", { id: "lan-user", placeholder: "用户名（可选）", "aria-label": "用户名" });
    const pass = el("input", { id: "lan-pass", type: "password", placeholder: "密码（可选）", "aria-label": "密码" });
    const status = el("div", { id: "lan-status" });
    function draw(s) {
      enabled.checked = s.enabled;
      clear(
        status,
        el("p", { text: s.enabled ? "局域网共享已开启，端口 " + s.port : "局域网共享未开启（端口 " + s.port + "）" }),
        el("p", { text: s.has_auth ? "已设置用户名和密码" : "未设置认证" }),
      );
    }
    clear(
      root,
      el("h2", { text: "局域网共享" }),
      el("p", { class: "muted", text: "开启后，同一网络的设备可以通过本机的混合端口使用代理。" }),
      status,
      el("label", {}, enabled, " 允许局域网连接"),
      el("div", { class: "row" }, user, pass),
      el(
        "div",
        { class: "row" },
        action(
          "应用",
          async () => {
            const args = { enabled: enabled.checked };
            if (user.value !== "" || pass.value !== "") {
              args.user = user.value;
              args.pass = pass.value;
            }
            draw(await invoke(cmd.lanSet, args));
            pass.value = "";
            line.done("局域网设置已应用");
          },
          line,
          { id: "lan-apply", class: "primary" },
        ),
      ),
      line,
    );
    async function refresh() {
      draw(await invoke(cmd.lanStatus));
    }
    return { refresh };
  },
};
