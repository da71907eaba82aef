// The service's background tasks: the periodic latency test and the
// system-proxy guard (the egress watch and the statistics loop are their
// rooms').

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
namespace sysproxy = tarvo_runtime::sysproxy;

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

// ---- the system-proxy guard ----

asio::awaitable<void> PendraService::run_proxy_guard(std::shared_ptr<PendraService> self) {
  auto looping =
      every(*self->background_.time, self->background_.guard_interval, [&self] { return self->proxy_guard_pass(); });
  co_await std::move(looping);
}

asio::awaitable<void> PendraService::proxy_guard_pass() {
  if (!registry_) co_return;
  // The outcome: none when the pass ends without a restore.
  auto guarding = connection_->guard_system_proxy(
      [this](tarvo_runtime::SystemProxyController& proxy) -> std::optional<bool> {
        // Only reads here; the change goes through the controller.
        if (!sysproxy::marker_present(*registry_)) {
          log::debug(kServiceTarget, "PROXY GUARD: no tarvo marker found, skipping");
          return std::nullopt;
        }
        if (auto status = proxy.status(); status && status->owned) return std::nullopt;
        log::info(kServiceTarget, "PROXY GUARD: proxy tampered, attempting restore");
        const bool restored = proxy.restore().has_value();
        if (restored)
          log::info(kServiceTarget, "PROXY GUARD: proxy restored successfully");
        else
          log::warn(kServiceTarget, "PROXY GUARD: proxy restore failed");
        log::warn(kServiceTarget, "PROXY GUARD: system proxy was tampered with, restoring");
        return restored;
      });
  const std::optional<bool> restored = co_await std::move(guarding);
  if (!restored) co_return;
  // The page's event after the lock: the event sink's lock is never taken
  // under the system proxy's.
  if (*restored)
    emit_ui_event("warn", "系统代理被篡改", "检测到代理设置被其他应用修改，已自动恢复");
  else
    emit_ui_event("err", "系统代理恢复失败", "代理设置被篡改且无法自动恢复，请检查系统代理设置");
}

}  // namespace pendra_service
