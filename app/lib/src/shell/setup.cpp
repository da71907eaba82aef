#include "shell/setup.hpp"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/rooms/egress.hpp>
#include <pendra_service/rooms/selection.hpp>
#include <pendra_service/rooms/stats.hpp>
#include <pendra_service/rooms/xray.hpp>

#include "pendra_app/app.hpp"
#include "ui/ui_shell.hpp"

namespace pendra_app {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kTarget = "pendra_lib";

std::mutex g_ui_url_mu;
std::optional<std::string> g_ui_url;

bool is_true(const nlohmann::json& settings, const char* key) {
  if (!settings.is_object()) return false;
  const auto it = settings.find(key);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> builtin_ui_url() {
  std::lock_guard g(g_ui_url_mu);
  return g_ui_url;
}

void setup_app(App& app, const nlohmann::json& settings, SetupTasks tasks) {
  if (app.window != nullptr) {
    // Another page must confirm its start before deep links reach it.
    app.window->on_page_change([&app] { app.page_booted = false; });
    if (auto url = app.window->current_url(); !url.empty()) {
      log::info(kTarget, "UI: 记录内嵌界面地址", {{"url", url}});
      std::lock_guard g(g_ui_url_mu);
      if (!g_ui_url) g_ui_url = url;
    }
  }
  ui_loader::ui_start_step(app);
  if (app.ui) asio::co_spawn(app.tasks, ui_loader::check_ui_update(app), asio::detached);

  log::info(kTarget, "APP_START: Pendra shell initialized", {{"pid", ::getpid()}, {"version", kAppVersion}});
  auto svc = app.service;
  svc->set_event_sink(app.events);

  // The rooms' background tasks, each holding the service through an
  // aliasing pointer to its room.
  using pendra_service::ConnectionController;
  using pendra_service::EgressRoom;
  using pendra_service::SelectionRoom;
  using pendra_service::StatsRoom;
  const std::shared_ptr<ConnectionController> connection(svc, &svc->rooms().connection);
  asio::co_spawn(app.tasks, EgressRoom::run_egress_watch(std::shared_ptr<EgressRoom>(svc, &svc->rooms().egress)),
                 asio::detached);
  asio::co_spawn(app.tasks, ConnectionController::run_proxy_guard(connection), asio::detached);
  asio::co_spawn(app.tasks, StatsRoom::run_loop(std::shared_ptr<StatsRoom>(svc, &svc->rooms().stats)), asio::detached);
  asio::co_spawn(app.tasks, SelectionRoom::run_url_test(std::shared_ptr<SelectionRoom>(svc, &svc->rooms().selection)),
                 asio::detached);
  asio::co_spawn(app.tasks, ConnectionController::run_state_events(connection), asio::detached);
  // The Xray integrity check, on the blocking pool; nobody waits for it (it
  // logs a changed executable itself and never blocks Xray).
  asio::post(koru_common::runtime::blocking_pool(), [svc] { (void)svc->rooms().xray.check_integrity(); });

  if (is_true(settings, "minimize_on_start") && app.window != nullptr) (void)app.window->hide();
  if (is_true(settings, "remember_proxy"))
    asio::co_spawn(app.tasks, auto_connect_at_start(svc), asio::detached);
  if (is_true(settings, "hotkeys_enabled") && app.shortcuts != nullptr) {
    for (const auto key : kHotkeys)
      if (auto done = app.shortcuts->register_shortcut(key); !done)
        log::warn(kTarget, "HOTKEY: register failed", {{"key", key}, {"error", done.error()}});
  }

  asio::co_spawn(app.tasks, deliver_deeplinks(app, tasks.time), asio::detached);
  if (tasks.tray) {
    if (auto built = tasks.tray(); !built) {
      log::error(kTarget, "Failed to setup app: " + built.error());
      std::fprintf(stderr, "Failed to setup app: %s\n", built.error().c_str());
      if (app.request_exit) app.request_exit(1);
    }
  }
}

}  // namespace pendra_app
