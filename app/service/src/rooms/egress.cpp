// The egress room: the watch with its automatic switch, latency and leak
// suggestions, and the probe table it fills.

#include "pendra_service/rooms/egress.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <koru_common/http_head.hpp>
#include <koru_common/log.hpp>
#include <tarvo_engine/intelligence.hpp>

#include "pendra_service/connection_controller.hpp"
#include "pendra_service/leak_hint.hpp"
#include "pendra_service/log_target.hpp"
#include "pendra_service/rooms/connections.hpp"
#include "pendra_service/rooms/selection.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;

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

EgressRoom::EgressRoom(ConnectionController& connection, SelectionRoom& selection, ConnectionsRoom& connections,
                       Inputs inputs)
    : connection_(connection), selection_(selection), connections_(connections), in_(std::move(inputs)) {}

std::uint32_t EgressRoom::egress_failures() const {
  std::lock_guard g(lock_);
  return egress_.failures;
}

std::vector<std::uint32_t> EgressRoom::egress_latencies() const {
  std::lock_guard g(lock_);
  return egress_.latencies;
}

asio::awaitable<void> EgressRoom::note_probe_outcome(std::string node_id, std::optional<std::uint32_t> latency_ms) {
  auto recording = connection_.with_engine([&](tarvo_engine::Engine& e) {
    const auto backend = e.xray ? tarvo_engine::BackendKind::Xray : tarvo_engine::BackendKind::Embedded;
    e.node_table->record_result(node_id, backend, latency_ms.has_value(), latency_ms.has_value(),
                                latency_ms.value_or(0));
    if (latency_ms) e.intelligence->ingest_latency(node_id, *latency_ms);
  });
  co_await std::move(recording);
}

ProbeSummaries EgressRoom::probe_record() const {
  ProbeSummaries out;
  for (const auto& r : connection_.node_records()) {
    ProbeSummary& s = out[r.node_id];
    s.consecutive_failures = r.consecutive_failures;
    s.sample_count = r.result_count;
    s.success_rate = r.success_rate;
    s.real_latency_ms = r.latency_ms;
  }
  return out;
}

std::pair<std::string, std::uint16_t> EgressRoom::connectivity_check() const {
  const BackgroundSettings& b = in_.background;
  if (!b.check_host.empty()) return {b.check_host, b.check_port};
  const std::string configured = in_.configured_check_host ? in_.configured_check_host() : std::string();
  const auto at = koru_common::http_head::split_host_port(configured, 80);
  return {std::string(at.host), at.port};
}

asio::awaitable<void> EgressRoom::run_egress_watch(std::shared_ptr<EgressRoom> self) {
  auto looping = every(*self->in_.background.time, self->in_.background.egress_interval,
                       [&self] { return self->egress_tick(); });
  co_await std::move(looping);
}

asio::awaitable<void> EgressRoom::egress_tick() {
  auto reading = connection_.listen_address();
  const auto listen = co_await std::move(reading);
  if (!listen) co_return;
  const auto node_id = connection_.current_node();
  if (!node_id) co_return;

  const BackgroundSettings& b = in_.background;
  const auto [check_host, check_port] = connectivity_check();
  auto probing = socks5_egress_probe(reachable(*listen), check_host, check_port, connectivity_request(check_host),
                                     b.egress_step_seconds, b.time);
  const std::optional<std::uint32_t> latency = co_await std::move(probing);
  // In direct mode the probe did not go through the node.
  const bool through_node = connection_.mode() != "direct";
  if (through_node) {
    auto noting = note_probe_outcome(*node_id, latency);
    co_await std::move(noting);
  }
  connection_.note_watch_check(*node_id, fmt::format("{}:{}", check_host, check_port), latency, through_node);

  if (latency) {
    const std::uint32_t ms = *latency;
    std::optional<std::uint32_t> baseline;
    {
      std::lock_guard g(lock_);
      egress_.failures = 0;
      baseline = note_egress_latency(egress_.latencies, ms);
    }
    selection_.stability().record(tarvo_stability::StabilityEvent::success(ms));
    log::info(kServiceTarget, "background egress probe ok", {{"node_id", *node_id}, {"latency_ms", ms}});
    if (baseline)
      in_.notice("suggestion", "延迟明显升高",
                 fmt::format("当前出口 {}ms，近期基线约 {}ms。需要我测速并帮你切换到更快的节点吗？", ms, *baseline),
                 std::string("speedtest_switch"));
  } else {
    std::uint32_t failures = 0;
    {
      std::lock_guard g(lock_);
      failures = ++egress_.failures;
      if (failures >= kSwitchAfterFailures) egress_.failures = 0;
    }
    log::warn(kServiceTarget, "background egress probe FAILED", {{"node_id", *node_id}, {"failures", failures}});
    selection_.stability().record(tarvo_stability::StabilityEvent::failure(0));
    if (failures < kSwitchAfterFailures) {
      in_.notice("warn", "节点延迟/失败", fmt::format("连续失败 {}/3 次，将在第 3 次自动切换", failures),
                 std::nullopt);
    } else {
      in_.notice("warn", "节点持续失败", "正在自动切换到最快可用节点…", std::nullopt);
      auto switching = selection_.switch_to_best(std::nullopt);
      auto switched = co_await std::move(switching);
      if (switched)
        in_.notice("ok", "已自动切换", fmt::format("新节点 {} · {}ms", switched->best.name, switched->best.score),
                   std::nullopt);
      else
        in_.notice("err", "自动切换失败", switched.error(), std::nullopt);
    }
  }

  bool leak_check = false;
  {
    std::lock_guard g(lock_);
    leak_check = ++egress_.ticks % kLeakCheckEvery == 0;
  }
  if (!leak_check) co_return;
  const auto now = b.time->now();
  {
    std::lock_guard g(lock_);
    if (egress_.leak_hint_at && now - *egress_.leak_hint_at <= b.leak_hint_every) co_return;
  }
  const std::vector<std::string> hosts = direct_leak_hosts(connections_.history());
  if (hosts.size() < kLeakHostsNeeded) co_return;
  {
    std::lock_guard g(lock_);
    egress_.leak_hint_at = now;
  }
  in_.notice("suggestion", "疑似分流泄漏",
             fmt::format("{} 个境外域名正在走直连（如 {}）。需要我帮你修正分流规则吗？", hosts.size(), hosts.front()),
             std::string("fix_leak"));
}

}  // namespace pendra_service
