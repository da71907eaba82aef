#pragma once
// The application service: the application's composition root and the one
// object behind every command. It builds the feature rooms in order, owns
// them and hands them out (rooms()); it owns the engine, the profile store,
// the system proxy and the run-time state between the page and the engine.
// The background tasks are the rooms' own (the egress watch, the periodic
// latency test, the proxy guard, the statistics, the state event); the
// set-up starts each once.
//
//   auto service = std::make_shared<PendraService>(std::move(inputs));
//   auto addr = co_await service->rooms().connection.connect(node_id);   // "127.0.0.1:17890" or the refusal
//   auto status = co_await service->rooms().tun.status();
//   co_await service->rooms().connection.disconnect();
//
// The connection (engine, system proxy, node, group, mode, TUN, LAN) and its
// lifecycle operations (connect, disconnect, reconnect, proxy mode, one at a
// time) are the ConnectionController's, with its own locks
// (rooms().connection). The feature rooms (settings, statistics, TUN, Xray,
// LAN, diagnostics, AI, subscriptions, node selection, connections, egress) are
// classes of their own, each with its public header
// (pendra_service/rooms/<room>.hpp); their commands call them directly, and
// their state files and locks are theirs. Each room is given what it uses
// (the connection, the profile store, the rooms made before it, paths,
// settings readers), never the service. Of the rest, the profile
// store has an async FIFO lock (a holder may wait); every other member has a
// short lock, held only for a read, a copy or an assignment. The locks, their
// ranks and holds are the service's own (no caller takes them): the
// connection's operation lock first, then the profile store, short locks
// last; two short locks at once only as settings -> user rules, history ->
// connection counters, history -> history save time. Debug builds assert the
// order.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_engine/compiler.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_profile/secret_protector.hpp>
#include <tarvo_profile/store.hpp>
#include <tarvo_runtime/registry.hpp>
#include <tarvo_runtime/sysproxy.hpp>
#include <tarvo_runtime/traffic.hpp>

#include "pendra_service/ai_chat.hpp"
#include "pendra_service/ai_config.hpp"
#include "pendra_service/app_settings.hpp"
#include "pendra_service/assistant.hpp"
#include "pendra_service/background.hpp"
#include "pendra_service/conn_history.hpp"
#include "pendra_service/connection_controller.hpp"
#include "pendra_service/diagnostics.hpp"
#include "pendra_service/net_diag.hpp"
#include "pendra_service/node_select.hpp"
#include "pendra_service/profile_store.hpp"
#include "pendra_service/rooms/subscriptions.hpp"
#include "pendra_service/settings_view.hpp"
#include "pendra_service/state_view.hpp"
#include "pendra_service/xray_update.hpp"
#include "pendra_service/unlock.hpp"
#include "pendra_service/usage_stats.hpp"
#include "pendra_service/user_rules.hpp"
#include "pendra_service/log_target.hpp"

namespace pendra_service {

inline constexpr std::string_view kUiEventName = "tarvo-event";

// Where the page's events go; the command door provides it once the window
// exists. Must not throw; errors of the transport are its own to drop.
class UiEventSink {
 public:
  virtual ~UiEventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

// What the start-up hands the service, each input already loaded.
struct ServiceInputs {
  std::filesystem::path data_dir;
  AppSettings settings;
  std::shared_ptr<tarvo_profile::ProfileStore> profiles;
  std::shared_ptr<tarvo_engine::Engine> engine;
  // The system-proxy backend; none runs the service without a system proxy.
  // It must outlive the service.
  tarvo_runtime::RegistryBackend* registry = nullptr;
  std::vector<UserRule> user_rules;
  std::vector<ConnStat> conn_history;
  std::optional<tarvo_engine::LanCredentials> lan_credentials;
  bool lan_enabled = false;
  // The one clock the service and its rooms read: its steady time (history
  // save times, pauses) and its date and time (failure records, time stamps,
  // the statistics' days). Tests drive it.
  std::shared_ptr<koru_common::time::TimeSource> clock = koru_common::time::steady_time_source();
  // How traffic reaches the engine and whether TUN can work here, as the
  // start-up found them; none: the TUN checks look at the machine each time.
  std::optional<tarvo_runtime::TrafficRuntime> traffic;

  // ---- inputs of the groups below (the start-up fills them) ----
  // node selection:

  // state, traffic and connections:

  // TUN:

  // settings, rules:
  // Why the profile store's key is kept without data protection (none: it is
  // protected); the start-up's.
  std::optional<std::string> profile_key_fallback;

  // Xray:
  // The release API and download hosts (empty ones: the settings') and the
  // trust anchors of a test's release site.
  XrayEndpoints xray_endpoints;
  // The folder of the Xray executable; empty: the kernel locator over the
  // data folder.
  std::function<std::optional<std::filesystem::path>()> locate_xray;

  // logs, diagnostics, statistics, LAN:
  // The statistics state as loaded (or made new) at start.
  StatsState stats;
  // Where the statistics ping goes (TARVO_STATS_BASE through it) and its limit.
  tarvo_runtime::http::EnvReader stats_env;
  std::chrono::milliseconds stats_timeout{8000};
  DiagnosticsEndpoint diagnostics_endpoint;
  UnlockSettings unlock;
  NetDiagSettings net_diag;
  // Protects "lan_auth.bin" and "ai_config.bin"; none: the current user's protector.
  std::shared_ptr<const tarvo_profile::SecretProtector> secret_protector;

  // AI and assistant:
  // The user's provider from "ai_config.bin" (none: the built-in endpoint).
  std::optional<AiConfig> ai_config;
  // The built-in endpoint and the providers' preset bases.
  AiEndpoints ai_endpoints;
  // The rule-based assistant; none: the answer without intents.
  std::shared_ptr<const Assistant> assistant;

  // the rooms' background tasks: their times and the egress watch's target.
  BackgroundSettings background;

};

// The service's lock wrappers (pendra_service/locks.hpp) and its rooms
// (pendra_service/rooms/<room>.hpp).
template <class T>
struct ShortGuarded;
class SettingsRoom;
class StatsRoom;
class TunRoom;
class XrayRoom;
class LanRoom;
class DiagnosticsRoom;
class AiRoom;
class SelectionRoom;
class ConnectionsRoom;
class EgressRoom;

// The connection and the feature rooms as the service hands them out: a
// command reaches its room through these (the room's header declares what
// it does).
//
//   auto status = co_await svc->rooms().tun.status();
//   co_await svc->rooms().connection.disconnect();
struct Rooms {
  ConnectionController& connection;
  SettingsRoom& settings;
  StatsRoom& stats;
  TunRoom& tun;
  XrayRoom& xray;
  LanRoom& lan;
  DiagnosticsRoom& diagnostics;
  AiRoom& ai;
  Subscriptions& subscriptions;
  SelectionRoom& selection;
  ConnectionsRoom& connections;
  EgressRoom& egress;
};

using Text = koru_common::Result<std::string, std::string>;
using Done = koru_common::Result<void, std::string>;

class PendraService : public std::enable_shared_from_this<PendraService> {
 public:
  explicit PendraService(ServiceInputs inputs);
  ~PendraService();
  PendraService(const PendraService&) = delete;
  PendraService& operator=(const PendraService&) = delete;

  // Paths fixed at construction.
  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  const std::filesystem::path log_path;
  const std::filesystem::path user_rules_path;
  const std::filesystem::path xray_dir;
  const std::filesystem::path conn_history_path;
  const std::filesystem::path settings_path;
  const std::filesystem::path stats_path;

  // ---- the rooms ----
  // Each built once, at construction, and living as long as the service.
  Rooms rooms() noexcept {
    return {*connection_,   *settings_room_,  *stats_room_,       *tun_room_,
            *xray_room_,    *lan_room_,       *diagnostics_room_, *ai_room_,
            *subscriptions_, *selection_room_, *connections_room_, *egress_room_};
  }

  // ---- events ----
  void set_event_sink(std::shared_ptr<UiEventSink> sink);
  // "tarvo-event" with kind, title, detail and action (null when none);
  // dropped while no sink is set. Never fails.
  void emit_ui_event(std::string_view kind, std::string title, std::string detail,
                     std::optional<std::string> action = std::nullopt);

  // ---- the state snapshot ----
  // The service's own composition of facts: the connection's and the
  // engine's, the node's name in the store, the machine's proxy setting and
  // the TUN room's status. Never fails: a read that fails leaves its member
  // at the default.
  asio::awaitable<StateSnapshot> state();

  // ---- the shared members ----
  // The profile store under its async lock, shared with the connection and
  // the rooms: `co_await svc->profiles->with(use)`.
  const ProfileStoreHandle profiles;

 private:
  // An event of any name to the page (none while no sink is set).
  void send_event(std::string_view event, const nlohmann::json& payload);

  std::filesystem::path data_dir_;
  tarvo_runtime::RegistryBackend* registry_;
  std::shared_ptr<koru_common::time::TimeSource> clock_;

  const std::unique_ptr<ShortGuarded<std::shared_ptr<UiEventSink>>> app_handle_;

  // Built once by the start-up and kept (none in tests that make no runtime).
  std::optional<tarvo_runtime::TrafficRuntime> traffic_;
  // Protects "lan_auth.bin" and "ai_config.bin"; none given: the current user's protector.
  std::shared_ptr<const tarvo_profile::SecretProtector> secret_protector_;

  // The rooms and the connection, in the order they are made: each is given
  // references to what is made before it, and is destroyed before it. What one
  // needs of a room made later (the connection's hooks into the selection
  // and connections rooms, the selection room's into the egress watch) is a
  // callback through the service, called only once every room is made.
  std::unique_ptr<SettingsRoom> settings_room_;
  std::unique_ptr<StatsRoom> stats_room_;
  std::unique_ptr<XrayRoom> xray_room_;
  // Reads the settings and the Xray room.
  std::unique_ptr<ConnectionController> connection_;
  std::unique_ptr<TunRoom> tun_room_;
  std::unique_ptr<LanRoom> lan_room_;
  std::unique_ptr<Subscriptions> subscriptions_;
  std::unique_ptr<ConnectionsRoom> connections_room_;
  std::unique_ptr<SelectionRoom> selection_room_;
  std::unique_ptr<DiagnosticsRoom> diagnostics_room_;
  // Watches the connection; given the selection and connections rooms.
  std::unique_ptr<EgressRoom> egress_room_;
  // Reads the connection and most rooms.
  std::unique_ptr<AiRoom> ai_room_;
};

}  // namespace pendra_service
