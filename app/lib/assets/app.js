// The page: confirms its start, shows one screen at a time, feeds the
// program's events to the store (the connection's state) and the corner
// (deep links, notices), and redraws the screen on show from the store.
import { cmd, events } from "./commands.js";
import { clear, confirmDialog, el } from "./dom.js";
import { handleLink } from "./deeplink.js";
import { invoke, listen } from "./ipc.js";
import { withNames } from "./names.js";
import { subscribe, update } from "./store.js";
import { pageVersion, readPrefs, savePrefs } from "./prefs.js";
import { assistant, ai } from "./screens/assistant.js";
import { dashboard, nodes, subscriptions } from "./screens/main.js";
import { lan, settings } from "./screens/settings.js";
import { diagnostics, logs, stats, xray } from "./screens/tools.js";
import { connections, rules } from "./screens/traffic.js";

const screens = [dashboard, nodes, subscriptions, rules, connections, settings, lan, assistant, ai, logs, diagnostics, xray, stats];
const prefs = readPrefs(window.location);
const nav = document.getElementById("nav");
const main = document.getElementById("screen");
const banner = document.getElementById("banner");
const notices = document.getElementById("notices");
const status = document.getElementById("status");

let shown = null;
let timer = null;

// Notices stack in the lower right corner, the newest last; past
// MAX_NOTICES the oldest gives way. The screen keeps room below its content
// for the stack, so that scrolled to its end nothing lies under a notice. A
// click dismisses one.
const MAX_NOTICES = 3;
function roomForNotices() {
  main.style.paddingBottom = notices.childElementCount ? "calc(" + notices.offsetHeight + "px + 2rem)" : "";
}
function notice(kind, title, detail) {
  const item = el(
    "div",
    { class: "notice " + (kind || "info"), role: "status", title: "点击关闭", on: { click: () => drop(item) } },
    el("strong", { text: title || "" }),
    el("span", { text: detail || "" }),
  );
  notices.append(item);
  while (notices.childElementCount > MAX_NOTICES) notices.firstElementChild.remove();
  roomForNotices();
  setTimeout(() => drop(item), 8000);
  return item;
}
function drop(item) {
  item.remove();
  roomForNotices();
}

async function refreshShown(view) {
  try {
    await view.refresh();
  } catch (e) {
    // Once the program has quit, a refresh that was under way fails: the
    // page keeps saying why.
    if (view === shown && !document.body.dataset.quit) status.textContent = e.message;
  }
}

function open(id) {
  const screen = screens.find((s) => s.id === id) || screens[0];
  if (timer) clearInterval(timer);
  timer = null;
  for (const b of nav.querySelectorAll("button")) b.setAttribute("aria-current", b.dataset.screen === screen.id ? "page" : "false");
  clear(main);
  delete main.dataset.ready;
  main.dataset.screen = screen.id;
  // A screen may send the user on to another (the dashboard's next step).
  const view = screen.render(main, open) || {};
  shown = view;
  status.textContent = "";
  // "ready" once the screen shows the program's answers.
  const first = view.first || view.refresh;
  (first ? refreshShown({ refresh: first }) : Promise.resolve()).then(() => {
    if (shown === view) main.dataset.ready = "1";
  });
  // A live screen shows what no event carries (the connection listing, the
  // log lines): it reads them again every second while it is on show.
  if (screen.live && view.refresh) timer = setInterval(() => refreshShown(view), 1000);
  if (prefs.screen !== screen.id) {
    prefs.screen = screen.id;
    keepPrefs();
  }
}

function setLayout(layout) {
  prefs.layout = layout;
  document.body.classList.toggle("compact", layout === "compact");
  document.getElementById("layout").textContent = layout === "compact" ? "完整布局" : "紧凑布局";
}

// The program's own window: the page in a plain browser has none, which is
// no failure of the page's own step.
const noWindow = "NO_WINDOW";
async function windowAction(action) {
  await invoke(cmd.window, { action });
}

// The window follows the layout: narrow for the compact one.
function sizeWindow(layout) {
  windowAction(layout === "compact" ? "resize-sm" : "resize-full").catch((e) => {
    if (e.kind !== noWindow) status.textContent = "窗口大小调整失败：" + e.message;
  });
}

// The close button does what the settings say ("close_action").
async function closeWindow() {
  status.textContent = "";
  try {
    const view = await invoke(cmd.appSettings);
    if (view.close_action === "quit") await quit(false);
    else await windowAction("hide");
  } catch (e) {
    status.textContent = e.kind === noWindow ? "没有 Pendra 窗口可以隐藏：页面是在浏览器中打开的" : "关闭窗口失败：" + e.message;
  }
}

async function quit(ask) {
  if (ask && !(await confirmDialog("退出 Pendra？", ["退出会断开连接并恢复系统代理。"], "退出"))) return;
  await windowAction("quit");
  document.body.dataset.quit = "1";
  if (timer) clearInterval(timer);
  timer = null;
  status.textContent = "Pendra 已退出，可以关闭此页面";
}

// Preferences go out only after the start was confirmed.
let booted = null;
function keepPrefs() {
  booted
    .then(() => savePrefs(prefs))
    .catch((e) => notice("error", "无法保存界面偏好", e.message));
}

async function warnPlainProfiles() {
  const view = await invoke(cmd.appSettings);
  const enc = view.profile_encryption;
  if (enc && enc.mode === "plaintext_fallback") {
    clear(
      banner,
      el("strong", { text: "配置未加密保存：" }),
      el("span", { text: "系统密钥不可用，订阅和节点信息以明文保存在数据目录中。" + (enc.reason ? "原因：" + enc.reason : "") }),
    );
    banner.hidden = false;
  }
}

// The screen on show redraws the part of the store that changed, if it
// shows it.
subscribe((part) => {
  const view = shown;
  if (!view || !view.changed) return;
  Promise.resolve()
    .then(() => view.changed(part))
    .catch((err) => {
      if (view === shown && !document.body.dataset.quit) status.textContent = err.message;
    });
});

function start() {
  // The start is confirmed (pendra_ui_boot_ok) before anything else goes out.
  booted = invoke(cmd.uiBootOk).then(
    () => {
      document.body.dataset.booted = "1";
    },
    (e) => {
      status.textContent = "启动确认失败：" + e.message;
      throw e;
    },
  );
  keepPrefs();
  for (const s of screens) {
    nav.append(el("button", { type: "button", "data-screen": s.id, text: s.title, on: { click: () => open(s.id) } }));
  }
  document.getElementById("layout").addEventListener("click", () => {
    setLayout(prefs.layout === "compact" ? "full" : "compact");
    sizeWindow(prefs.layout);
    keepPrefs();
  });
  document.getElementById("window-close").addEventListener("click", () => closeWindow());
  document.getElementById("quit").addEventListener("click", () =>
    quit(true).catch((e) => {
      status.textContent = "退出失败：" + e.message;
    }),
  );
  document.getElementById("ui-version").textContent = "界面 " + (pageVersion(window.location) || "内置");
  setLayout(prefs.layout);
  if (prefs.layout === "compact") sizeWindow(prefs.layout);
  window.addEventListener("error", (e) => invoke(cmd.clientLog, { msg: "page error: " + e.message }).catch(() => {}));
  window.addEventListener("unhandledrejection", (e) =>
    invoke(cmd.clientLog, { msg: "page rejection: " + (e.reason && e.reason.message ? e.reason.message : String(e.reason)) }).catch(() => {}),
  );
  listen({
    [events.deeplink]: (link) => {
      handleLink(link).then(
        (text) => notice("info", "链接", text),
        (e) => notice("error", "链接处理失败", e.message),
      );
    },
    // The connection's facts go to the store, which tells the screen.
    [events.state]: (e) => update(e),
    [events.notice]: (n) => {
      if (n && typeof n === "object") {
        // Shown at once; the ids in its detail give way to the names the
        // store holds (read only if it holds none, or not these).
        const item = notice(String(n.kind || "info"), String(n.title || ""), String(n.detail || ""));
        withNames(String(n.detail || "")).then((text) => {
          item.lastElementChild.textContent = text;
        });
      }
    },
  });
  warnPlainProfiles().catch((e) => notice("error", "无法读取设置", e.message));
  open(prefs.screen);
}

start();
