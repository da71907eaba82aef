// The service's background tasks: the egress watch with its automatic
// switch, the system-proxy guard and the statistics.

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/http_head.hpp>
#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>
#include <tarvo_engine/intelligence.hpp>

#include "pendra_service/leak_hint.hpp"
#include "pendra_service/node_select.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/rooms/selection.hpp"
#include "pendra_service/rooms/connections.hpp"
#include "pendra_service/rooms/stats.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
namespace sysproxy = tarvo_runtime::sysproxy;
using Clock = koru_common::time::TimeSource::Clock;

constexpr std::uint32_t kSwitchAfterFailures = 3;
constexpr std::size_t kBaselineAfter = 5;  // more stored latencies than this
constexpr std::uint32_t kSlowFloorMs = 200;
constexpr std::size_t kLatenciesKept = 12;
constexpr std::uint64_t kLeakCheckEvery = 5;
constexpr std::size_t kLeakHostsMax = 10;
constexpr std::size_t kLeakHostsNeeded = 5;

// A listener on every address is probed on loopback.
asio::ip::tcp::endpoint reachable(asio::ip::tcp::endpoint listen) {
  if (listen.address().is_unspecified())
    listen.address(listen.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                            : asio::ip::address(asio::ip::address_v6::loopback()));
  return listen;
}

}  // namespace

std::optional<std::uint32_t> note_egress_latency(std::vector<std::uint32_t>& kept, std::uint32_t ms) {
  std::optional<std::uint32_t> baseline;
  if (kept.size() > kBaselineAfter) {
    std::vector<std::uint32_t> sorted = kept;
    std::sort(sorted.begin(), sorted.end());
    const std::uint32_t median = sorted[sorted.size() / 2];
    if (median != 0 && std::uint64_t{median} * 2 < ms && ms > kSlowFloorMs) baseline = median;
  }
  kept.push_back(ms);
  if (kept.size() > kLatenciesKept) kept.erase(kept.begin());
  return baseline;
}

std::vector<std::string> direct_leak_hosts(const std::vector<ConnStat>& history) {
  std::vector<std::string> hosts;
  for (const ConnStat& stat : history) {
    if (hosts.size() == kLeakHostsMax) break;
    if (is_direct_leak(stat.rule, stat.host)) hosts.push_back(stat.host);
  }
  return hosts;
}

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

// ---- the egress watch ----

std::uint32_t PendraService::egress_failures() const {
  std::lock_guard g(egress_mu_);
  return egress_.failures;
}

std::vector<std::uint32_t> PendraService::egress_latencies() const {
  std::lock_guard g(egress_mu_);
  return egress_.latencies;
}

asio::awaitable<void> PendraService::note_probe_outcome(std::string node_id,
                                                        std::optional<std::uint32_t> latency_ms) {
  auto recording = connection_->with_engine([&](tarvo_engine::Engine& e) {
    const auto backend = e.xray ? tarvo_engine::BackendKind::Xray : tarvo_engine::BackendKind::Embedded;
    e.node_table->record_result(node_id, backend, latency_ms.has_value(), latency_ms.has_value(),
                                latency_ms.value_or(0));
    if (latency_ms) e.intelligence->ingest_latency(node_id, *latency_ms);
  });
  co_await std::move(recording);
}

ProbeSummaries PendraService::probe_record() const {
  ProbeSummaries out;
  for (const auto& r : connection_->node_records()) {
    ProbeSummary& s = out[r.node_id];
    s.consecutive_failures = r.consecutive_failures;
    s.sample_count = r.result_count;
    s.success_rate = r.success_rate;
    s.real_latency_ms = r.latency_ms;
  }
  return out;
}

std::pair<std::string, std::uint16_t> PendraService::connectivity_check() const {
  if (!background_.check_host.empty()) return {background_.check_host, background_.check_port};
  const auto at = koru_common::http_head::split_host_port(settings_snapshot().connectivity_check_host, 80);
  return {std::string(at.host), at.port};
}

asio::awaitable<void> PendraService::run_egress_watch(std::shared_ptr<PendraService> self) {
  auto looping = every(*self->background_.time, self->background_.egress_interval, [&self] { return self->egress_tick(); });
  co_await std::move(looping);
}

asio::awaitable<void> PendraService::egress_tick() {
  auto reading = connection_->listen_address();
  const auto listen = co_await std::move(reading);
  if (!listen) co_return;
  const auto node_id = connection_->current_node();
  if (!node_id) co_return;

  const BackgroundSettings& b = background_;
  const auto [check_host, check_port] = connectivity_check();
  auto probing = socks5_egress_probe(reachable(*listen), check_host, check_port, connectivity_request(check_host),
                                     b.egress_step_seconds, b.time);
  const std::optional<std::uint32_t> latency = co_await std::move(probing);
  // In direct mode the probe did not go through the node.
  const bool through_node = connection_->mode() != "direct";
  if (through_node) {
    auto noting = note_probe_outcome(*node_id, latency);
    co_await std::move(noting);
  }
  connection_->note_watch_check(*node_id, fmt::format("{}:{}", check_host, check_port), latency, through_node);

  if (latency) {
    const std::uint32_t ms = *latency;
    std::optional<std::uint32_t> baseline;
    {
      std::lock_guard g(egress_mu_);
      egress_.failures = 0;
      baseline = note_egress_latency(egress_.latencies, ms);
    }
    selection_room_->stability().record(tarvo_stability::StabilityEvent::success(ms));
    log::info(kServiceTarget, "background egress probe ok", {{"node_id", *node_id}, {"latency_ms", ms}});
    if (baseline)
      emit_ui_event("suggestion", "延迟明显升高",
                    fmt::format("当前出口 {}ms，近期基线约 {}ms。需要我测速并帮你切换到更快的节点吗？", ms, *baseline),
                    std::string("speedtest_switch"));
  } else {
    std::uint32_t failures = 0;
    {
      std::lock_guard g(egress_mu_);
      failures = ++egress_.failures;
      if (failures >= kSwitchAfterFailures) egress_.failures = 0;
    }
    log::warn(kServiceTarget, "background egress probe FAILED", {{"node_id", *node_id}, {"failures", failures}});
    selection_room_->stability().record(tarvo_stability::StabilityEvent::failure(0));
    if (failures < kSwitchAfterFailures) {
      emit_ui_event("warn", "节点延迟/失败", fmt::format("连续失败 {}/3 次，将在第 3 次自动切换", failures));
    } else {
      emit_ui_event("warn", "节点持续失败", "正在自动切换到最快可用节点…");
      auto switching = selection_room_->switch_to_best(std::nullopt);
      auto switched = co_await std::move(switching);
      if (switched)
        emit_ui_event("ok", "已自动切换", fmt::format("新节点 {} · {}ms", switched->best.name, switched->best.score));
      else
        emit_ui_event("err", "自动切换失败", switched.error());
    }
  }

  bool leak_check = false;
  {
    std::lock_guard g(egress_mu_);
    leak_check = ++egress_.ticks % kLeakCheckEvery == 0;
  }
  if (!leak_check) co_return;
  const auto now = b.time->now();
  {
    std::lock_guard g(egress_mu_);
    if (egress_.leak_hint_at && now - *egress_.leak_hint_at <= b.leak_hint_every) co_return;
  }
  const std::vector<std::string> hosts = direct_leak_hosts(connections_room_->history());
  if (hosts.size() < kLeakHostsNeeded) co_return;
  {
    std::lock_guard g(egress_mu_);
    egress_.leak_hint_at = now;
  }
  emit_ui_event("suggestion", "疑似分流泄漏",
                fmt::format("{} 个境外域名正在走直连（如 {}）。需要我帮你修正分流规则吗？", hosts.size(), hosts.front()),
                std::string("fix_leak"));
}

// ---- the periodic latency test ----

asio::awaitable<void> PendraService::run_url_test(std::shared_ptr<PendraService> self) {
  koru_common::time::TimeSource& time = *self->background_.time;
  const auto wake = self->background_.url_test_wake;
  auto last_run = time.now();
  while (true) {
    auto pause = koru_common::time::sleep_until(time, time.now() + wake);
    co_await std::move(pause);
    const AppSettings settings = self->settings_snapshot();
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

// ---- statistics ----

asio::awaitable<void> PendraService::run_stats(std::shared_ptr<PendraService> self) {
  StatsLoopTimes times;
  times.first_delay = self->background_.stats_first_delay;
  times.interval = self->background_.stats_interval;
  times.time = self->background_.time;
  // The room asks the service for its facts: alive while this frame holds `self`.
  auto looping = self->stats_room_->run(std::move(times));
  co_await std::move(looping);
}

}  // namespace pendra_service
