#include "tray/tray_actions.hpp"

#include <algorithm>
#include <cctype>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <koru_common/log.hpp>
#include <pendra_service/service.hpp>

#include "pendra_app/app.hpp"
#include "shell/setup.hpp"

namespace pendra_app {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kTarget = "pendra_lib";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

void start(App& app, asio::awaitable<void> task) { asio::co_spawn(app.tasks, std::move(task), asio::detached); }

}  // namespace

TrayOps tray_ops(std::shared_ptr<pendra_service::PendraService> svc) {
  using pendra_service::PendraService;
  TrayOps ops;
  ops.engine_running = [svc]() { return svc->connection().running(); };
  ops.current_node = [svc] { return svc->current_node(); };
  ops.connect = [svc](std::string id) -> asio::awaitable<void> {
    auto connecting = svc->connect(std::move(id));
    (void)co_await std::move(connecting);
  };
  ops.disconnect = [svc]() -> asio::awaitable<void> {
    auto stopping = svc->disconnect();
    co_await std::move(stopping);
  };
  ops.toggle_proxy = [svc]() -> asio::awaitable<void> {
    auto connecting = svc->toggle_proxy();
    (void)co_await std::move(connecting);
  };
  ops.auto_select = [svc]() -> asio::awaitable<std::optional<std::string>> {
    auto selecting = svc->auto_select();
    auto chosen = co_await std::move(selecting);
    if (!chosen) co_return std::nullopt;
    co_return chosen->id;
  };
  ops.set_proxy_mode = [svc](std::string mode) -> asio::awaitable<void> {
    auto setting = svc->set_proxy_mode(std::move(mode));
    (void)co_await std::move(setting);
  };
  ops.proxy_mode = [svc]() -> asio::awaitable<std::optional<std::string>> {
    std::string mode = svc->connection().mode();
    if (mode.empty()) co_return std::nullopt;
    co_return mode;
  };
  ops.tun_status = [svc]() -> asio::awaitable<koru_common::Result<std::string, std::string>> {
    auto reading = svc->tun_status();
    auto status = co_await std::move(reading);
    co_return status.state;
  };
  ops.tun_enable = [svc]() -> asio::awaitable<void> {
    auto enabling = svc->tun_enable();
    (void)co_await std::move(enabling);
  };
  ops.tun_disable = [svc]() -> asio::awaitable<void> {
    auto disabling = svc->tun_disable();
    (void)co_await std::move(disabling);
  };
  return ops;
}

std::string next_proxy_mode(const std::optional<std::string>& current) {
  if (current == "rule") return "global";
  if (current == "global") return "direct";
  if (!current) return "global";  // no mode read: "rule" is taken as the current one
  return "rule";
}

asio::awaitable<void> tray_toggle_connection(TrayOps ops) {
  auto asking = ops.engine_running();
  if (co_await std::move(asking)) {
    auto stopping = ops.disconnect();
    co_await std::move(stopping);
    co_return;
  }
  if (auto current = ops.current_node()) {
    auto connecting = ops.connect(std::move(*current));
    co_await std::move(connecting);
    co_return;
  }
  // No node yet: the best one, made current and connected.
  auto selecting = ops.auto_select();
  auto chosen = co_await std::move(selecting);
  if (!chosen) co_return;
  auto connecting = ops.connect(std::move(*chosen));
  co_await std::move(connecting);
}

asio::awaitable<void> tray_set_mode(TrayOps ops, std::string mode) {
  auto setting = ops.set_proxy_mode(std::move(mode));
  co_await std::move(setting);
}

asio::awaitable<void> tray_auto_select(TrayOps ops) {
  auto selecting = ops.auto_select();
  (void)co_await std::move(selecting);
}

asio::awaitable<void> hotkey_action(TrayOps ops, std::string shortcut) {
  if (shortcut == "Ctrl+Shift+P") {
    auto asking = ops.engine_running();
    if (co_await std::move(asking)) {
      auto stopping = ops.disconnect();
      co_await std::move(stopping);
    } else {
      auto toggling = ops.toggle_proxy();
      co_await std::move(toggling);
    }
  } else if (shortcut == "Ctrl+Shift+T") {
    auto asking = ops.tun_status();
    auto status = co_await std::move(asking);
    if (!status) co_return;
    if (equals_ignoring_case(*status, "running")) {
      auto disabling = ops.tun_disable();
      co_await std::move(disabling);
    } else {
      auto enabling = ops.tun_enable();
      co_await std::move(enabling);
    }
  } else if (shortcut == "Ctrl+Shift+R") {
    auto reading = ops.proxy_mode();
    auto mode = co_await std::move(reading);
    auto setting = ops.set_proxy_mode(next_proxy_mode(mode));
    co_await std::move(setting);
  }
}

void on_tray_menu(App& app, std::string_view id, const TrayOps* given) {
  if (id == "show") {
    if (app.window != nullptr) {
      (void)app.window->show();
      (void)app.window->unminimize();
      (void)app.window->focus();
    }
    return;
  }
  if (id == "quit") {
    if (app.request_exit) app.request_exit(0);
    return;
  }
  auto ops = given != nullptr ? *given : tray_ops(app.service);
  if (id == "connect")
    start(app, tray_toggle_connection(std::move(ops)));
  else if (id == "fastest")
    start(app, tray_auto_select(std::move(ops)));
  else if (id == "m_rule")
    start(app, tray_set_mode(std::move(ops), "rule"));
  else if (id == "m_global")
    start(app, tray_set_mode(std::move(ops), "global"));
  else if (id == "m_direct")
    start(app, tray_set_mode(std::move(ops), "direct"));
}

void on_tray_icon(App& app, const TrayIconEvent& event) {
  if (!event.click || event.button != MouseButton::Left || event.state != ButtonState::Up) return;
  if (app.window == nullptr) return;
  log::info(kTarget, "TRAY: left-click, showing main window");
  (void)app.window->show();
  (void)app.window->unminimize();
  (void)app.window->focus();
}

void on_hotkey(App& app, std::string_view shortcut, KeyState state, const TrayOps* given) {
  if (state != KeyState::Down) return;
  if (std::find(std::begin(kHotkeys), std::end(kHotkeys), shortcut) == std::end(kHotkeys)) return;
  start(app, hotkey_action(given != nullptr ? *given : tray_ops(app.service), std::string(shortcut)));
}

}  // namespace pendra_app
