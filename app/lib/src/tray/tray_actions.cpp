#include "tray/tray_actions.hpp"

#include <algorithm>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <koru_common/log.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/rooms/selection.hpp>
#include <pendra_service/rooms/tun.hpp>

#include "pendra_app/app.hpp"
#include "shell/setup.hpp"

namespace pendra_app {
namespace {

namespace log = koru_common::log;
using pendra_service::PendraService;
using pendra_service::Refusal;
constexpr std::string_view kTarget = "pendra_lib";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

void start(App& app, asio::awaitable<void> task) {
  if (app.leaving) return;  // the exit's restore has begun
  asio::co_spawn(app.tasks, std::move(task), asio::detached);
}

// A task's refusal: logged, and shown on the page as its own controls' are.
void report(PendraService& svc, std::string_view message, std::string title, const Refusal& refusal) {
  log::warn(kTarget, message, {{"error", refusal.text}, {"kind", refusal.kind}});
  svc.emit_ui_event("error", std::move(title), refusal.text);
}

}  // namespace

std::string next_proxy_mode(const std::optional<std::string>& current) {
  if (current == "rule") return "global";
  if (current == "global") return "direct";
  if (!current) return "global";  // no mode read: "rule" is taken as the current one
  return "rule";
}

bool tun_hotkey_enables(std::string_view status) { return !equals_ignoring_case(status, "running"); }

asio::awaitable<void> tray_toggle_connection(std::shared_ptr<PendraService> svc) {
  auto asking = svc->rooms().connection.running();
  if (co_await std::move(asking)) {
    auto stopping = svc->rooms().connection.disconnect();
    co_await std::move(stopping);
    co_return;
  }
  std::optional<std::string> node = svc->rooms().connection.current_node();
  if (!node) {
    // No node yet: the best one, made current and connected.
    auto selecting = svc->rooms().selection.auto_select();
    auto chosen = co_await std::move(selecting);
    if (!chosen) {
      report(*svc, "TRAY: auto-select failed", "自动选择节点失败", Refusal(std::move(chosen.error())));
      co_return;
    }
    node = chosen->id;
  }
  auto connecting = svc->rooms().connection.connect(std::move(*node));
  auto connected = co_await std::move(connecting);
  if (!connected) report(*svc, "TRAY: connect failed", "连接失败", connected.error());
}

asio::awaitable<void> tray_set_mode(std::shared_ptr<PendraService> svc, std::string mode) {
  auto setting = svc->rooms().connection.set_proxy_mode(std::move(mode));
  auto set = co_await std::move(setting);
  if (!set) report(*svc, "TRAY: mode switch failed", "切换运行模式失败", Refusal(std::move(set.error())));
}

asio::awaitable<void> tray_auto_select(std::shared_ptr<PendraService> svc) {
  auto selecting = svc->rooms().selection.auto_select();
  auto chosen = co_await std::move(selecting);
  if (!chosen) report(*svc, "TRAY: auto-select failed", "自动选择节点失败", Refusal(std::move(chosen.error())));
}

asio::awaitable<void> hotkey_action(std::shared_ptr<PendraService> svc, std::string shortcut) {
  if (shortcut == "Ctrl+Shift+P") {
    auto asking = svc->rooms().connection.running();
    if (co_await std::move(asking)) {
      auto stopping = svc->rooms().connection.disconnect();
      co_await std::move(stopping);
      co_return;
    }
    auto toggling = svc->rooms().connection.connect_active();
    auto connected = co_await std::move(toggling);
    if (!connected) report(*svc, "HOTKEY: connect failed", "连接失败", connected.error());
  } else if (shortcut == "Ctrl+Shift+T") {
    auto reading = svc->rooms().tun.status();
    const auto status = co_await std::move(reading);
    const bool enable = tun_hotkey_enables(status.state);
    auto switching = enable ? svc->rooms().tun.enable() : svc->rooms().tun.disable();
    auto switched = co_await std::move(switching);
    if (!switched)
      report(*svc, "HOTKEY: TUN switch failed", enable ? "开启 TUN 失败" : "关闭 TUN 失败", Refusal(std::move(switched.error())));
  } else if (shortcut == "Ctrl+Shift+R") {
    auto setting = tray_set_mode(svc, next_proxy_mode(svc->rooms().connection.mode()));
    co_await std::move(setting);
  }
}

void on_tray_menu(App& app, std::string_view id) {
  if (id == "show") {
    if (app.window != nullptr) {
      (void)app.window->show();
      (void)app.window->unminimize();
      (void)app.window->focus();
    }
    if (app.open_page) app.open_page();
    return;
  }
  if (id == "quit") {
    if (app.request_exit) app.request_exit(0);
    return;
  }
  if (id == "connect")
    start(app, tray_toggle_connection(app.service));
  else if (id == "fastest")
    start(app, tray_auto_select(app.service));
  else if (id == "m_rule")
    start(app, tray_set_mode(app.service, "rule"));
  else if (id == "m_global")
    start(app, tray_set_mode(app.service, "global"));
  else if (id == "m_direct")
    start(app, tray_set_mode(app.service, "direct"));
}

void on_tray_icon(App& app, const TrayIconEvent& event) {
  if (!event.click || event.button != MouseButton::Left || event.state != ButtonState::Up) return;
  if (app.window == nullptr) return;
  log::info(kTarget, "TRAY: left-click, showing main window");
  (void)app.window->show();
  (void)app.window->unminimize();
  (void)app.window->focus();
  if (app.open_page) app.open_page();
}

void on_hotkey(App& app, std::string_view shortcut, KeyState state) {
  if (state != KeyState::Down) return;
  if (std::find(std::begin(kHotkeys), std::end(kHotkeys), shortcut) == std::end(kHotkeys)) return;
  start(app, hotkey_action(app.service, std::string(shortcut)));
}

}  // namespace pendra_app
