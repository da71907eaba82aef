#include "shell/tasks.hpp"

#include <limits>

#include <asio/post.hpp>

#include <koru_common/log.hpp>
#include <pendra_service/background.hpp>
#include <pendra_service/service.hpp>

#include "pendra_app/app.hpp"
#include "shell/deeplink.hpp"

namespace pendra_app {
namespace {

namespace log = koru_common::log;
constexpr std::string_view kTarget = "pendra_lib";

}  // namespace

asio::awaitable<void> auto_connect_at_start(std::shared_ptr<pendra_service::PendraService> svc) {
  const auto id = svc->settings_snapshot().last_node_id;
  if (!id) co_return;
  auto connect = svc->connect(*id);
  auto connected = co_await std::move(connect);
  if (!connected) log::warn(kTarget, "REMEMBER_PROXY: auto connect failed",
                             {{"error", connected.error().text}, {"kind", connected.error().kind}});
}

bool keep_current_node(const std::vector<ScoredNode>& scored, const std::optional<std::string>& current,
                       std::uint32_t tolerance_ms) {
  if (!current || scored.empty()) return false;
  for (const auto& entry : scored) {
    if (entry.id != *current) continue;
    const std::uint64_t limit = std::uint64_t{tolerance_ms} + scored.front().score;
    return std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max()) >= entry.score;
  }
  return false;
}

UrlTestOps url_test_ops(std::shared_ptr<pendra_service::PendraService> svc) {
  UrlTestOps ops;
  ops.engine_running = [svc]() { return svc->connection().running(); };
  ops.score_nodes = [svc]() { return svc->score_nodes(); };
  ops.select_node = [svc](std::string id) { return svc->select_node(std::move(id)); };
  return ops;
}

asio::awaitable<void> url_test_loop(std::shared_ptr<pendra_service::PendraService> svc, UrlTestOps ops,
                                    std::shared_ptr<koru_common::time::TimeSource> time) {
  auto last_run = time->now();
  while (true) {
    auto pause = pendra_service::wait_until(*time, time->now() + kUrlTestWake);
    co_await std::move(pause);
    const auto settings = svc->settings_snapshot();
    if (!settings.url_test_enabled) continue;
    const auto now = time->now();
    if (now < last_run) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_run).count();
    const std::uint64_t interval = settings.test_interval_minutes == 0 ? 1 : settings.test_interval_minutes;
    if (static_cast<std::uint64_t>(elapsed) < interval * 60) continue;
    last_run = now;

    const auto again = svc->settings_snapshot();
    if (!again.url_test_enabled) continue;
    auto running = ops.engine_running();
    if (!co_await std::move(running)) continue;
    auto scoring = ops.score_nodes();
    auto scored = co_await std::move(scoring);
    if (!scored) {
      log::warn(kTarget, "URLTEST: tick failed", {{"error", scored.error()}});
      continue;
    }
    if (scored->empty()) continue;
    const auto& best = scored->front();
    const auto current = svc->current_node();
    if (keep_current_node(*scored, current, again.test_tolerance_ms)) {
      log::info(kTarget, "URLTEST: keep current (within tolerance)",
                {{"current", *current}, {"best", best.id}});
      continue;
    }
    log::info(kTarget, "URLTEST: switching to better node",
              {{"node_id", best.id}, {"latency_ms", best.score}});
    auto select = ops.select_node(best.id);
    auto selected = co_await std::move(select);
    if (!selected) log::warn(kTarget, "URLTEST: tick failed", {{"error", selected.error()}});
  }
}

namespace {

// The loop's parameters are its own copies, taken when it is started: it may
// first run after `app` is gone. `app` is reached on the main loop only,
// which runs no longer than `app` lives.
asio::awaitable<void> deliver_loop(std::filesystem::path data_dir, asio::any_io_executor main_loop, App* a,
                                   std::shared_ptr<koru_common::time::TimeSource> time) {
  while (true) {
    auto pause = pendra_service::wait_until(*time, time->now() + kDeeplinkEvery);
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
