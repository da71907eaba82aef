// The page's views of the running service: the state snapshot (the
// service's own composition of the connection's, the system proxy's and the
// TUN room's facts), the records' JSON forms and the AI room's summary.

#include <cmath>

#include <koru_common/log.hpp>
#include <koru_tunnel/tunnel.hpp>
#include <tarvo_engine/compiler.hpp>

#include "pendra_service/leak_hint.hpp"
#include "pendra_service/service.hpp"
#include "pendra_service/locks.hpp"
#include "pendra_service/rooms/ai.hpp"
#include "pendra_service/rooms/connections.hpp"
#include "pendra_service/rooms/egress.hpp"
#include "pendra_service/rooms/selection.hpp"
#include "pendra_service/rooms/settings.hpp"
#include "pendra_service/rooms/tun.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json to_json(const TrafficSnapshot& t) {
  return {{"upload_bytes", t.upload_bytes},
          {"download_bytes", t.download_bytes},
          {"active_connections", t.active_connections}};
}

nlohmann::json to_json(const TunStatus& t) {
  return {{"state", t.state},
          {"available", t.available},
          {"driver_version", nullptr},
          {"adapter_name", optional_text(t.adapter_name)}};
}

nlohmann::json to_json(const EgressCheck& check) {
  return {{"passed", check.passed},
          {"target", check.target},
          {"latency_ms", check.latency_ms ? nlohmann::json(*check.latency_ms) : nlohmann::json(nullptr)},
          {"through_node", check.through_node},
          {"source", check.source}};
}

nlohmann::json to_json(const StateSnapshot& s) {
  return {{"connected", s.connected},
          {"node_id", optional_text(s.node_id)},
          {"node_name", optional_text(s.node_name)},
          {"backend", optional_text(s.backend)},
          {"mode", s.mode},
          {"engine_running", s.engine_running},
          {"engine_status", s.engine_status},
          {"system_proxy_enabled", s.system_proxy_enabled},
          {"listen_addr", optional_text(s.listen_addr)},
          {"last_error", optional_text(s.last_error)},
          {"traffic", to_json(s.traffic)},
          {"tun_enabled", s.tun_enabled},
          {"tun_available", s.tun_available},
          {"tun_adapter_name", optional_text(s.tun_adapter_name)},
          {"group_member", optional_text(s.group_member)},
          {"egress_check", s.egress_check ? to_json(*s.egress_check) : nlohmann::json(nullptr)}};
}

asio::awaitable<StateSnapshot> PendraService::state() {
  // The connection's facts and the engine's, then what the rooms know: the
  // node's name in the store, the machine's proxy setting, TUN.
  StateSnapshot s;
  auto reporting = connection_->report();
  auto [facts, engine] = co_await std::move(reporting);
  s.engine_running = engine.running;
  s.engine_status = std::move(engine.status);
  s.listen_addr = std::move(engine.listen_addr);
  s.last_error = std::move(engine.last_error);
  s.backend = std::move(engine.backend);
  s.traffic = TrafficSnapshot{facts.upload_bytes, facts.download_bytes, facts.active_connections};
  log::debug(kServiceTarget, "state_dto traffic_snapshot",
             {{"up", facts.upload_bytes}, {"down", facts.download_bytes}, {"conns", facts.active_connections}});
  s.group_member = std::move(facts.group_member);
  s.mode = std::move(facts.mode);
  if (const auto& id = facts.node_id) {
    s.connected = s.engine_running;
    s.node_id = *id;
    auto resolving = connection_->resolve_node(*id);
    auto node = co_await std::move(resolving);
    if (node) s.node_name = node->name;
    s.egress_check = connection_->egress_check();
  }
  if (registry_) {
    if (auto key = registry_->open_key(tarvo_runtime::kInternetSettingsKey, tarvo_runtime::KeyAccess::Read)) {
      if (auto v = (*key)->get("ProxyEnable"); v && v->type == tarvo_runtime::RegType::Dword)
        s.system_proxy_enabled = v->as_dword() == 1U;
    }
  }
  auto asking = tun_room_->status();
  const TunStatus tun = co_await std::move(asking);
  s.tun_enabled = tun.state == "running";
  s.tun_available = tun.available;
  s.tun_adapter_name = tun.adapter_name;
  co_return s;
}

asio::awaitable<nlohmann::json> PendraService::ai_context() {
  using json = nlohmann::json;
  bool running = false;
  std::string status;
  std::uint64_t up = 0, down = 0;
  auto reading = connection_->with_engine([&](tarvo_engine::Engine& eng) {
    running = eng.is_running();
    status = eng.state->status().display();
    std::tie(up, down) = eng.traffic_totals();
  });
  co_await std::move(reading);
  json node = nullptr;
  if (auto id = connection_->current_node()) {
    auto resolving = connection_->resolve_node(*id);
    auto resolved = co_await std::move(resolving);
    if (resolved) {
      const std::string_view protocol = protocol_text(resolved->protocol);
      node = json{{"name", resolved->name}, {"protocol", protocol == "anytls" ? "any_tls" : protocol}};
    }
  }
  const std::vector<std::uint32_t> latencies = egress_room_->egress_latencies();
  auto asking = tun_room_->status();
  const TunStatus tun = co_await std::move(asking);
  const auto h = selection_room_->stability().assess();
  json hosts = json::array();
  for (const ConnStat& stat : connections_room_->history()) {
    if (hosts.size() == 3) break;
    if (is_direct_leak(stat.rule, stat.host)) hosts.push_back(stat.host);
  }
  const std::size_t rules = settings_room_->user_rules_copy().size();
  const bool own_key = ai_room_->has_own_provider();
  const double pct = std::round(h.success_rate * 100.0);
  const json health = {
      {"level", tarvo_stability::to_string(h.level)},
      {"stability_score", h.score},
      {"success_rate_pct", latencies.size() > 4 && std::isfinite(pct) ? json(pct) : json(nullptr)},
      {"sample_count", latencies.size()},
      {"latency_ms", h.avg_latency_ms ? json(*h.avg_latency_ms) : json(nullptr)},
      {"failure_count", h.failure_count},
      {"consecutive_failures", h.consecutive_failures},
      {"reason", h.reason},
  };
  co_return json{
      {"engine_running", running},
      {"engine_status", std::move(status)},
      {"mode", connection_->mode()},
      {"connected_node", std::move(node)},
      {"last_probe_ms", latencies.empty() ? json(nullptr) : json(latencies.back())},
      {"tun_state", tun.state},
      {"traffic_upload_bytes", up},
      {"traffic_download_bytes", down},
      {"custom_rules", rules},
      {"health", health},
      {"direct_hosts", std::move(hosts)},
      {"has_own_api_key", own_key},
  };
}

asio::awaitable<std::string> PendraService::ai_context_snapshot() {
  auto building = ai_context();
  const nlohmann::json context = co_await std::move(building);
  co_return context.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace pendra_service
