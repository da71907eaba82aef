#include "pendra_service/connection_controller.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <koru_common/data_folder.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_tunnel/tunnel.hpp>
#include <tarvo_engine/adapter.hpp>
#include <tarvo_engine/error.hpp>
#include <tarvo_engine/intelligence.hpp>
#include <tarvo_runtime/traffic_config.hpp>

#include "pendra_service/background.hpp"
#include "pendra_service/log_target.hpp"
#include "pendra_service/node_probe.hpp"
#include "pendra_service/node_select.hpp"
#include "pendra_service/locks.hpp"
#include "pendra_service/profile_store.hpp"

namespace pendra_service {
namespace {

namespace log = koru_common::log;
using koru_common::fail;
using tarvo_engine::BackendKind;
using tarvo_engine::EngineError;
using tarvo_node::Node;

std::string_view backend_name(BackendKind kind) { return kind == BackendKind::Xray ? "Xray" : "Koru"; }

std::string listen_text(const tarvo_engine::Engine& eng) {
  return tarvo_engine::EngineEndpoint::make("SOCKS5", *eng.listen_addr).address;
}

constexpr std::string_view kCancelled = "操作已取消";
// The connect's check through the new listener, all of it.
constexpr std::chrono::seconds kEgressCheckLimit{10};

using tarvo_engine::FailureCode;

// A failure of the connect itself: its text, and its failure code as the kind.
std::unexpected<Refusal> refused(std::string text, FailureCode code) {
  return fail(Refusal(std::move(text), std::string(tarvo_engine::failure_code_text(code))));
}
// One whose code is read off its text (an engine or probe error).
std::unexpected<Refusal> refused(std::string text) {
  const FailureCode code = tarvo_engine::classify_failure(text);
  return refused(std::move(text), code);
}

}  // namespace

// The guard (the system proxy's lock) orders a check and the change that
// follows it; it is taken before the state's lock, never under it.
struct ConnectionController::Locks {
  koru_common::sync::AsyncLock op;
  koru_common::sync::AsyncLock engine;
  ShortLock state{LockRank::ConnectionState};
  ShortLock proxy{LockRank::SystemProxy};
  ShortLock event{LockRank::StateEvent};
  ShortLock wake{LockRank::StateWake};
};

template <class F>
auto ConnectionController::locked(F&& f) const {
  std::lock_guard g(locks_->state);
  return f();
}

std::string_view to_string(ConnectionState state) noexcept {
  return kConnectionStates[static_cast<std::size_t>(state)].name;
}

bool can_transition(ConnectionState from, ConnectionState to) noexcept {
  return kConnectionStates[static_cast<std::size_t>(from)].next[static_cast<std::size_t>(to)];
}

StateMove move_state(ConnectionState& state, ConnectionState next) noexcept {
  if (state == next) return StateMove::Same;
  if (!can_transition(state, next)) return StateMove::Refused;
  state = next;
  return StateMove::Moved;
}

std::string_view protocol_text(tarvo_node::ProtocolKind kind) noexcept {
  using P = tarvo_node::ProtocolKind;
  switch (kind) {
    case P::Vless: return "vless";
    case P::Vmess: return "vmess";
    case P::Trojan: return "trojan";
    case P::Shadowsocks: return "shadowsocks";
    case P::Hysteria2: return "hysteria2";
    case P::Socks5: return "socks5";
    case P::Http: return "http";
    case P::AnyTls: return "anytls";
    case P::Snell: return "snell";
    case P::Direct: return "direct";
    case P::Unknown: break;
  }
  return "unknown";
}

std::optional<BackendKind> backend_for_node(const Node& node) {
  return tarvo_engine::intelligence::backend_for_node(BackendKind::Embedded, node);
}

nlohmann::json to_json(const ConnectionFacts& f) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"state", std::string(to_string(f.state))},
          {"connected", f.state == ConnectionState::Connected},
          {"mode", f.mode},
          {"node_id", text(f.node_id)},
          {"group", f.group},
          {"tun_enabled", f.tun},
          {"lan_enabled", f.lan},
          {"system_proxy_enabled", f.system_proxy},
          {"listen_addr", text(f.listen_addr)},
          {"group_member", text(f.group_member)},
          {"egress_ok", f.egress_ok ? nlohmann::json(*f.egress_ok) : nlohmann::json(nullptr)},
          {"traffic",
           {{"upload_bytes", f.upload_bytes},
            {"download_bytes", f.download_bytes},
            {"active_connections", f.active_connections}}}};
}

std::uint64_t live_connection_count(const tarvo_engine::Engine& eng) {
  if (!eng.tunnel || eng.xray) return 0;
  return eng.tunnel->conn_table()->size();
}

koru_common::Result<Node, std::string> find_in_store(const tarvo_profile::ProfileStore& store, std::string_view key) {
  auto found = store.find_node(key);
  if (!found) return fail(fmt::format("node {} not found in any profile", key));
  return std::move(found->node);
}

ConnectionController::ConnectionController(Inputs in)
    : engine_(std::move(in.engine)),
      data_dir_(std::move(in.data_dir)),
      profiles_(std::move(in.profiles)),
      settings_(std::move(in.settings)),
      user_rules_(std::move(in.user_rules)),
      locate_xray_(std::move(in.locate_xray)),
      notice_(std::move(in.notice)),
      checked_(std::move(in.checked)),
      remember_(std::move(in.remember)),
      forget_(std::move(in.forget)),
      disconnected_(std::move(in.disconnected)),
      locks_(std::make_unique<Locks>()),
      system_proxy_(std::move(in.system_proxy)),
      registry_(in.registry),
      guard_interval_(in.guard_interval),
      mode_(std::move(in.mode)),
      lan_enabled_(in.lan_enabled),
      lan_credentials_(std::move(in.lan_credentials)),
      time_(in.time ? std::move(in.time) : koru_common::time::steady_time_source()),
      publish_(std::move(in.publish)) {
  if (engine_) end_watch_ = engine_->watch_backend_end([this](std::string_view failure) { backend_ended(failure); });
}

ConnectionController::~ConnectionController() = default;

// ---- reads ----

ConnectionState ConnectionController::state() const {
  return locked([&] { return state_; });
}
std::string ConnectionController::mode() const {
  return locked([&] { return mode_; });
}
std::optional<std::string> ConnectionController::current_node() const {
  return locked([&] { return current_node_; });
}
std::optional<EgressCheck> ConnectionController::egress_check() const {
  return locked([&]() -> std::optional<EgressCheck> {
    if (!egress_check_ || egress_check_->node_id != current_node_) return std::nullopt;
    return egress_check_;
  });
}
void ConnectionController::note_watch_check(std::string_view node_id, std::string target,
                                            std::optional<std::uint32_t> latency_ms, bool through_node) {
  const bool changed = locked([&] {
    if (current_node_ != node_id) return false;
    EgressCheck next{std::string(node_id), latency_ms.has_value(), std::move(target), latency_ms, through_node,
                     "watch"};
    const bool turned = !egress_check_ || egress_check_->passed != next.passed;
    egress_check_ = std::move(next);
    return turned;
  });
  if (changed) note_change();
}
std::string ConnectionController::routing_group() const {
  return locked([&] { return routing_group_; });
}
void ConnectionController::set_routing_group(std::string group) {
  locked([&] { routing_group_ = std::move(group); });
  note_change();
}
bool ConnectionController::tun_enabled() const {
  return locked([&] { return tun_enabled_; });
}
void ConnectionController::set_tun_enabled(bool on) {
  locked([&] { tun_enabled_ = on; });
  note_change();
}
bool ConnectionController::lan_enabled() const {
  return locked([&] { return lan_enabled_; });
}
bool ConnectionController::has_lan_credentials() const {
  return locked([&] { return lan_credentials_.has_value(); });
}
std::optional<tarvo_engine::LanCredentials> ConnectionController::lan_credentials() const {
  return locked([&] { return lan_credentials_; });
}
void ConnectionController::set_lan(bool enabled, std::optional<tarvo_engine::LanCredentials> credentials) {
  locked([&] {
    lan_enabled_ = enabled;
    if (credentials) lan_credentials_ = std::move(credentials);
  });
  note_change();
}
bool ConnectionController::has_system_proxy() const {
  return locked([&] { return system_proxy_ != nullptr; });
}

void ConnectionController::set_state(ConnectionState next) {
  ConnectionState from = ConnectionState::Idle;
  const StateMove move = locked([&] {
    from = state_;
    return move_state(state_, next);
  });
  if (move == StateMove::Refused)
    log::warn(kServiceTarget, "CONNECTION: state change refused", {{"from", to_string(from)}, {"to", to_string(next)}});
  if (move == StateMove::Moved) note_change();
}

void ConnectionController::backend_ended(std::string_view failure) {
  // Only a connection that was (being) made up fails with its back end; a
  // stop under way ends in Idle as it was going to.
  ConnectionState from = ConnectionState::Idle;
  const bool moved = locked([&] {
    from = state_;
    if (from != ConnectionState::Connected && from != ConnectionState::Connecting) return false;
    return move_state(state_, ConnectionState::Failed) == StateMove::Moved;
  });
  if (!moved) return;
  log::warn(kServiceTarget, "CONNECTION: back end ended by itself",
            {{"from", to_string(from)},
             {"node_id", current_node().value_or("")},
             {"error", tarvo_engine::adapter::redact_secrets(failure)}});
  note_change();
}

asio::awaitable<bool> ConnectionController::running() {
  co_return state() == ConnectionState::Connected;
}

asio::awaitable<bool> ConnectionController::engine_running(HeldLocks& held) {
  bool up = false;
  auto using_engine = with_engine(held, [&](tarvo_engine::Engine& eng) { up = eng.is_running(); });
  co_await std::move(using_engine);
  co_return up;
}

asio::awaitable<std::optional<asio::ip::tcp::endpoint>> ConnectionController::listen_address() {
  std::optional<asio::ip::tcp::endpoint> at;
  auto using_engine = with_engine([&](tarvo_engine::Engine& eng) {
    if (eng.is_running()) at = eng.listen_addr;
  });
  co_await std::move(using_engine);
  co_return at;
}

asio::awaitable<void> ConnectionController::with_engine(std::function<void(tarvo_engine::Engine&)> use) {
  HeldLocks held;
  auto using_engine = with_engine(held, use);
  co_await std::move(using_engine);
}

asio::awaitable<std::filesystem::path> ConnectionController::core_data_folder() {
  // An engine started without a folder of its own reads (and downloads) its
  // geodata in the core's folder, never in the application's.
  std::filesystem::path folder = koru_common::data_folder::config_dir();
  auto reading = with_engine([&](tarvo_engine::Engine& eng) {
    if (eng.data_folder) folder = *eng.data_folder;
  });
  co_await std::move(reading);
  co_return folder;
}

asio::awaitable<void> ConnectionController::with_engine(HeldLocks& held,
                                                        std::function<void(tarvo_engine::Engine&)> use) {
  auto taking = try_hold(locks_->engine, held, LockRank::Engine);
  const auto engine = co_await std::move(taking);
  if (!engine) co_return;
  use(*engine_);
}

std::vector<tarvo_engine::intelligence::NodeRecord> ConnectionController::node_records() const {
  return engine_->node_table->snapshot();
}

tarvo_engine::intelligence::IntelligenceService& ConnectionController::intelligence() const {
  return *engine_->intelligence;
}

// ---- the system proxy ----

ConnDone ConnectionController::apply_system_proxy(std::string_view address) {
  const bool tun = tun_enabled();
  ConnDone done;
  {
    std::lock_guard g(locks_->proxy);
    const auto proxy = locked([&] { return system_proxy_; });
    if (!proxy) return {};
    auto set = tun ? proxy->restore() : proxy->enable(std::string(address));
    if (!set) {
      // An enable that failed half way may have pointed the proxy at us
      // already; the user's own settings go back with the engine.
      if (!tun) {
        if (auto back = proxy->restore(); !back)
          log::warn(kServiceTarget, "failed to restore system proxy",
                    {{"error", tarvo_engine::adapter::redact_secrets(back.error().message)}});
      }
      log::warn(kServiceTarget, "failed to enable system proxy",
                {{"error", tarvo_engine::adapter::redact_secrets(set.error().message)}});
      done = fail(std::move(set.error().message));
    } else {
      log::info(kServiceTarget, "system proxy enabled", {{"address", address}});
    }
    locked([&] { proxy_ours_ = done && !tun; });
  }
  note_change();
  return done;
}

ConnDone ConnectionController::restore_system_proxy() {
  ConnDone done;
  {
    std::lock_guard g(locks_->proxy);
    const auto proxy = locked([&] { return system_proxy_; });
    if (!proxy) return {};
    auto restored = proxy->restore();
    if (!restored) {
      done = fail(tarvo_engine::adapter::redact_secrets(restored.error().message));
    } else {
      locked([&] { proxy_ours_ = false; });
    }
  }
  note_change();
  return done;
}

asio::awaitable<std::optional<bool>> ConnectionController::guard_system_proxy(
    std::function<std::optional<bool>(tarvo_runtime::SystemProxyController&)> pass) {
  auto asking = running();
  if (!co_await std::move(asking)) co_return std::nullopt;
  std::optional<bool> outcome;
  {
    std::lock_guard g(locks_->proxy);
    const auto proxy = locked([&] { return system_proxy_; });
    if (!proxy) co_return std::nullopt;
    outcome = pass(*proxy);
  }
  if (outcome) note_change();
  co_return outcome;
}

// ---- mode ----

ConnDone ConnectionController::persist_proxy_strategy(std::string_view mode) {
  auto strategy = tarvo_runtime::parse_proxy_strategy(mode);
  if (!strategy) return fail(fmt::format("unsupported proxy strategy: {}", mode));
  tarvo_runtime::TrafficConfig config;
  config.schema_version = 0;
  config.traffic_mode = tarvo_runtime::TrafficMode::SystemProxy;
  config.proxy_strategy = *strategy;
  if (auto saved = config.save_to(data_dir_ / tarvo_runtime::kTrafficConfigFile); !saved)
    return fail(saved.error().message);
  locked([&] { mode_ = std::string(mode); });
  note_change();
  return {};
}

asio::awaitable<ConnDone> ConnectionController::set_proxy_mode(std::string mode) {
  if (mode != "rule" && mode != "global" && mode != "direct") {
    log::error(kServiceTarget, "MODE: unsupported", {{"mode", mode}});
    co_return fail(fmt::format("unsupported proxy strategy: {}", mode));
  }
  log::info(kServiceTarget, "MODE: switching", {{"old", this->mode()}, {"new", mode}});
  if (auto persisted = persist_proxy_strategy(mode); !persisted) co_return persisted;
  auto reconnecting = reconnect_current();
  auto reconnected = co_await std::move(reconnecting);
  if (!reconnected) co_return reconnected;
  log::info(kServiceTarget, "proxy strategy persisted and applied", {{"mode", mode}});
  co_return ConnDone{};
}

// ---- connect ----

asio::awaitable<ConnText> ConnectionController::connect(std::string key) {
  log::info(kServiceTarget, "CONNECT: user requested connection", {{"node_id", key}});
  auto resolving = resolve_node(key);
  auto node = co_await std::move(resolving);
  if (!node) co_return fail(std::move(node.error()));
  log::info(kServiceTarget, "CONNECT: resolved node",
            {{"node_id", node->id},
             {"node_name", node->name},
             {"protocol", protocol_text(node->protocol)},
             {"server", node->server},
             {"port", node->port}});
  auto selecting = profiles_->with([&](tarvo_profile::ProfileStore& store) { return select_in_store(store, node->id); });
  if (auto selected = co_await std::move(selecting); !selected)
    log::warn(kServiceTarget, "NODE: selection not recorded", {{"node_id", node->id}, {"error", selected.error()}});
  auto connecting = connect_node(std::move(*node), false);
  auto result = co_await std::move(connecting);
  co_return result;
}

asio::awaitable<ConnText> ConnectionController::connect_active() {
  auto choosing = profiles_->with([](const tarvo_profile::ProfileStore& store) -> koru_common::Result<Node, std::string> {
    const auto& active = store.active_profile_id();
    if (!active) return fail(std::string("no active profile"));
    const auto node_id = store.active_node(*active);
    if (!node_id) return fail(std::string("no active node selected"));
    auto found = store.find_node(tarvo_profile::node_row_id(*active, *node_id));
    if (!found) return fail(fmt::format("active node {} missing", *node_id));
    return std::move(found->node);
  });
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return fail(std::move(chosen.error()));
  auto connecting = connect_node(std::move(*chosen), false);
  auto result = co_await std::move(connecting);
  co_return result;
}

asio::awaitable<ConnText> ConnectionController::connect_node(Node node, bool force) {
  HeldLocks held;
  auto taking = try_hold(locks_->op, held, LockRank::Op);
  const auto op = co_await std::move(taking);
  if (!op) co_return fail(std::string(kCancelled));
  auto connecting = connect_node_locked(std::move(node), force, held);
  auto result = co_await std::move(connecting);
  if (!result) {
    auto asking = engine_running(held);
    const bool up = co_await std::move(asking);
    set_state(up ? ConnectionState::Connected : ConnectionState::Failed);
  }
  co_return result;
}

asio::awaitable<ConnText> ConnectionController::connect_node_locked(Node node, bool force, HeldLocks& held) {
  const auto started = std::chrono::steady_clock::now();

  auto asking = engine_running(held);
  const bool was_running = co_await std::move(asking);
  const auto current = current_node();
  if (was_running) {
    if (!force && current == node.id) {
      std::string addr;
      auto reading = with_engine(held, [&](tarvo_engine::Engine& e) {
        if (e.listen_addr) addr = listen_text(e);
      });
      co_await std::move(reading);
      log::info(kServiceTarget, "connect: already connected (no-op)", {{"node_id", node.id}});
      co_return addr;
    }
    log::info(kServiceTarget, "CONNECT: restarting runtime",
              {{"old_node", current.value_or("")}, {"new_node", node.id}, {"force", force}});
    auto stopping = disconnect_inner(held);
    co_await std::move(stopping);
  }
  set_state(ConnectionState::Connecting);

  const std::string mode = this->mode();
  const auto backend = backend_for_node(node);
  if (!backend) {
    const std::string_view protocol = protocol_text(node.protocol);
    log::error(kServiceTarget, "CONNECT: no backend for protocol", {{"protocol", protocol}});
    co_return refused(fmt::format("当前内核不支持协议 {}", protocol), FailureCode::ConfigInvalid);
  }
  log::info(kServiceTarget, "CONNECT: backend selected", {{"backend", backend_name(*backend)}, {"node_id", node.id}});
  const AppSettings settings = settings_ ? settings_() : AppSettings{};

  // The node is remembered (a synced save of the settings, on the blocking
  // pool) while the engine starts and the egress check waits on the
  // network; a connect that fails puts the node remembered before back.
  using namespace asio::experimental::awaitable_operators;
  auto both = start_node(node, *backend, mode, settings, started, held) && remember_node(node.id);
  auto [result, before] = co_await std::move(both);
  if (!result) {
    auto forgetting = forget_node(node.id, std::move(before));
    co_await std::move(forgetting);
  }
  co_return std::move(result);
}

asio::awaitable<ConnText> ConnectionController::start_node(const Node& node, BackendKind backend,
                                                           const std::string& mode, const AppSettings& settings,
                                                           std::chrono::steady_clock::time_point started,
                                                           HeldLocks& held) {
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  auto& eng = *engine_;
  tarvo_engine::EngineResult started_engine = fail(EngineError{});
  if (backend == BackendKind::Xray) {
    log::info(kServiceTarget, "CONNECT: starting Xray sidecar path", {{"node_id", node.id}});
    auto xray = locate_xray_ ? locate_xray_() : std::nullopt;
    if (!xray) co_return refused("Xray 内核缺失：未找到 xray.exe", FailureCode::XrayFailed);
    std::shared_ptr<tarvo_engine::CertPinCache> pins;
    {
      auto reading = with_engine(held, [&](tarvo_engine::Engine& e) { pins = e.pin_cache; });
      co_await std::move(reading);
    }
    auto probing = tarvo_engine::tls_handshake_probe(pins, node);
    auto probe = co_await std::move(probing);
    if (!probe) co_return refused(std::move(probe.error()));
    auto taking = try_hold(locks_->engine, held, LockRank::Engine);
    const auto e = co_await std::move(taking);
    if (!e) co_return fail(std::string(kCancelled));
    auto start = tarvo_engine::start_xray_engine(eng, *xray, *probe, node, mode, settings.mixed_port,
                                                 tarvo_engine::StartReason::InitialStart);
    started_engine = co_await std::move(start);
  } else {
    const std::string group = routing_group();
    log::info(kServiceTarget, "CONNECT: starting koru path", {{"node_id", node.id}, {"group", group}});
    // One plan, whatever the group: the mode, ports, LAN sharing, DNS, log
    // level, TUN and the user's rules apply to a group as to a single node.
    tarvo_engine::ConnectPlan plan;
    plan.group = group;
    plan.mode = mode;
    plan.selected_id = node.id;
    plan.test_url = settings.test_url;
    const bool lan_on = lan_enabled();
    plan.lan = lan_credentials();
    // Sharing with the network needs the user name and password its
    // clients give; without them the listener is not opened to anyone.
    if (lan_on && (!plan.lan || plan.lan->username.empty() || plan.lan->password.empty())) {
      log::error(kServiceTarget, "CONNECT: LAN sharing without credentials", {{"node_id", node.id}});
      co_return refused("allow-lan 需要配套的入站用户名/口令", FailureCode::ConfigInvalid);
    }
    tarvo_engine::ConnectOptions& o = plan.options;
    o.log_level = settings.log_level;
    const bool blank = std::all_of(settings.dns_nameserver.begin(), settings.dns_nameserver.end(),
                                   [](unsigned char c) { return std::isspace(c) != 0; });
    if (!blank) o.dns_nameserver = settings.dns_nameserver;
    o.http_port = settings.http_port.value_or(0);
    o.socks_port = settings.socks_port.value_or(0);
    o.mixed_port = settings.mixed_port;
    o.api_port = settings.api_port;
    o.allow_lan = lan_on;
    o.ipv6 = settings.ipv6;
    o.tun = tun_enabled();
    if (user_rules_) o.user_rules = user_rules_();
    if (group == "single") {
      plan.nodes = {node};
    } else {
      // A group is built from the active subscription's nodes around the
      // selected one; without that selection it has nothing to start from.
      bool has_active = false;
      auto reading = profiles_->with(held, [&](const tarvo_profile::ProfileStore& store) {
        if (const auto& active = store.active_profile_id()) {
          has_active = true;
          if (auto listed = store.node_rows(*active)) plan.nodes = std::move(*listed);
          // The members go under their row ids; a node given by its stored
          // id is the active subscription's of that id.
          if (!std::any_of(plan.nodes.begin(), plan.nodes.end(), [&](const Node& n) { return n.id == node.id; }))
            plan.selected_id = tarvo_profile::node_row_id(*active, node.id);
        }
      });
      co_await std::move(reading);
      const bool holds = std::any_of(plan.nodes.begin(), plan.nodes.end(),
                                     [&](const Node& n) { return n.id == plan.selected_id; });
      if (!holds) {
        const std::string why =
            has_active ? fmt::format("路由组 {} 无法启动：节点 {} 不在当前激活的订阅中，请先在节点页连接该订阅中的节点",
                                     group, node.name)
                       : fmt::format("路由组 {} 无法启动：没有激活的订阅，请先在节点页连接一个节点", group);
        log::error(kServiceTarget, "GROUP: cannot start without the selected node",
                   {{"group", group}, {"node_id", node.id}, {"active_profile", has_active}});
        co_return refused(why, FailureCode::ConfigInvalid);
      }
    }
    tarvo_engine::CompileResult yaml = tarvo_engine::compile_plan(plan);
    if (!yaml) {
      const EngineError invalid{EngineError::Kind::InvalidConfig, tarvo_engine::adapter::redact_secrets(yaml.error())};
      log::error(kServiceTarget, "CONNECT: configuration refused",
                 {{"node_id", node.id}, {"group", group}, {"error", invalid.message()}});
      // A single node's refusal is the hint; a group's names which member
      // or setting stops it, as its log does.
      if (group == "single")
        co_return refused(std::string(tarvo_engine::engine_error_hint(invalid)), FailureCode::ConfigInvalid);
      co_return refused(fmt::format("路由组 {} 无法启动：{}", group, invalid.detail), FailureCode::ConfigInvalid);
    }
    std::string text = std::move(*yaml);
    auto taking = try_hold(locks_->engine, held, LockRank::Engine);
    const auto e = co_await std::move(taking);
    if (!e) co_return fail(std::string(kCancelled));
    auto start = tarvo_engine::start_embedded_engine(eng, text, tarvo_engine::StartReason::InitialStart);
    started_engine = co_await std::move(start);
  }

  if (!started_engine) {
    std::string error = tarvo_engine::adapter::redact_secrets(started_engine.error().message());
    log::error(kServiceTarget, "CONNECT: engine start FAILED",
               {{"node_id", node.id}, {"backend", backend_name(backend)}, {"error", error}});
    co_return refused(std::move(error));
  }
  const std::string addr = started_engine->address;
  log::info(kServiceTarget, "CONNECT: engine started", {{"node_id", node.id}, {"addr", addr}, {"elapsed_ms", elapsed_ms()}});

  if (has_system_proxy()) {
    std::optional<std::string> listen;
    {
      auto reading = with_engine(held, [&](tarvo_engine::Engine& e) {
        if (e.listen_addr) listen = listen_text(e);
      });
      co_await std::move(reading);
    }
    if (!listen) {
      auto stopping = stop_engine_logged(held);
      co_await std::move(stopping);
      co_return refused("引擎已启动但未监听端口，已回滚", FailureCode::CoreNotReady);
    }
    auto probing = egress_probe(node, backend, *listen, mode, settings.test_url, held);
    co_await std::move(probing);
  }

  if (auto set = apply_system_proxy(addr); !set) {
    auto stopping = stop_engine_logged(held);
    co_await std::move(stopping);
    const EngineError failed{EngineError::Kind::SystemProxyEnableFailed, set.error()};
    co_return refused(std::string(tarvo_engine::engine_error_hint(failed)), FailureCode::Unknown);
  }

  locked([&] { current_node_ = node.id; });
  set_state(ConnectionState::Connected);
  note_change();
  log::info(kServiceTarget, "CONNECT: SUCCESS",
            {{"node_id", node.id}, {"node_name", node.name}, {"addr", addr}, {"elapsed_ms", elapsed_ms()}});
  co_return addr;
}

asio::awaitable<std::optional<std::string>> ConnectionController::remember_node(std::string node_id) {
  if (!remember_) co_return std::nullopt;
  auto saving = koru_common::runtime::run_blocking(
      [hook = remember_, id = std::move(node_id)]() noexcept -> std::optional<std::string> {
        try {
          return hook(id);
        } catch (const std::exception& e) {
          log::warn(kServiceTarget, "CONNECT: node not remembered", {{"node_id", id}, {"error", e.what()}});
          return std::nullopt;
        }
      });
  co_return co_await std::move(saving);
}

asio::awaitable<void> ConnectionController::forget_node(std::string node_id, std::optional<std::string> before) {
  if (!forget_) co_return;
  auto saving = koru_common::runtime::run_blocking(
      [hook = forget_, id = std::move(node_id), before = std::move(before)]() noexcept {
        try {
          hook(id, before);
        } catch (const std::exception& e) {
          log::warn(kServiceTarget, "CONNECT: remembered node not put back", {{"node_id", id}, {"error", e.what()}});
        }
      });
  co_await std::move(saving);
}

asio::awaitable<void> ConnectionController::egress_probe(const Node& node, BackendKind backend,
                                                         const std::string& address, std::string_view mode,
                                                         std::string url, HeldLocks& held) {
  std::optional<std::uint32_t> passed_in;
  const auto colon = address.rfind(':');
  std::uint16_t port = 0;
  const bool port_ok = colon != std::string::npos &&
                       std::from_chars(address.data() + colon + 1, address.data() + address.size(), port).ec ==
                           std::errc{};
  if (port_ok) {
    // The listener as an HTTP proxy: a status from 200 to 299 passes.
    auto probing = probe_node(ProbeOptions::http_egress(address.substr(0, colon), port, url, kEgressCheckLimit), time_);
    passed_in = co_await std::move(probing);
  }
  const bool passed = passed_in.has_value();
  const std::uint32_t latency_ms = passed_in.value_or(0);
  // In direct mode the probe goes straight out: it says something of this
  // machine's network, nothing of the node.
  const bool direct = mode == "direct";
  locked([&] { egress_check_ = EgressCheck{node.id, passed, url, passed_in, !direct, "connect"}; });
  // The check counts in the stability figures as the watch's probes do;
  // in direct mode it did not cross the node.
  if (!direct && checked_)
    checked_(passed ? tarvo_stability::StabilityEvent::success(latency_ms) : tarvo_stability::StabilityEvent::failure(0));
  if (passed) {
    log::info(kServiceTarget, "egress probe passed — node forwards real traffic",
              {{"node_id", node.id}, {"latency_ms", latency_ms}, {"url", url}});
    // The node's record counts the pass, so one failure earlier does not
    // keep its success rate at 0; the intelligence sees its latency.
    if (!direct) {
      auto recording = with_engine(held, [&](tarvo_engine::Engine& e) {
        e.node_table->record_result(node.id, backend, true, true, latency_ms);
        e.intelligence->ingest_latency(node.id, latency_ms);
      });
      co_await std::move(recording);
    }
    co_return;
  }
  log::warn(kServiceTarget, "egress probe failed — proceeding (probe endpoint may be blocked by node/region)",
            {{"node_id", node.id}, {"url", url}});
  if (direct) {
    if (notice_)
      notice_("warn", "已连接但无法访问外网",
                        fmt::format("直连模式下探测 {} 失败：流量不经过节点，是本机网络暂时无法访问外网，请检查网络连接", url));
    co_return;
  }
  if (notice_)
    notice_("warn", "节点已连接但出站不通",
                      fmt::format("{} 暂时无法访问外网（探测 {} 失败）。可能是该节点故障或机场线路问题，可尝试切换其他节点",
                                  node.name, url));
  // The node's failure, in the node table, as an event and as a probe
  // outcome of its back end.
  namespace intel = tarvo_engine::intelligence;
  const std::int64_t now_ms = intel::unix_ms(std::chrono::system_clock::now());
  auto recording = with_engine(held, [&](tarvo_engine::Engine& e) {
    e.node_table->record_result(node.id, backend, false, false, 0);
    e.intelligence->ingest_event(node.id, backend, false, std::nullopt);
    e.probe_store->record_outcome(
        intel::connection_failure(node.id, std::string(intel::transport_name(backend)), now_ms, std::nullopt,
                                  std::nullopt, std::nullopt, "connection_failed"));
  });
  co_await std::move(recording);
}

// ---- disconnect, reconnect ----

asio::awaitable<void> ConnectionController::stop_engine_logged(HeldLocks& held) {
  auto taking = try_hold(locks_->engine, held, LockRank::Engine);
  const auto e = co_await std::move(taking);
  if (!e) co_return;
  auto stop = tarvo_engine::stop_engine(*engine_);
  auto stopped = co_await std::move(stop);
  if (!stopped)
    log::warn(kServiceTarget, "core stop reported an error",
              {{"error", tarvo_engine::adapter::redact_secrets(stopped.error().message())}});
}

asio::awaitable<void> ConnectionController::disconnect() {
  HeldLocks held;
  auto taking = try_hold(locks_->op, held, LockRank::Op);
  const auto op = co_await std::move(taking);
  if (!op) co_return;
  auto stopping = disconnect_inner(held);
  co_await std::move(stopping);
  if (disconnected_) disconnected_();
}

asio::awaitable<void> ConnectionController::disconnect_inner(HeldLocks& held) {
  log::info(kServiceTarget, "DISCONNECT: begin", {{"node_id", current_node().value_or("")}});
  set_state(ConnectionState::Disconnecting);
  auto stopping = stop_engine_logged(held);
  co_await std::move(stopping);
  if (has_system_proxy()) {
    if (auto restored = restore_system_proxy(); restored)
      log::info(kServiceTarget, "system proxy restored");
    else
      log::warn(kServiceTarget, "failed to restore system proxy", {{"error", restored.error()}});
  }
  locked([&] {
    current_node_.reset();
    egress_check_.reset();
  });
  set_state(ConnectionState::Idle);
  log::info(kServiceTarget, "DISCONNECT: complete");
}

asio::awaitable<ConnDone> ConnectionController::reconnect_current() {
  const auto id = current_node();
  if (!id) co_return ConnDone{};
  auto reconnecting = reconnect(*id);
  auto done = co_await std::move(reconnecting);
  co_return done;
}

asio::awaitable<ConnDone> ConnectionController::reconnect(std::string node_id) {
  auto resolving = resolve_node(std::move(node_id));
  auto node = co_await std::move(resolving);
  if (!node) co_return fail(std::move(node.error()));
  auto connecting = connect_node(std::move(*node), true);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return fail(std::move(connected.error().text));
  co_return ConnDone{};
}

asio::awaitable<koru_common::Result<Node, std::string>> ConnectionController::resolve_node(std::string key) {
  auto finding = profiles_->with([&](const tarvo_profile::ProfileStore& store) { return find_in_store(store, key); });
  auto found = co_await std::move(finding);
  co_return found;
}

asio::awaitable<koru_common::Result<std::vector<ListedNode>, std::string>> ConnectionController::list_nodes() {
  auto listing = profiles_->with(
      [](const tarvo_profile::ProfileStore& store) -> koru_common::Result<std::vector<ListedNode>, std::string> {
        std::vector<ListedNode> out;
        for (const tarvo_profile::Profile& profile : store.list()) {
          auto nodes = store.node_rows(profile.id);
          if (!nodes) return fail(nodes.error().message());
          for (auto& n : *nodes) out.push_back({profile.name, std::move(n)});
        }
        return out;
      });
  auto listed = co_await std::move(listing);
  co_return listed;
}

asio::awaitable<TrafficSnapshot> ConnectionController::traffic() {
  TrafficSnapshot t;
  auto reading = with_engine([&](tarvo_engine::Engine& eng) {
    const auto [up, down] = eng.traffic_totals();
    t = TrafficSnapshot{up, down, live_connection_count(eng)};
  });
  co_await std::move(reading);
  co_return t;
}

asio::awaitable<ConnDone> ConnectionController::restore_connection(std::optional<std::string> node_id) {
  if (!node_id) co_return ConnDone{};
  auto asking = running();
  // Nothing was stopped: the failure came before the restart.
  if (co_await std::move(asking) && current_node() == node_id) co_return ConnDone{};
  auto reconnecting = reconnect(*node_id);
  auto done = co_await std::move(reconnecting);
  co_return done;
}

// ---- the state event ----

void ConnectionController::read_engine(const tarvo_engine::Engine& eng, bool up, ConnectionFacts& f) {
  if (up && eng.listen_addr) f.listen_addr = listen_text(eng);
  const auto [sent, received] = eng.traffic_totals();
  f.upload_bytes = sent;
  f.download_bytes = received;
  f.active_connections = live_connection_count(eng);
  if (up && !eng.xray) f.group_member = eng.group_member(tarvo_engine::compiler::kProxyGroupName);
}

void ConnectionController::read_own(ConnectionFacts& f, bool up) const {
  locked([&] {
    f.state = state_;
    f.mode = mode_;
    f.node_id = current_node_;
    f.group = routing_group_;
    f.tun = tun_enabled_;
    f.lan = lan_enabled_;
    f.system_proxy = proxy_ours_;
    if (egress_check_ && egress_check_->node_id == current_node_) f.egress_ok = egress_check_->passed;
  });
  // A back end that ended by itself leaves no connection behind.
  if (f.state == ConnectionState::Connected && !up) f.state = ConnectionState::Failed;
}

asio::awaitable<ConnectionFacts> ConnectionController::facts() {
  ConnectionFacts f;
  bool up = false;
  auto reading = with_engine([&](tarvo_engine::Engine& eng) {
    up = eng.is_running();
    read_engine(eng, up, f);
  });
  co_await std::move(reading);
  read_own(f, up);
  co_return f;
}

asio::awaitable<ConnectionController::Report> ConnectionController::report() {
  Report r;
  auto reading = with_engine([&](tarvo_engine::Engine& eng) {
    // The report notices a back end that ended by itself and fails the
    // engine (the engine's own watch may have done so already), so it comes
    // before every read of the status. The error it keeps outlives a later
    // start: it is this report's only while the engine is failed.
    auto status = eng.status_report();
    EngineFacts& e = r.engine;
    e.running = eng.is_running();
    e.status = eng.state->status().display();
    if (eng.state->status().kind == tarvo_engine::EngineStatus::Kind::Failed) e.last_error = std::move(status.last_error);
    if (e.running) e.backend = eng.xray ? "xray" : "koru";
    read_engine(eng, e.running, r.facts);
  });
  co_await std::move(reading);
  read_own(r.facts, r.engine.running);
  co_return r;
}

void ConnectionController::note_change() {
  std::lock_guard g(locks_->wake);
  if (wake_) wake_->notify();
}

asio::awaitable<bool> ConnectionController::publish_if_changed() {
  auto reading = facts();
  const ConnectionFacts now = co_await std::move(reading);
  {
    std::lock_guard g(locks_->event);
    if (published_ == now) co_return false;
    published_ = now;
  }
  if (publish_) publish_(kStateEventName, to_json(now));
  co_return true;
}

asio::awaitable<void> ConnectionController::run_state_events(std::shared_ptr<ConnectionController> self) {
  ConnectionController& c = *self;
  koru_common::time::TimeSource& time = *c.time_;
  koru_common::sync::Notify wake;
  // Gone before `wake` is, whether the loop ends or its executor drops it.
  struct Registration {
    ConnectionController& c;
    ~Registration() {
      std::lock_guard g(c.locks_->wake);
      c.wake_ = nullptr;
    }
  } registration{c};
  {
    std::lock_guard g(c.locks_->wake);
    c.wake_ = &wake;
  }
  for (;;) {
    auto publishing = c.publish_if_changed();
    co_await std::move(publishing);
    // At most one event per period: asks within it wait for its end.
    const auto paced = koru_common::time::deadline_after(time.now(), kStateEventEvery);
    auto pacing = koru_common::time::sleep_until(time, paced);
    co_await std::move(pacing);
    // While connected the counters move by themselves: looked at each
    // period; otherwise only an ask wakes the loop.
    const bool connected = c.state() == ConnectionState::Connected;
    if (!connected) {
      auto waiting = time.wait_until(koru_common::time::deadline_after(time.now(), std::chrono::hours(1)), wake);
      co_await std::move(waiting);
    }
  }
}

}  // namespace pendra_service
