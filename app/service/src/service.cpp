#include "pendra_service/service.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <tarvo_engine/adapter.hpp>
#include <tarvo_engine/error.hpp>
#include <tarvo_engine/intelligence.hpp>
#include <tarvo_runtime/http_client.hpp>
#include <tarvo_runtime/paths.hpp>
#include <tarvo_runtime/traffic_config.hpp>

#include "pendra_service/locks.hpp"
#include "pendra_service/rooms/ai.hpp"
#include "pendra_service/rooms/connections.hpp"
#include "pendra_service/rooms/diagnostics.hpp"
#include "pendra_service/rooms/egress.hpp"
#include "pendra_service/rooms/lan.hpp"
#include "pendra_service/rooms/selection.hpp"
#include "pendra_service/rooms/settings.hpp"
#include "pendra_service/rooms/stats.hpp"
#include "pendra_service/rooms/tun.hpp"
#include "pendra_service/rooms/xray.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using tarvo_engine::BackendKind;
using tarvo_engine::EngineError;
using tarvo_node::Node;

constexpr std::uint32_t bit(LockRank rank) noexcept { return 1U << static_cast<unsigned>(rank); }
constexpr std::uint32_t kAsyncMask = bit(LockRank::Op) | bit(LockRank::Engine) | bit(LockRank::Profiles);

// The short locks this thread holds (they never span a wait).
thread_local std::uint32_t t_short_held = 0;

void check_order([[maybe_unused]] std::uint32_t held, [[maybe_unused]] LockRank next) {
  assert(lock_order_allows(held, next) && "service lock order broken");
}



// A locked read or write of a short-lock member.
template <class T, class F>
auto with(ShortGuarded<T>& m, F&& f) {
  std::lock_guard g(m.lock);
  return f(m.value);
}

}  // namespace

bool lock_order_allows(std::uint32_t held, LockRank next) noexcept {
  const std::uint32_t async_held = held & kAsyncMask;
  const std::uint32_t short_held = held & ~kAsyncMask;
  switch (next) {
    case LockRank::Op:
      return held == 0;
    case LockRank::Engine:
    case LockRank::Profiles:
      // Under `op_lock` at most one of the two; never under a short lock.
      return short_held == 0 && (async_held & ~bit(LockRank::Op)) == 0;
    default:
      break;
  }
  if ((held & bit(next)) != 0) return false;
  if (short_held == 0) return true;
  // The three pairs, first member already held and nothing else short.
  if (short_held == bit(LockRank::Settings)) return next == LockRank::UserRules;
  if (short_held == bit(LockRank::ConnHistory))
    return next == LockRank::ConnCounters || next == LockRank::ConnHistorySavedAt;
  if (short_held == bit(LockRank::SystemProxy)) return next == LockRank::ConnectionState;
  return false;
}

// ---- locks ----

void ShortLock::lock() {
  check_order(t_short_held, rank_);
  mu_.lock();
  t_short_held |= bit(rank_);
}

void ShortLock::unlock() {
  t_short_held &= ~bit(rank_);
  mu_.unlock();
}

AsyncHold::AsyncHold(AsyncHold&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), held_(other.held_), rank_(other.rank_) {}

AsyncHold::~AsyncHold() {
  if (!lock_) return;
  held_->mask &= ~bit(rank_);
  lock_->unlock();
}

asio::awaitable<AsyncHold> hold(koru_common::sync::AsyncLock& lock, HeldLocks& held, LockRank rank) {
  check_order(held.mask | t_short_held, rank);
  auto locking = lock.lock_uncancelled();
  co_await std::move(locking);
  held.mask |= bit(rank);
  co_return AsyncHold(&lock, &held, rank);
}

asio::awaitable<std::optional<AsyncHold>> try_hold(koru_common::sync::AsyncLock& lock, HeldLocks& held,
                                                   LockRank rank) {
  check_order(held.mask | t_short_held, rank);
  auto locking = lock.lock();
  if (!co_await std::move(locking)) co_return std::nullopt;
  held.mask |= bit(rank);
  co_return AsyncHold(&lock, &held, rank);
}

// ---- construction, events, settings ----

PendraService::PendraService(ServiceInputs in)
    : log_path(in.data_dir / "logs" / "tarvo-runtime.log"),
      user_rules_path(in.data_dir / "user_rules.json"),
      xray_dir(in.data_dir / "kernels" / "xray"),
      conn_history_path(in.data_dir / kConnHistoryFileName),
      settings_path(in.data_dir / "app_settings.json"),
      stats_path(in.data_dir / "stats.json"),
      profiles(std::make_shared<GuardedProfileStore>(std::move(in.profiles))),
      data_dir_(std::move(in.data_dir)),
      registry_(in.registry),
      clock_(std::move(in.clock)),
      app_handle_(std::make_unique<ShortGuarded<std::shared_ptr<UiEventSink>>>(LockRank::AppHandle)) {
  traffic_ = std::move(in.traffic);
  secret_protector_ = std::move(in.secret_protector);
  if (!secret_protector_)
    secret_protector_ =
        std::make_shared<const tarvo_profile::SecretProtector>(tarvo_profile::SecretProtector::for_current_user());
  // The background tasks' times, handed to the rooms that run them.
  BackgroundSettings background = std::move(in.background);
  if (!background.time) background.time = koru_common::time::steady_time_source();

  // The rooms, each with its inputs.
  settings_room_ = std::make_unique<SettingsRoom>(data_dir_);
  settings_room_->settings = std::move(in.settings);
  settings_room_->user_rules = std::move(in.user_rules);
  settings_room_->profile_key_fallback = std::move(in.profile_key_fallback);
  settings_room_->clock = clock_;
  settings_room_->reconnect = [this] { return connection_->reconnect_current(); };
  stats_room_ = std::make_unique<StatsRoom>(data_dir_, std::move(in.stats));
  stats_room_->env = std::move(in.stats_env);
  stats_room_->timeout = in.stats_timeout;
  stats_room_->configured_base = [this] { return settings_room_->snapshot().stats_base_url; };
  stats_room_->clock = clock_;
  stats_room_->facts = [this] {
    return ping_facts([this] { return connection_->running(); },
                      [this] { return connection_->current_node().has_value(); }, connection_->mode(), *profiles);
  };
  stats_room_->loop_times = {.first_delay = background.stats_first_delay,
                             .interval = background.stats_interval,
                             .time = background.time};
  xray_room_ = std::make_unique<XrayRoom>(
      XrayRoom::Paths{.data_dir = data_dir_, .kernel_dir = xray_dir, .stats_path = stats_path}, *settings_room_,
      std::move(in.xray_endpoints), std::move(in.locate_xray));

  // The engine's record of closed connections, the connections room's.
  auto closed_connections =
      in.engine ? in.engine->closed_connections : std::shared_ptr<koru_tunnel::ClosedTotals>();

  ConnectionController::Inputs conn;
  conn.engine = std::move(in.engine);
  // The system proxy is switched only through the runtime's controller; a
  // service given a backend but no runtime (tests) builds one over it.
  if (traffic_ && traffic_->system_proxy)
    conn.system_proxy = traffic_->system_proxy;
  else if (registry_)
    conn.system_proxy = tarvo_runtime::make_system_proxy_controller(*registry_);
  if (auto config = tarvo_runtime::TrafficConfig::load_from(data_dir_ / tarvo_runtime::kTrafficConfigFile))
    conn.mode = std::string(tarvo_runtime::to_string(config->proxy_strategy));
  conn.lan_enabled = in.lan_enabled;
  conn.lan_credentials = std::move(in.lan_credentials);
  conn.time = background.time;
  conn.registry = registry_;
  conn.guard_interval = background.guard_interval;
  conn.publish = [this](std::string_view event, const nlohmann::json& payload) { send_event(event, payload); };
  conn.notice = [this](std::string_view kind, std::string title, std::string detail) {
    emit_ui_event(kind, std::move(title), std::move(detail));
  };
  conn.data_dir = data_dir_;
  conn.profiles = profiles;
  conn.settings = [this] { return settings_room_->snapshot(); };
  conn.user_rules = [this] { return settings_room_->user_rule_lines(); };
  conn.locate_xray = [room = xray_room_.get()] { return room->locate(); };
  // The selection and connections rooms are made after the connection,
  // before any check or disconnect can run.
  conn.checked = [this](const tarvo_stability::StabilityEvent& event) {
    selection_room_->stability().record(event);
  };
  // The node connected is the one the next start remembers.
  conn.remember = [this](const std::string& node_id) {
    std::optional<std::string> before;
    settings_room_->update([&](AppSettings& s) { before = std::exchange(s.last_node_id, node_id); });
    if (auto saved = settings_room_->save(); !saved)
      log::warn(kServiceTarget, "settings save failed", {{"error", saved.error()}});
    return before;
  };
  conn.forget = [this](const std::string& node_id, const std::optional<std::string>& before) {
    bool put_back = false;
    settings_room_->update([&](AppSettings& s) {
      put_back = s.last_node_id == node_id && before != node_id;
      if (put_back) s.last_node_id = before;
    });
    if (!put_back) return;
    if (auto saved = settings_room_->save(); !saved)
      log::warn(kServiceTarget, "settings save failed", {{"error", saved.error()}});
  };
  conn.disconnected = [this] { connections_room_->flush(); };
  connection_ = std::make_unique<ConnectionController>(std::move(conn));

  // The rooms that read or drive the connection, each after what it is given.
  TunRoom::Checks tun_checks = TunRoom::system_checks();
  // Whether the TUN device can be made was found once, at start.
  if (traffic_ && traffic_->tun) tun_checks.driver_present = [tun = traffic_->tun] { return tun->is_available(); };
  tun_room_ = std::make_unique<TunRoom>(*connection_, clock_, std::move(tun_checks));
  lan_room_ = std::make_unique<LanRoom>(*connection_, *settings_room_, data_dir_, secret_protector_);
  subscriptions_ = std::make_unique<Subscriptions>(profiles, *connection_, *settings_room_);
  connections_room_ = std::make_unique<ConnectionsRoom>(*connection_, data_dir_, clock_, std::move(in.conn_history),
                                                        std::move(closed_connections));
  // The latency test probes where the egress watch does and reads its probe
  // table (that room is made after this one, before any test can run).
  SelectionRoom::Inputs selection;
  selection.stability_file = data_dir_ / "stability.json";
  selection.clock = clock_;
  selection.check_target = [this] { return egress_room_->connectivity_check(); };
  selection.probe_record = [this] { return egress_room_->probe_record(); };
  selection.settings = [this] { return settings_room_->snapshot(); };
  selection.background = background;
  selection_room_ = std::make_unique<SelectionRoom>(*connection_, profiles, std::move(selection));
  in.diagnostics_endpoint.clock = clock_;
  diagnostics_room_ = std::make_unique<DiagnosticsRoom>(
      DiagnosticsRoom::Sources{.log_path = log_path,
                               .connection = *connection_,
                               .selection = *selection_room_,
                               .connections = *connections_room_,
                               .settings = *settings_room_},
      std::move(in.diagnostics_endpoint), std::move(in.unlock), std::move(in.net_diag));

  EgressRoom::Inputs egress;
  egress.background = std::move(background);
  egress.configured_check_host = [this] { return settings_room_->snapshot().connectivity_check_host; };
  egress.notice = [this](std::string_view kind, std::string title, std::string detail,
                         std::optional<std::string> action) {
    emit_ui_event(kind, std::move(title), std::move(detail), std::move(action));
  };
  egress_room_ = std::make_unique<EgressRoom>(*connection_, *selection_room_, *connections_room_, std::move(egress));

  ai_room_ = std::make_unique<AiRoom>(AiRoom::Sources{.data_dir = data_dir_,
                                                      .connection = *connection_,
                                                      .settings = *settings_room_,
                                                      .stats = *stats_room_,
                                                      .tun = *tun_room_,
                                                      .selection = *selection_room_,
                                                      .connections = *connections_room_,
                                                      .egress = *egress_room_},
                                      std::move(in.ai_config), std::move(in.ai_endpoints), std::move(in.assistant),
                                      secret_protector_);
}

PendraService::~PendraService() = default;

void PendraService::set_event_sink(std::shared_ptr<UiEventSink> sink) {
  with(*app_handle_, [&](auto& h) { h = std::move(sink); });
}

void PendraService::emit_ui_event(std::string_view kind, std::string title, std::string detail,
                                  std::optional<std::string> action) {
  const nlohmann::json payload = {{"kind", std::string(kind)},
                                  {"title", std::move(title)},
                                  {"detail", std::move(detail)},
                                  {"action", action ? nlohmann::json(*action) : nlohmann::json(nullptr)}};
  send_event(kUiEventName, payload);
}

void PendraService::send_event(std::string_view event, const nlohmann::json& payload) {
  with(*app_handle_, [&](auto& sink) {
    if (!sink) return;
    try {
      sink->emit(event, payload);
    } catch (...) {
      // The page's transport is the sink's; an event it cannot take is lost.
    }
  });
}

}  // namespace pendra_service
