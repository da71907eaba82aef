#include "shell/tasks.hpp"

#include <limits>

#include <asio/post.hpp>

#include <koru_common/log.hpp>
#include <pendra_service/background.hpp>
#include <pendra_service/service.hpp>
#include <pendra_service/rooms/settings.hpp>

#include "pendra_app/app.hpp"
#include "shell/deeplink.hpp"

namespace pendra_app {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kTarget = "pendra_lib";

}  // namespace

asio::awaitable<void> auto_connect_at_start(std::shared_ptr<pendra_service::PendraService> svc) {
  const auto id = svc->rooms().settings.snapshot().last_node_id;
  if (!id) co_return;
  auto connect = svc->rooms().connection.connect(*id);
  auto connected = co_await std::move(connect);
  if (!connected) log::warn(kTarget, "REMEMBER_PROXY: auto connect failed",
                             {{"error", connected.error().text}, {"kind", connected.error().kind}});
}

namespace {

// The loop's parameters are its own copies, taken when it is started: it may
// first run after `app` is gone. `app` is reached on the main loop only,
// which runs no longer than `app` lives.
asio::awaitable<void> deliver_loop(std::filesystem::path data_dir, asio::any_io_executor main_loop, App* a,
                                   std::shared_ptr<koru_common::time::TimeSource> time) {
  while (true) {
    auto pause = koru_common::time::sleep_until(*time, time->now() + kDeeplinkEvery);
    co_await std::move(pause);
    if (take_show_request(data_dir)) {
      asio::post(main_loop, [a] {
        if (a->window != nullptr) (void)a->window->show();
      });
    }
    // On the main loop, where the page's confirmation and its change of
    // page happen: a link stays in its file until the page the window shows
    // now is up, and nobody else can come between the check and the event.
    asio::post(main_loop, [a, data_dir] {
      if (!a->page_booted) return;
      auto link = take_pending_deeplink(data_dir);
      if (!link) return;
      log::info(kTarget, "DEEPLINK: delivering pending url to ui");
      if (a->window != nullptr) {
        (void)a->window->show();
        (void)a->window->focus();
      }
      if (a->events) a->events->emit("pendra-deeplink", nlohmann::json(*link));
    });
  }
}

}  // namespace

asio::awaitable<void> deliver_deeplinks(App& app, std::shared_ptr<koru_common::time::TimeSource> time) {
  return deliver_loop(app.data_dir, app.main_loop, &app, std::move(time));
}

}  // namespace pendra_app
