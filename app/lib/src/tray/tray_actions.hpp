#pragma once
// What the shell does when the user acts outside the page: a tray menu item,
// a left click on the tray icon, one of the three global hotkeys. The
// handlers run on the main loop and do only window work there; every service
// call runs as a task on the task runtime, its result dropped (the service
// logs for itself).
//
//   on_tray_menu(app, "m_global");                         // starts tray_set_mode(ops, "global")
//   on_hotkey(app, "Ctrl+Shift+R", KeyState::Down);        // starts hotkey_action(ops, "Ctrl+Shift+R")

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>

namespace pendra_service {
class PendraService;
}

namespace pendra_app {

struct App;

struct TrayItem {
  std::string_view id;
  std::string_view label;
};

// The tray menu, in its order.
inline constexpr TrayItem kTrayItems[] = {
    {"connect", "连接 / 断开代理"}, {"fastest", "切换到最快节点"}, {"m_rule", "分流规则"},
    {"m_global", "全局代理"},       {"m_direct", "直连"},           {"show", "显示主窗口"},
    {"quit", "退出"},
};
inline constexpr std::string_view kTrayTooltip = "Pendra";

enum class KeyState { Down, Up };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

// A mouse event of the tray icon; anything but a click (enter, move, leave,
// double click) has `click` false.
struct TrayIconEvent {
  bool click = false;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

// The service operations the tasks work through; tray_ops binds them to the
// service, tests replace one where the real service cannot give the case.
struct TrayOps {
  std::function<asio::awaitable<bool>()> engine_running;  // under the engine lock
  std::function<std::optional<std::string>()> current_node;
  std::function<asio::awaitable<void>(std::string)> connect;
  std::function<asio::awaitable<void>()> disconnect;
  std::function<asio::awaitable<void>()> toggle_proxy;
  // The node auto-select made current, or none when it failed.
  std::function<asio::awaitable<std::optional<std::string>>()> auto_select;
  std::function<asio::awaitable<void>(std::string)> set_proxy_mode;
  // The proxy mode of the state; none when it cannot be read.
  std::function<asio::awaitable<std::optional<std::string>>()> proxy_mode;
  // The TUN status text, or the failure.
  std::function<asio::awaitable<koru_common::Result<std::string, std::string>>()> tun_status;
  std::function<asio::awaitable<void>()> tun_enable;
  std::function<asio::awaitable<void>()> tun_disable;
};

TrayOps tray_ops(std::shared_ptr<pendra_service::PendraService> svc);

// The mode after `current` in the cycle rule -> global -> direct -> rule;
// none or anything unknown counts as "rule".
std::string next_proxy_mode(const std::optional<std::string>& current);

// Disconnects while the engine runs; else connects the current node, or
// (none current) the node auto-select picks.
asio::awaitable<void> tray_toggle_connection(TrayOps ops);
asio::awaitable<void> tray_set_mode(TrayOps ops, std::string mode);
asio::awaitable<void> tray_auto_select(TrayOps ops);
// "Ctrl+Shift+P": connection on or off; "Ctrl+Shift+T": TUN on or off;
// "Ctrl+Shift+R": the next proxy mode. Any other text does nothing.
asio::awaitable<void> hotkey_action(TrayOps ops, std::string shortcut);

// The handlers, on the main loop; their tasks work through `ops` (none:
// tray_ops over app.service). The tray menu's "show" and "quit" act at
// once (window shown and focused; App::request_exit(0)); the other five
// items start their task. Unknown identifiers do nothing.
void on_tray_menu(App& app, std::string_view id, const TrayOps* ops = nullptr);
// A left click, when the button goes up, shows, unminimizes and focuses the
// window; every other icon event is ignored.
void on_tray_icon(App& app, const TrayIconEvent& event);
// The key-down of one of the three hotkeys starts hotkey_action; key-up and
// other shortcuts are ignored.
void on_hotkey(App& app, std::string_view shortcut, KeyState state, const TrayOps* ops = nullptr);

}  // namespace pendra_app
