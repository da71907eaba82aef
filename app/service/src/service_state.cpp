// The page's views of the running service: the state snapshot (the
// service's own composition of the connection's, the system proxy's and the
// TUN room's facts) and the records' JSON forms.

#include <koru_common/log.hpp>
#include <koru_tunnel/tunnel.hpp>
#include <tarvo_engine/compiler.hpp>

#include "pendra_service/service.hpp"
#include "pendra_service/locks.hpp"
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
  // The listener's address only while the back end is up: a dead one no
  // longer answers.
  s.listen_addr = std::move(facts.listen_addr);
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

}  // namespace pendra_service
