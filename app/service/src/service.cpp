#include "pendra_service/service.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <random>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <tarvo_engine/adapter.hpp>
#include <tarvo_engine/error.hpp>
#include <tarvo_runtime/http_client.hpp>
#include <tarvo_runtime/paths.hpp>
#include <tarvo_runtime/traffic_config.hpp>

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

std::string new_controller_secret() {
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(32);
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

std::string_view backend_name(BackendKind kind) { return kind == BackendKind::Xray ? "Xray" : "Koru"; }

// A locked read or write of a short-lock member.
template <class T, class F>
auto with(LockRank rank, ShortGuarded<T>& m, F&& f) {
  PendraService::ShortHold hold(rank);
  std::lock_guard g(m.mu);
  return f(m.value);
}
template <class T, class F>
auto with(LockRank rank, const ShortGuarded<T>& m, F&& f) {
  PendraService::ShortHold hold(rank);
  std::lock_guard g(m.mu);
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
  return false;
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
  const std::string_view protocol = protocol_text(node.protocol);
  const bool xhttp = node.transport && node.transport->kind == tarvo_node::TransportKind::Xhttp;
  if (!xhttp && tarvo_engine::backend_supports_protocol(BackendKind::Embedded, protocol)) return BackendKind::Embedded;
  if (tarvo_engine::backend_supports_protocol(BackendKind::Xray, protocol)) return BackendKind::Xray;
  return std::nullopt;
}

void apply_listing(std::vector<ConnStat>& history, const std::vector<LiveConnection>& live, std::size_t limit) {
  // The entries by key. The views point into the entries' own host texts:
  // the vector is given room for every entry this listing can add, so none
  // of them moves while the index is in use.
  history.reserve(std::max(history.size(), std::min(limit, history.size() + live.size())));
  std::unordered_map<std::string_view, std::size_t> by_host;
  by_host.reserve(history.size() + live.size());
  for (std::size_t i = 0; i < history.size(); ++i) {
    history[i].active = false;
    by_host.emplace(history[i].host, i);  // the first of two equal keys, as a search from the front finds
  }
  for (const auto& c : live) {
    ConnStat* it = nullptr;
    if (auto found = by_host.find(c.host); found != by_host.end()) it = &history[found->second];
    if (!it) {
      if (history.size() < limit) {
        ConnStat fresh;
        fresh.host = c.host;
        history.push_back(std::move(fresh));
        it = &history.back();
      } else {
        // The entry seen least recently gives its place; one seen in this
        // listing never does.
        auto victim = history.end();
        for (auto e = history.begin(); e != history.end(); ++e) {
          if (e->active) continue;
          if (victim == history.end() || e->last_start < victim->last_start) victim = e;
        }
        if (victim == history.end()) continue;
        // The old key, when it named this entry, goes first (its view is
        // into the text about to change) and then finds the next entry of
        // that host, if any.
        bool rekey = false;
        if (auto old = by_host.find(victim->host);
            old != by_host.end() && &history[old->second] == &*victim) {
          by_host.erase(old);
          rekey = true;
        }
        const std::string old_host = std::move(victim->host);
        *victim = ConnStat{};
        victim->host = c.host;
        it = &*victim;
        for (std::size_t i = 0; rekey && i < history.size(); ++i)
          if (&history[i] != it && history[i].host == old_host) {
            by_host.emplace(history[i].host, i);
            rekey = false;
          }
      }
      by_host.emplace(it->host, static_cast<std::size_t>(it - history.data()));
    }
    if (!c.ip.empty()) it->ip = c.ip;
    if (!c.rule.empty()) it->rule = c.rule;
    if (!c.chain.empty()) it->chain = c.chain;
    it->ups += c.up_delta;
    it->downs += c.down_delta;
    if (it->count != UINT32_MAX) ++it->count;
    it->last_start = c.start;
    it->active = true;
  }
}

// ---- locks ----

PendraService::ShortHold::ShortHold(LockRank rank) : rank_(rank) {
  check_order(t_short_held, rank);
  t_short_held |= bit(rank);
}
PendraService::ShortHold::~ShortHold() { t_short_held &= ~bit(rank_); }

PendraService::AsyncHold::AsyncHold(AsyncHold&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), held_(other.held_), rank_(other.rank_) {}

PendraService::AsyncHold::~AsyncHold() {
  if (!lock_) return;
  held_->mask &= ~bit(rank_);
  lock_->unlock();
}

asio::awaitable<PendraService::AsyncHold> PendraService::hold(koru_common::signal::AsyncLock& lock,
                                                              HeldLocks& held, LockRank rank) {
  check_order(held.mask | t_short_held, rank);
  auto locking = lock.lock();
  co_await std::move(locking);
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
      controller_secret(new_controller_secret()),
      engine(std::make_shared<AsyncGuarded<std::shared_ptr<tarvo_engine::Engine>>>()),
      profiles(std::make_shared<AsyncGuarded<std::shared_ptr<tarvo_profile::ProfileStore>>>()),
      op_lock(std::make_shared<koru_common::signal::AsyncLock>()),
      data_dir_(std::move(in.data_dir)),
      registry_(in.registry),
      clock_(std::move(in.clock)) {
  engine->value = std::move(in.engine);
  profiles->value = std::move(in.profiles);
  user_rules_.value = std::move(in.user_rules);
  conn_history_.value = std::move(in.conn_history);
  // The first listing after the start writes the file at once.
  conn_history_saved_at_.value = clock_.steady() - kConnHistorySaveEvery;
  lan_credentials_.value = std::move(in.lan_credentials);
  lan_enabled_.value = in.lan_enabled;
  settings_.value = std::move(in.settings);
  // The groups' own inputs.
  take_settings_inputs(in);
  take_xray_inputs(in);
  take_ai_inputs(in);
  take_diag_inputs(in);
  traffic_ = std::move(in.traffic);
  // The system proxy is switched only through the runtime's controller; a
  // service given a backend but no runtime (tests) builds one over it.
  if (traffic_ && traffic_->system_proxy)
    system_proxy_.value = traffic_->system_proxy;
  else if (registry_)
    system_proxy_.value = tarvo_runtime::make_system_proxy_controller(*registry_);
  // Whether the TUN device can be made was found once, at start.
  if (traffic_ && traffic_->tun) tun_checks_.driver_present = [tun = traffic_->tun] { return tun->is_available(); };
}

void PendraService::set_event_sink(std::shared_ptr<UiEventSink> sink) {
  with(LockRank::AppHandle, app_handle_, [&](auto& h) { h = std::move(sink); });
}

void PendraService::emit_ui_event(std::string_view kind, std::string title, std::string detail,
                                  std::optional<std::string> action) {
  with(LockRank::AppHandle, app_handle_, [&](auto& sink) {
    if (!sink) return;
    nlohmann::json payload = {{"kind", std::string(kind)},
                              {"title", std::move(title)},
                              {"detail", std::move(detail)},
                              {"action", action ? nlohmann::json(*action) : nlohmann::json(nullptr)}};
    try {
      sink->emit(kUiEventName, payload);
    } catch (...) {
      // The page's transport is the sink's; an event it cannot take is lost.
    }
  });
}

Done PendraService::save_settings() {
  return with(LockRank::Settings, settings_,
              [&](const AppSettings& s) { return save_app_settings(data_dir_, s); });
}

AppSettings PendraService::settings_snapshot() const {
  return with(LockRank::Settings, settings_, [](const AppSettings& s) { return s; });
}

std::optional<std::string> PendraService::current_node() const {
  return with(LockRank::CurrentNode, current_node_, [](const auto& v) { return v; });
}
void PendraService::set_tun_enabled(bool on) {
  with(LockRank::TunEnabled, tun_enabled_, [&](bool& v) { v = on; });
}
bool PendraService::tun_enabled() const {
  return with(LockRank::TunEnabled, tun_enabled_, [](bool v) { return v; });
}
std::string PendraService::routing_group() const {
  return with(LockRank::RoutingGroup, routing_group_, [](const std::string& v) { return v; });
}
void PendraService::set_routing_group(std::string group) {
  with(LockRank::RoutingGroup, routing_group_, [&](std::string& v) { v = std::move(group); });
}
void PendraService::set_user_rules(std::vector<UserRule> rules) {
  with(LockRank::UserRules, user_rules_, [&](auto& v) { v = std::move(rules); });
}

std::string PendraService::current_proxy_mode() const {
  auto config = tarvo_runtime::TrafficConfig::load_from(data_dir_ / tarvo_runtime::kTrafficConfigFile);
  if (!config) return "rule";
  return std::string(tarvo_runtime::to_string(config->proxy_strategy));
}

std::vector<std::string> PendraService::user_rule_lines() const {
  return with(LockRank::UserRules, user_rules_, [](const std::vector<UserRule>& rules) {
    std::vector<std::string> lines;
    for (const auto& r : rules) {
      auto line = tarvo_engine::compiler::validate_user_rule(r.type, r.value, r.target);
      if (line && *line) lines.push_back(std::move(**line));
    }
    return lines;
  });
}

// ---- connect ----

asio::awaitable<Text> PendraService::connect(std::string node_id) {
  log::info(kServiceTarget, "CONNECT: user requested connection", {{"node_id", node_id}});
  auto awaiting1 = resolve_node(node_id);
  auto node = co_await std::move(awaiting1);
  if (!node) co_return koru_common::fail(std::move(node.error()));
  log::info(kServiceTarget, "CONNECT: resolved node",
            {{"node_id", node->id},
             {"node_name", node->name},
             {"protocol", protocol_text(node->protocol)},
             {"server", node->server},
             {"port", node->port}});
  // The node the user connects is the selected one, as a selection by hand
  // or auto-select makes it: the proxy toggle, the tray, the hotkey, a
  // routing group and the next start find it (and its subscription active).
  {
    HeldLocks held;
    auto holding = hold(profiles->lock, held, LockRank::Profiles);
    auto store_hold = co_await std::move(holding);
    if (auto selected = select_in_store(*profiles->value, node->id); !selected)
      log::warn(kServiceTarget, "NODE: selection not recorded", {{"node_id", node->id}, {"error", selected.error()}});
  }
  auto awaiting2 = connect_node(std::move(*node), false);
  auto result = co_await std::move(awaiting2);
  co_return result;
}

asio::awaitable<koru_common::Result<Node, std::string>> PendraService::resolve_node(std::string key) {
  HeldLocks held;
  auto awaiting3 = hold(profiles->lock, held, LockRank::Profiles);
  auto store_hold = co_await std::move(awaiting3);
  const auto& store = *profiles->value;
  for (const tarvo_profile::Profile& profile : store.list()) {
    auto nodes = store.nodes(profile.id);
    if (!nodes) co_return koru_common::fail(nodes.error().message());
    for (auto& n : *nodes) {
      if (n.id == key || n.name == key) co_return std::move(n);
    }
  }
  co_return koru_common::fail(fmt::format("node {} not found in any profile", key));
}

asio::awaitable<Text> PendraService::connect_node(Node node, bool force) {
  HeldLocks held;
  auto awaiting4 = hold(*op_lock, held, LockRank::Op);
  auto op = co_await std::move(awaiting4);
  auto awaiting5 = connect_node_locked(std::move(node), force, held);
  auto result = co_await std::move(awaiting5);
  co_return result;
}

asio::awaitable<Text> PendraService::connect_node_locked(Node node, bool force, HeldLocks& held) {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  auto& eng = *engine->value;

  bool running = false;
  {
    auto awaiting6 = hold(engine->lock, held, LockRank::Engine);
    auto e = co_await std::move(awaiting6);
    running = eng.is_running();
  }
  const auto current = current_node();
  if (running) {
    if (!force && current == node.id) {
      std::string addr;
      {
        auto awaiting7 = hold(engine->lock, held, LockRank::Engine);
        auto e = co_await std::move(awaiting7);
        if (eng.listen_addr) addr = tarvo_engine::EngineEndpoint::make("SOCKS5", *eng.listen_addr).address;
      }
      log::info(kServiceTarget, "connect: already connected (no-op)", {{"node_id", node.id}});
      co_return addr;
    }
    log::info(kServiceTarget, "CONNECT: restarting runtime",
              {{"old_node", current.value_or("")}, {"new_node", node.id}, {"force", force}});
    auto awaiting8 = disconnect_inner(held);
    co_await std::move(awaiting8);
  }

  const std::string mode = current_proxy_mode();
  const auto backend = backend_for_node(node);
  if (!backend) {
    const std::string_view protocol = protocol_text(node.protocol);
    log::error(kServiceTarget, "CONNECT: no backend for protocol", {{"protocol", protocol}});
    co_return koru_common::fail(fmt::format("当前内核不支持协议 {}", protocol));
  }
  log::info(kServiceTarget, "CONNECT: backend selected", {{"backend", backend_name(*backend)}, {"node_id", node.id}});
  const AppSettings settings = settings_snapshot();

  tarvo_engine::EngineResult started_engine = koru_common::fail(EngineError{});
  if (*backend == BackendKind::Xray) {
    log::info(kServiceTarget, "CONNECT: starting Xray sidecar path", {{"node_id", node.id}});
    auto xray = locate_xray_();
    if (!xray) co_return koru_common::fail(std::string("Xray 内核缺失：未找到 xray.exe"));
    std::shared_ptr<tarvo_engine::CertPinCache> pins;
    {
      auto awaiting9 = hold(engine->lock, held, LockRank::Engine);
      auto e = co_await std::move(awaiting9);
      pins = eng.pin_cache;
    }
    auto awaiting10 = tarvo_engine::tls_handshake_probe(pins, node);
    auto probe = co_await std::move(awaiting10);
    if (!probe) co_return koru_common::fail(std::move(probe.error()));
    auto awaiting11 = hold(engine->lock, held, LockRank::Engine);
    auto e = co_await std::move(awaiting11);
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
    const bool lan_on = with(LockRank::LanEnabled, lan_enabled_, [](bool v) { return v; });
    plan.lan = with(LockRank::LanCredentials, lan_credentials_, [](const auto& v) { return v; });
    // Sharing with the network needs the user name and password its
    // clients give; without them the listener is not opened to anyone.
    if (lan_on && (!plan.lan || plan.lan->username.empty() || plan.lan->password.empty())) {
      log::error(kServiceTarget, "CONNECT: LAN sharing without credentials", {{"node_id", node.id}});
      co_return koru_common::fail(std::string("allow-lan 需要配套的入站用户名/口令"));
    }
    tarvo_engine::ConnectOptions& o = plan.options;
    o.log_level = settings.log_level;
    const bool blank = std::all_of(settings.dns_nameserver.begin(), settings.dns_nameserver.end(),
                                   [](unsigned char c) { return std::isspace(c) != 0; });
    if (!blank) o.dns_nameserver = settings.dns_nameserver;
    o.controller_secret = controller_secret;
    o.http_port = settings.http_port.value_or(0);
    o.socks_port = settings.socks_port.value_or(0);
    o.mixed_port = settings.mixed_port;
    o.api_port = settings.api_port;
    o.allow_lan = lan_on;
    o.ipv6 = settings.ipv6;
    o.tun = tun_enabled();
    o.user_rules = user_rule_lines();
    if (group == "single") {
      plan.nodes = {node};
    } else {
      // A group is built from the active subscription's nodes around the
      // selected one; without that selection it has nothing to start from.
      bool has_active = false;
      {
        auto awaiting12 = hold(profiles->lock, held, LockRank::Profiles);
        auto p = co_await std::move(awaiting12);
        const auto& store = *profiles->value;
        if (const auto& active = store.active_profile_id()) {
          has_active = true;
          if (auto listed = store.nodes(*active)) plan.nodes = std::move(*listed);
        }
      }
      const bool holds =
          std::any_of(plan.nodes.begin(), plan.nodes.end(), [&](const Node& n) { return n.id == node.id; });
      if (!holds) {
        const std::string why =
            has_active ? fmt::format("路由组 {} 无法启动：节点 {} 不在当前激活的订阅中，请先在节点页连接该订阅中的节点",
                                     group, node.name)
                       : fmt::format("路由组 {} 无法启动：没有激活的订阅，请先在节点页连接一个节点", group);
        log::error(kServiceTarget, "GROUP: cannot start without the selected node",
                   {{"group", group}, {"node_id", node.id}, {"active_profile", has_active}});
        co_return koru_common::fail(why);
      }
    }
    tarvo_engine::CompileResult yaml = tarvo_engine::compile_plan(plan);
    if (!yaml) {
      const EngineError invalid{EngineError::Kind::InvalidConfig, tarvo_engine::adapter::redact_secrets(yaml.error())};
      log::error(kServiceTarget, "CONNECT: configuration refused",
                 {{"node_id", node.id}, {"group", group}, {"error", invalid.message()}});
      co_return koru_common::fail(std::string(tarvo_engine::engine_error_hint(invalid)));
    }
    std::string text = std::move(*yaml);
    auto awaiting13 = hold(engine->lock, held, LockRank::Engine);
    auto e = co_await std::move(awaiting13);
    auto start = tarvo_engine::start_embedded_engine(eng, text, tarvo_engine::StartReason::InitialStart);
    started_engine = co_await std::move(start);
  }

  if (!started_engine) {
    std::string error = tarvo_engine::adapter::redact_secrets(started_engine.error().message());
    log::error(kServiceTarget, "CONNECT: engine start FAILED",
               {{"node_id", node.id}, {"backend", backend_name(*backend)}, {"error", error}});
    co_return koru_common::fail(std::move(error));
  }
  const std::string addr = started_engine->address;
  log::info(kServiceTarget, "CONNECT: engine started", {{"node_id", node.id}, {"addr", addr}, {"elapsed_ms", elapsed_ms()}});

  const bool have_proxy = with(LockRank::SystemProxy, system_proxy_, [](const auto& s) { return s != nullptr; });
  if (have_proxy) {
    std::optional<std::string> listen;
    {
      auto awaiting14 = hold(engine->lock, held, LockRank::Engine);
      auto e = co_await std::move(awaiting14);
      if (eng.listen_addr) listen = tarvo_engine::EngineEndpoint::make("SOCKS5", *eng.listen_addr).address;
    }
    if (!listen) {
      auto awaiting15 = stop_engine_logged(held);
      co_await std::move(awaiting15);
      co_return koru_common::fail(std::string("引擎已启动但未监听端口，已回滚"));
    }
    auto awaiting16 = egress_probe(node, *listen, mode);
    co_await std::move(awaiting16);
  }

  if (auto set = apply_system_proxy(addr); !set) {
    auto awaiting17 = stop_engine_logged(held);
    co_await std::move(awaiting17);
    const EngineError failed{EngineError::Kind::SystemProxyEnableFailed, set.error()};
    co_return koru_common::fail(std::string(tarvo_engine::engine_error_hint(failed)));
  }

  with(LockRank::CurrentNode, current_node_, [&](auto& v) { v = node.id; });
  log::info(kServiceTarget, "CONNECT: SUCCESS",
            {{"node_id", node.id}, {"node_name", node.name}, {"addr", addr}, {"elapsed_ms", elapsed_ms()}});
  update_settings([&](AppSettings& s) { s.last_node_id = node.id; });
  if (auto saved = save_settings(); !saved)
    log::warn(kServiceTarget, "settings save failed", {{"error", saved.error()}});
  co_return addr;
}

asio::awaitable<void> PendraService::egress_probe(const Node& node, const std::string& address,
                                                  std::string_view mode) {
  const std::string url = settings_snapshot().test_url;
  namespace http = tarvo_runtime::http;
  bool passed = false;
  std::int64_t latency_ms = 0;
  http::ClientSettings client_settings;
  client_settings.timeout = std::chrono::seconds(10);
  auto client = http::Client::build(std::move(client_settings));
  const auto colon = address.rfind(':');
  std::uint16_t port = 0;
  const bool port_ok = colon != std::string::npos &&
                       std::from_chars(address.data() + colon + 1, address.data() + address.size(), port).ec ==
                           std::errc{};
  if (client && port_ok) {
    http::ExplicitProxy proxy;
    proxy.scheme = http::ExplicitProxy::Scheme::Http;
    proxy.host = address.substr(0, colon);
    proxy.port = port;
    const auto sent = std::chrono::steady_clock::now();
    http::Request request;
    request.url = url;
    request.proxy = proxy;
    auto send = client->send(std::move(request));
    auto response = co_await std::move(send);
    if (response) {
      latency_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
      passed = response->status() >= 200 && response->status() <= 299;
    }
  }
  // In direct mode the probe goes straight out: it says something of this
  // machine's network, nothing of the node.
  const bool direct = mode == "direct";
  if (passed) {
    log::info(kServiceTarget, "egress probe passed — node forwards real traffic",
              {{"node_id", node.id}, {"latency_ms", latency_ms}, {"url", url}});
    if (!direct) note_probe_outcome(node.id, true);
    co_return;
  }
  log::warn(kServiceTarget, "egress probe failed — proceeding (probe endpoint may be blocked by node/region)",
            {{"node_id", node.id}, {"url", url}});
  if (direct) {
    emit_ui_event("warn", "已连接但无法访问外网",
                  fmt::format("直连模式下探测 {} 失败：流量不经过节点，是本机网络暂时无法访问外网，请检查网络连接", url));
    co_return;
  }
  emit_ui_event("warn", "节点已连接但出站不通",
                fmt::format("{} 暂时无法访问外网（探测 {} 失败）。可能是该节点故障或机场线路问题，可尝试切换其他节点",
                            node.name, url));
  note_probe_outcome(node.id, false);
}

Done PendraService::apply_system_proxy(std::string_view address) {
  const bool tun = tun_enabled();
  return with(LockRank::SystemProxy, system_proxy_, [&](const auto& proxy) -> Done {
    if (!proxy) return {};
    auto done = tun ? proxy->restore() : proxy->enable(std::string(address));
    if (!done) {
      // An enable that failed half way may have pointed the proxy at us
      // already; the user's own settings go back with the engine.
      if (!tun) {
        if (auto back = proxy->restore(); !back)
          log::warn(kServiceTarget, "failed to restore system proxy",
                    {{"error", tarvo_engine::adapter::redact_secrets(back.error().message)}});
      }
      return koru_common::fail(std::move(done.error().message));
    }
    log::info(kServiceTarget, "system proxy enabled", {{"address", address}});
    return {};
  });
}

// ---- disconnect, reconnect, toggle, mode ----

asio::awaitable<void> PendraService::stop_engine_logged(HeldLocks& held) {
  auto awaiting18 = hold(engine->lock, held, LockRank::Engine);
  auto e = co_await std::move(awaiting18);
  auto stop = tarvo_engine::stop_engine(*engine->value);
  auto stopped = co_await std::move(stop);
  if (!stopped)
    log::warn(kServiceTarget, "core stop reported an error",
              {{"error", tarvo_engine::adapter::redact_secrets(stopped.error().message())}});
}

asio::awaitable<void> PendraService::disconnect() {
  HeldLocks held;
  auto awaiting19 = hold(*op_lock, held, LockRank::Op);
  auto op = co_await std::move(awaiting19);
  auto awaiting20 = disconnect_inner(held);
  co_await std::move(awaiting20);
  flush_conn_history();
}

asio::awaitable<void> PendraService::disconnect_inner(HeldLocks& held) {
  log::info(kServiceTarget, "DISCONNECT: begin", {{"node_id", current_node().value_or("")}});
  auto awaiting21 = stop_engine_logged(held);
  co_await std::move(awaiting21);
  with(LockRank::SystemProxy, system_proxy_, [&](const auto& proxy) {
    if (!proxy) return;
    if (auto restored = proxy->restore(); restored)
      log::info(kServiceTarget, "system proxy restored");
    else
      log::warn(kServiceTarget, "failed to restore system proxy",
                {{"error", tarvo_engine::adapter::redact_secrets(restored.error().message)}});
  });
  with(LockRank::CurrentNode, current_node_, [](auto& v) { v.reset(); });
  log::info(kServiceTarget, "DISCONNECT: complete");
}

asio::awaitable<Done> PendraService::reconnect_current() {
  const auto id = current_node();
  if (!id) co_return Done{};
  auto reconnecting = reconnect(*id);
  auto done = co_await std::move(reconnecting);
  co_return done;
}

asio::awaitable<Done> PendraService::reconnect(std::string node_id) {
  auto awaiting22 = resolve_node(std::move(node_id));
  auto node = co_await std::move(awaiting22);
  if (!node) co_return koru_common::fail(std::move(node.error()));
  auto awaiting23 = connect_node(std::move(*node), true);
  auto connected = co_await std::move(awaiting23);
  if (!connected) co_return koru_common::fail(std::move(connected.error()));
  co_return Done{};
}

asio::awaitable<Text> PendraService::connect_active() {
  std::optional<Node> chosen;
  {
    HeldLocks held;
    auto awaiting24 = hold(profiles->lock, held, LockRank::Profiles);
    auto p = co_await std::move(awaiting24);
    const auto& store = *profiles->value;
    const auto& active = store.active_profile_id();
    if (!active) co_return koru_common::fail(std::string("no active profile"));
    const auto node_id = store.active_node(*active);
    if (!node_id) co_return koru_common::fail(std::string("no active node selected"));
    auto nodes = store.nodes(*active);
    if (!nodes) co_return koru_common::fail(nodes.error().message());
    auto it = std::find_if(nodes->begin(), nodes->end(), [&](const Node& n) { return n.id == *node_id; });
    if (it == nodes->end()) co_return koru_common::fail(fmt::format("active node {} missing", *node_id));
    chosen = std::move(*it);
  }
  auto awaiting25 = connect_node(std::move(*chosen), false);
  auto result = co_await std::move(awaiting25);
  co_return result;
}

asio::awaitable<Done> PendraService::set_proxy_mode(std::string mode) {
  if (mode != "rule" && mode != "global" && mode != "direct") {
    log::error(kServiceTarget, "MODE: unsupported", {{"mode", mode}});
    co_return koru_common::fail(fmt::format("unsupported proxy strategy: {}", mode));
  }
  log::info(kServiceTarget, "MODE: switching", {{"old", current_proxy_mode()}, {"new", mode}});
  if (auto persisted = persist_proxy_strategy(mode); !persisted) co_return persisted;
  auto awaiting26 = reconnect_current();
  auto reconnected = co_await std::move(awaiting26);
  if (!reconnected) co_return reconnected;
  log::info(kServiceTarget, "proxy strategy persisted and applied", {{"mode", mode}});
  co_return Done{};
}

Done PendraService::persist_proxy_strategy(std::string_view mode) const {
  auto strategy = tarvo_runtime::parse_proxy_strategy(mode);
  if (!strategy) return koru_common::fail(fmt::format("unsupported proxy strategy: {}", mode));
  tarvo_runtime::TrafficConfig config;
  config.schema_version = 0;
  config.traffic_mode = tarvo_runtime::TrafficMode::SystemProxy;
  config.proxy_strategy = *strategy;
  if (auto saved = config.save_to(data_dir_ / tarvo_runtime::kTrafficConfigFile); !saved)
    return koru_common::fail(saved.error().message);
  return {};
}

// ---- connection history ----

void PendraService::write_history_file(const std::vector<ConnStat>& history) const {
  // A failed write leaves memory as it is; the next due save tries again.
  if (auto saved = save_conn_history(data_dir_, history); !saved)
    log::debug(kServiceTarget, "connection history not written", {{"error", saved.error()}});
}

void PendraService::save_conn_history_if_due(const std::vector<ConnStat>& locked_history) {
  const auto now = clock_.steady();
  const bool due = with(LockRank::ConnHistorySavedAt, conn_history_saved_at_, [&](auto& at) {
    if (at > now || now - at < kConnHistorySaveEvery) return false;
    at = now;
    return true;
  });
  if (due) write_history_file(locked_history);
}

void PendraService::flush_conn_history() {
  const bool written = with(LockRank::ConnHistory, conn_history_, [&](const std::vector<ConnStat>& h) {
    if (h.empty()) return false;
    write_history_file(h);
    return true;
  });
  if (!written) return;
  const auto now = clock_.steady();
  with(LockRank::ConnHistorySavedAt, conn_history_saved_at_, [&](auto& at) { at = now; });
}

void PendraService::record_listing(const std::vector<LiveConnection>& live) {
  with(LockRank::ConnHistory, conn_history_, [&](std::vector<ConnStat>& h) {
    apply_listing(h, live);
    save_conn_history_if_due(h);
  });
}

std::vector<ConnStat> PendraService::conn_history() const {
  return with(LockRank::ConnHistory, conn_history_, [](const auto& h) { return h; });
}

}  // namespace pendra_service
