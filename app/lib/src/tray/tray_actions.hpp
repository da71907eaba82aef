#pragma once
// What the shell does when the user acts outside the page: a tray menu item,
// a left click on the tray icon, one of the three global hotkeys. The
// handlers run on the main loop and do only window work there; every service
// call runs as a task on the task runtime, and a refusal reaches the page.
//
//   on_tray_menu(app, "m_global");                         // starts tray_set_mode(svc, "global")
//   on_hotkey(app, "Ctrl+Shift+R", KeyState::Down);        // starts hotkey_action(svc, "Ctrl+Shift+R")

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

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

// The mode after `current` in the cycle rule -> global -> direct -> rule;
// none or anything unknown counts as "rule".
std::string next_proxy_mode(const std::optional<std::string>& current);
// Whether the TUN hotkey turns TUN on for this status text: anything but
// "running" (in any case) does.
bool tun_hotkey_enables(std::string_view status);

// The tasks call the connection and the service; a refusal is logged and
// shown on the page ("tarvo-event" of kind "error" with its text), as the
// page's own controls show theirs.
//
// Disconnects while the engine runs; else connects the current node, or
// (none current) the node auto-select picks.
asio::awaitable<void> tray_toggle_connection(std::shared_ptr<pendra_service::PendraService> svc);
asio::awaitable<void> tray_set_mode(std::shared_ptr<pendra_service::PendraService> svc, std::string mode);
asio::awaitable<void> tray_auto_select(std::shared_ptr<pendra_service::PendraService> svc);
// "Ctrl+Shift+P": connection on or off; "Ctrl+Shift+T": TUN on or off;
// "Ctrl+Shift+R": the next proxy mode. Any other text does nothing.
asio::awaitable<void> hotkey_action(std::shared_ptr<pendra_service::PendraService> svc, std::string shortcut);

// The handlers, on the main loop; their tasks run on app.tasks over
// app.service. The tray menu's "show" and "quit" act at once (window shown
// and focused, and App::open_page run when set; App::request_exit(0)); the
// other five items start their task. Unknown identifiers do nothing.
void on_tray_menu(App& app, std::string_view id);
// A left click, when the button goes up, shows, unminimizes and focuses the
// window (and runs App::open_page when set); every other icon event is
// ignored.
void on_tray_icon(App& app, const TrayIconEvent& event);
// The key-down of one of the three hotkeys starts hotkey_action; key-up and
// other shortcuts are ignored.
void on_hotkey(App& app, std::string_view shortcut, KeyState state);

}  // namespace pendra_app
