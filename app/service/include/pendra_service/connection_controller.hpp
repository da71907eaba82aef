#pragma once
// The connection: the engine, the system-proxy slot, the current node, the
// routing group, the proxy mode, TUN and LAN sharing, with the lifecycle
// operations (connect, disconnect, reconnect, mode) that change them one at
// a time. Its locks are its own: callers ask it, they never lock it.
//
// It is given its inputs (Inputs: the engine, the profile store, a settings
// reader, the Xray locator, the event sink and the hooks it tells), never
// its host: the service builds it and hands it out; it calls nothing of the
// service. Callers: the service, its rooms and background tasks, and the
// command door through service->rooms().connection. Two background tasks
// are its own: the state event loop and the system-proxy guard.
//
//   ConnectionController& c = service->rooms().connection;
//   auto addr = co_await c.connect(node_id);   // "127.0.0.1:17890" or the refusal
//   if (co_await c.running()) ...
//   co_await c.disconnect();
//
// Every change of its state, mode, node, traffic totals or system proxy is
// published as the event "pendra-state" (kStateEventName), at most once per
// kStateEventEvery on the time source it was given. It watches the engine: a
// back end that ends by itself (the core's listener gone, the Xray child
// exited) moves a connection that was up to Failed at once, with its event,
// so that its own state is what running() reads.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <koru_common/result.hpp>
#include <koru_common/sync/lock.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>
#include <tarvo_engine/engine.hpp>
#include <tarvo_engine/intelligence.hpp>
#include <tarvo_node/node.hpp>
#include <tarvo_engine/compiler.hpp>
#include <tarvo_profile/store.hpp>
#include <tarvo_runtime/registry.hpp>
#include <tarvo_runtime/traffic.hpp>
#include <tarvo_stability/stability_monitor.hpp>

#include "pendra_service/app_settings.hpp"
#include "pendra_service/refusal.hpp"
#include "pendra_service/state_view.hpp"

namespace pendra_service {

struct HeldLocks;
class GuardedProfileStore;
using ProfileStoreHandle = std::shared_ptr<GuardedProfileStore>;

enum class ConnectionState : std::uint8_t { Idle, Connecting, Connected, Disconnecting, Failed };

// One row per state: its name and the states it may go to.
struct ConnectionStateRow {
  ConnectionState state;
  std::string_view name;
  std::array<bool, 5> next;  // by ConnectionState
};
inline constexpr std::array<ConnectionStateRow, 5> kConnectionStates{{
    //                                       Idle   Connecting Connected Disconnecting Failed
    {ConnectionState::Idle, "idle", {false, true, false, true, false}},
    {ConnectionState::Connecting, "connecting", {true, false, true, true, true}},
    {ConnectionState::Connected, "connected", {false, true, false, true, true}},
    {ConnectionState::Disconnecting, "disconnecting", {true, false, false, false, true}},
    {ConnectionState::Failed, "failed", {true, true, false, true, false}},
}};
std::string_view to_string(ConnectionState state) noexcept;
bool can_transition(ConnectionState from, ConnectionState to) noexcept;
// What a move of `state` to `next` came to: the table refuses a move it does
// not list and leaves `state` as it was.
enum class StateMove : std::uint8_t { Same, Moved, Refused };
StateMove move_state(ConnectionState& state, ConnectionState next) noexcept;

inline constexpr std::string_view kStateEventName = "pendra-state";
inline constexpr std::chrono::milliseconds kStateEventEvery{250};

// What the state event carries.
struct ConnectionFacts {
  ConnectionState state = ConnectionState::Idle;
  std::string mode = "rule";
  std::optional<std::string> node_id;
  std::string group = "single";
  bool tun = false;
  bool lan = false;
  bool system_proxy = false;  // ours is set
  std::optional<std::string> listen_addr;  // while the back end is up
  // The node the running routing group hands new connections to.
  std::optional<std::string> group_member;
  // Whether the latest egress check of the connected node passed; none
  // before one ran.
  std::optional<bool> egress_ok;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t active_connections = 0;
  friend bool operator==(const ConnectionFacts&, const ConnectionFacts&) = default;
};
// The engine as the status snapshot shows it (not part of the event).
struct EngineFacts {
  bool running = false;
  std::string status;                       // the status text ("Running (SOCKS5 ...)", "Failed: ...")
  std::optional<std::string> backend;       // "xray" or "koru" while it runs
  std::optional<std::string> last_error;    // while it is failed: why
};

// {"state", "connected", "mode", "node_id", "group", "tun_enabled",
//  "lan_enabled", "system_proxy_enabled", "listen_addr", "group_member",
//  "egress_ok", "traffic": {"upload_bytes", "download_bytes", "active_connections"}}.
nlohmann::json to_json(const ConnectionFacts& facts);

// How many entries the engine's connection listing has, read off the
// embedded core's table without building the listing (the Xray back end
// lists none).
std::uint64_t live_connection_count(const tarvo_engine::Engine& eng);

// The back end that serves the node (the embedded core preferred); none
// when neither does.
std::optional<tarvo_engine::BackendKind> backend_for_node(const tarvo_node::Node& node);
// "vless", "socks5", ...: the protocol as the back ends name it.
std::string_view protocol_text(tarvo_node::ProtocolKind kind) noexcept;

// A connect's listen address, or its refusal: the text the page shows and,
// for a failure of the connect itself, its failure code ("PORT_IN_USE",
// "CONNECTION_REFUSED", "CONFIG_INVALID", ...) as the kind.
using ConnText = koru_common::Result<std::string, Refusal>;
using ConnDone = koru_common::Result<void, std::string>;

// The node `key` names in the store: a row id, else a stored id or a name
// (the first node holding it), under its row id; the text for the page when
// none does.
koru_common::Result<tarvo_node::Node, std::string> find_in_store(const tarvo_profile::ProfileStore& store,
                                                                 std::string_view key);

// One node of the store's listing: its profile's name and the node under
// its row id.
struct ListedNode {
  std::string profile_name;
  tarvo_node::Node node;
};

class ConnectionController {
 public:
  struct Inputs {
    std::shared_ptr<tarvo_engine::Engine> engine;
    // The one road to the system proxy; none: no system proxy in this run.
    std::shared_ptr<tarvo_runtime::SystemProxyController> system_proxy;
    // Where the proxy guard reads the marker that says the system proxy is
    // ours (only reads; changes go through `system_proxy`); none: the guard
    // does nothing. It must outlive the controller.
    tarvo_runtime::RegistryBackend* registry = nullptr;
    // The proxy guard: a pass every 30 s, the first at once.
    std::chrono::milliseconds guard_interval{30'000};
    std::string mode = "rule";
    bool lan_enabled = false;
    std::optional<tarvo_engine::LanCredentials> lan_credentials;
    // The state event's pacing and the proxy guard's passes.
    std::shared_ptr<koru_common::time::TimeSource> time;
    // Where the state event goes (never called under a lock of the controller).
    std::function<void(std::string_view, const nlohmann::json&)> publish;
    // A notice for the page: kind ("warn"...), title, detail. Never under a
    // lock of the controller.
    std::function<void(std::string_view, std::string, std::string)> notice;

    // The data folder: the proxy mode is stored in its "traffic_config.json".
    std::filesystem::path data_dir;
    // The profile store under its lock (shared with the service and its
    // rooms): groups are built from the active subscription, reconnects
    // find their node there.
    ProfileStoreHandle profiles;
    // A copy of the application settings, read at each connect.
    std::function<AppSettings()> settings;
    // The user's rules as core rule lines, read at each connect.
    std::function<std::vector<std::string>()> user_rules;
    // The Xray executable (or its folder); none: not found.
    std::function<std::optional<std::filesystem::path>()> locate_xray;

    // Hooks, called without a lock of the controller held:
    // an egress check that crossed the node (the stability figures);
    std::function<void(const tarvo_stability::StabilityEvent&)> checked;
    // the node the next start connects (the settings' last node), set to
    // this id and saved to disk, synced; it gives the id it replaced. The
    // connect runs it on the blocking pool beside its engine start and
    // egress check (the save then costs it nothing) and waits for it before
    // it returns;
    std::function<std::optional<std::string>(const std::string&)> remember;
    // a connect that failed after `remember`: the node remembered before
    // (the second argument) put back, unless another write replaced this
    // node (the first) since; saved. Blocking, on the blocking pool;
    std::function<void(const std::string&, const std::optional<std::string>&)> forget;
    // a disconnect that ended.
    std::function<void()> disconnected;
  };
  explicit ConnectionController(Inputs inputs);
  ~ConnectionController();
  ConnectionController(const ConnectionController&) = delete;
  ConnectionController& operator=(const ConnectionController&) = delete;

  // ---- lifecycle (one at a time) ----
  // The node `key` names (resolve_node), made the selected node of its
  // subscription as a selection by hand makes it (the proxy toggle, the
  // tray, a routing group and the next start find it), then connected.
  asio::awaitable<ConnText> connect(std::string key);
  // The selected node of the active subscription, connected.
  asio::awaitable<ConnText> connect_active();
  asio::awaitable<ConnText> connect_node(tarvo_node::Node node, bool force);
  asio::awaitable<void> disconnect();
  // The connect flow through that node again, forced (the engine restarts).
  asio::awaitable<ConnDone> reconnect(std::string node_id);
  // The current node reconnected; nothing when none is connected.
  asio::awaitable<ConnDone> reconnect_current();
  // The connection through `node_id` running again, unless it still runs.
  asio::awaitable<ConnDone> restore_connection(std::optional<std::string> node_id);
  // Stores "rule", "global" or "direct" and applies it to a running connection.
  asio::awaitable<ConnDone> set_proxy_mode(std::string mode);
  ConnDone persist_proxy_strategy(std::string_view mode);

  // ---- reads ----
  // A node's id is its profile's row ("<profile id>/<stored id>",
  // tarvo_profile::node_row_id): the same server in two subscriptions is
  // two nodes. `key` is such an id, else a stored id or a name (the first
  // node holding it), as ids and remembered nodes of earlier versions are;
  // the node comes with its row id.
  asio::awaitable<koru_common::Result<tarvo_node::Node, std::string>> resolve_node(std::string key);
  // Every node of every profile in the order of the store, each under its
  // row id with the name of its profile; the store's error text when a
  // profile cannot be read.
  asio::awaitable<koru_common::Result<std::vector<ListedNode>, std::string>> list_nodes();
  // The engine's traffic totals and its count of live connections.
  asio::awaitable<TrafficSnapshot> traffic();
  // Whether the connection is up (its state is Connected): a back end that
  // ended by itself has moved it to Failed already.
  asio::awaitable<bool> running();
  // The engine's listen address while it runs.
  asio::awaitable<std::optional<asio::ip::tcp::endpoint>> listen_address();
  // `use` runs with the engine to itself (for reads of its counters, tables
  // and status); it must not wait.
  asio::awaitable<void> with_engine(std::function<void(tarvo_engine::Engine&)> use);
  // The core's data folder (where the geosite file lives): the engine's,
  // else the core's own default.
  asio::awaitable<std::filesystem::path> core_data_folder();
  // Copies of the engine's node records (the node table has a lock of its own).
  std::vector<tarvo_engine::intelligence::NodeRecord> node_records() const;
  // The engine's intelligence: its recommendations and memory sit behind
  // locks of their own.
  tarvo_engine::intelligence::IntelligenceService& intelligence() const;
  ConnectionState state() const;
  // "rule", "global" or "direct" as stored in "traffic_config.json" ("rule"
  // when it could not be read at start).
  std::string mode() const;
  std::optional<std::string> current_node() const;
  // The latest egress check of the current node; none while no node is
  // connected or before its check ran.
  std::optional<EgressCheck> egress_check() const;
  // The egress watch's outcome for `node_id` (none: it failed): kept when
  // that node is still the current one.
  void note_watch_check(std::string_view node_id, std::string target, std::optional<std::uint32_t> latency_ms,
                        bool through_node);
  std::string routing_group() const;
  void set_routing_group(std::string group);
  bool tun_enabled() const;
  void set_tun_enabled(bool on);
  bool lan_enabled() const;
  bool has_lan_credentials() const;
  std::optional<tarvo_engine::LanCredentials> lan_credentials() const;
  void set_lan(bool enabled, std::optional<tarvo_engine::LanCredentials> credentials);
  bool has_system_proxy() const;

  // ---- the system proxy ----
  // Puts the user's system proxy back without stopping the engine.
  ConnDone restore_system_proxy();

  // ---- the proxy guard ----
  // Every guard interval on the time source it was given, the first pass at
  // once: while the engine runs, puts the system proxy back when something
  // else changed ours. Runs until its io_context stops; `self` keeps the
  // controller alive (an aliasing pointer of its owner's).
  //   asio::co_spawn(ex, ConnectionController::run_proxy_guard(
  //                          std::shared_ptr<ConnectionController>(svc, &svc->rooms().connection)), asio::detached);
  static asio::awaitable<void> run_proxy_guard(std::shared_ptr<ConnectionController> self);
  // One pass: nothing while the engine is stopped, there is no system proxy
  // or no registry, or our marker is gone; a proxy that is no longer ours is
  // restored and the page told ("warn" when it was put back, "err" when it
  // could not be).
  asio::awaitable<void> proxy_guard_pass();

  // ---- the state event ----
  // The facts as they are now (the engine's counters included).
  asio::awaitable<ConnectionFacts> facts();
  // The facts and the engine's, read in one hold of the engine after it
  // checked whether its back end ended by itself (a dead one fails the
  // engine): what the status snapshot is made of.
  struct Report {
    ConnectionFacts facts;
    EngineFacts engine;
  };
  asio::awaitable<Report> report();
  // Asks for an event; several asks within kStateEventEvery make one.
  void note_change();
  // Publishes the event whenever the facts change (asked or seen in the
  // traffic totals every kStateEventEvery); runs until its io_context stops.
  // `self` keeps the controller alive (an aliasing pointer of its owner's).
  static asio::awaitable<void> run_state_events(std::shared_ptr<ConnectionController> self);
  // One step of it: publishes when the facts differ from the last published.
  // True when it published.
  asio::awaitable<bool> publish_if_changed();

 private:
  // Its locks, in the service's ranked order (locks.hpp).
  struct Locks;
  // The steps of an operation get the locks it holds (`held`), so that each
  // lock they take is checked against them.
  asio::awaitable<ConnText> connect_node_locked(tarvo_node::Node node, bool force, HeldLocks& held);
  // The connect from the engine start on: the compile and start, the listen
  // check, the egress check and the system proxy; `started` is when the
  // connect began (for its log).
  asio::awaitable<ConnText> start_node(const tarvo_node::Node& node, tarvo_engine::BackendKind backend,
                                       const std::string& mode, const AppSettings& settings,
                                       std::chrono::steady_clock::time_point started, HeldLocks& held);
  asio::awaitable<void> disconnect_inner(HeldLocks& held);
  asio::awaitable<void> stop_engine_logged(HeldLocks& held);
  asio::awaitable<void> egress_probe(const tarvo_node::Node& node, tarvo_engine::BackendKind backend,
                                     const std::string& address, std::string_view mode, std::string url,
                                     HeldLocks& held);
  // The remember and forget hooks on the blocking pool (none: nothing to
  // do); remember gives the id it replaced.
  asio::awaitable<std::optional<std::string>> remember_node(std::string node_id);
  asio::awaitable<void> forget_node(std::string node_id, std::optional<std::string> before);
  // Whether the engine itself runs: the connect flow's own look, under the
  // locks it holds.
  asio::awaitable<bool> engine_running(HeldLocks& held);
  // The guard's step while the engine runs and a system proxy is here:
  // `pass` looks at the proxy and may put it back, under the lock that
  // orders a check and the change after it; its answer (none when there was
  // nothing to do), else none.
  asio::awaitable<std::optional<bool>> guard_system_proxy(
      std::function<std::optional<bool>(tarvo_runtime::SystemProxyController&)> pass);
  // The engine's watch: its back end ended without a stop.
  void backend_ended(std::string_view failure);
  asio::awaitable<void> with_engine(HeldLocks& held, std::function<void(tarvo_engine::Engine&)> use);
  ConnDone apply_system_proxy(std::string_view address);
  void set_state(ConnectionState next);
  // The facts of the engine's counters and group, and the controller's own;
  // `up`: whether the engine runs.
  static void read_engine(const tarvo_engine::Engine& eng, bool up, ConnectionFacts& f);
  void read_own(ConnectionFacts& f, bool up) const;
  // `f` with the connection's state to itself (its short lock held).
  template <class F>
  auto locked(F&& f) const;


  std::shared_ptr<tarvo_engine::Engine> engine_;
  const std::filesystem::path data_dir_;
  const ProfileStoreHandle profiles_;
  const std::function<AppSettings()> settings_;
  const std::function<std::vector<std::string>()> user_rules_;
  const std::function<std::optional<std::filesystem::path>()> locate_xray_;
  const std::function<void(std::string_view, std::string, std::string)> notice_;
  const std::function<void(const tarvo_stability::StabilityEvent&)> checked_;
  const std::function<std::optional<std::string>(const std::string&)> remember_;
  const std::function<void(const std::string&, const std::optional<std::string>&)> forget_;
  const std::function<void()> disconnected_;
  // The operation lock (lifecycle operations in turn), then the engine lock
  // or the profile store's; the state's short lock last (reads and
  // assignments only, nothing else under it).
  const std::unique_ptr<Locks> locks_;
  std::shared_ptr<tarvo_runtime::SystemProxyController> system_proxy_;
  tarvo_runtime::RegistryBackend* const registry_;
  const std::chrono::milliseconds guard_interval_;
  ConnectionState state_ = ConnectionState::Idle;
  std::string mode_;
  std::optional<std::string> current_node_;
  std::optional<EgressCheck> egress_check_;
  std::string routing_group_ = "single";
  bool tun_enabled_ = false;
  bool lan_enabled_ = false;
  std::optional<tarvo_engine::LanCredentials> lan_credentials_;
  bool proxy_ours_ = false;

  // The state event: the time source, the sink, the last facts sent and the
  // running loop's wake-up (none while no loop runs; the loop's own, so that
  // it never outlives the loop's executor).
  std::shared_ptr<koru_common::time::TimeSource> time_;
  std::function<void(std::string_view, const nlohmann::json&)> publish_;
  std::optional<ConnectionFacts> published_;
  koru_common::sync::Notify* wake_ = nullptr;

  // The engine's end watch; last, so that it goes first.
  tarvo_engine::EngineState::EndWatchHandle end_watch_;
};

}  // namespace pendra_service
