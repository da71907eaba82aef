// The service's background task: the periodic latency test (the egress
// watch, the system-proxy guard and the statistics loop are their rooms').

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>

#include "pendra_service/node_select.hpp"
#include "pendra_service/rooms/settings.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/rooms/selection.hpp"
#include "pendra_service/rooms/stats.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;

}  // namespace

asio::awaitable<void> every(koru_common::time::TimeSource& time, std::chrono::milliseconds interval,
                            std::function<asio::awaitable<void>()> tick) {
  auto next = time.now();
  for (;;) {
    auto waiting = koru_common::time::sleep_until(time, next);
    co_await std::move(waiting);
    auto running = tick();
    co_await std::move(running);
    next += interval;
  }
}

// ---- the periodic latency test ----

asio::awaitable<void> PendraService::run_url_test(std::shared_ptr<PendraService> self) {
  koru_common::time::TimeSource& time = *self->background_.time;
  const auto wake = self->background_.url_test_wake;
  auto last_run = time.now();
  while (true) {
    auto pause = koru_common::time::sleep_until(time, time.now() + wake);
    co_await std::move(pause);
    const AppSettings settings = self->rooms().settings.snapshot();
    if (!settings.url_test_enabled) continue;
    const auto now = time.now();
    if (now < last_run) continue;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last_run).count();
    const std::uint64_t interval = settings.test_interval_minutes == 0 ? 1 : settings.test_interval_minutes;
    if (static_cast<std::uint64_t>(elapsed) < interval * 60) continue;
    last_run = now;

    auto asking = self->connection().running();
    if (!co_await std::move(asking)) continue;
    auto switching = self->selection_room_->switch_to_best(settings.test_tolerance_ms);
    auto switched = co_await std::move(switching);
    if (!switched) {
      log::warn(kServiceTarget, "URLTEST: tick failed", {{"error", switched.error()}});
      continue;
    }
    if (switched->switched)
      log::info(kServiceTarget, "URLTEST: switching to better node",
                {{"node_id", switched->best.id}, {"latency_ms", switched->best.score}});
  }
}

}  // namespace pendra_service
