#include "tarvo_engine/engine.hpp"
#include "tarvo_engine/intelligence.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_config/routing_inputs.hpp>
#include <koru_config/runtime_config.hpp>
#include <koru_core/core.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "engine/config_loader.hpp"
#include "engine/engine_internal.hpp"
#include "engine/readiness.hpp"
#include "engine/xray_service.hpp"
#include "tarvo_engine/adapter.hpp"

namespace tarvo_engine {

using namespace std::chrono_literals;
namespace log = koru_common::log;
using asio::ip::tcp;

EngineEndpoint EngineEndpoint::make(std::string_view protocol, const tcp::endpoint& at) {
  const auto ip = at.address();
  return EngineEndpoint{std::string(protocol), ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), at.port())
                                                          : fmt::format("{}:{}", ip.to_string(), at.port())};
}

Engine::Engine(asio::any_io_executor ex)
    : executor(std::move(ex)),
      ai_client(std::make_shared<intelligence::AiClient>(intelligence::AiSettings{})),
      node_table(std::make_shared<intelligence::NodeTable>()),
      intelligence(std::make_shared<intelligence::IntelligenceService>()),
      probe_store(std::make_shared<intelligence::ProbeStore>()),
      live_loaders(std::make_shared<config_loader::LiveLoaders>()) {}

// A core still running is ended with it. A loader that missed its start's
// deadline may still be parsing: it ends first (its load is bounded by the
// document), so it never runs on into the process's exit.
Engine::~Engine() {
  if (!live_loaders->wait_for_none(std::chrono::seconds(10)))
    log::warn(kEngineTarget, "config loader still running as the engine goes away");
}

bool Engine::is_running() const { return state->status().kind == EngineStatus::Kind::Running; }

std::pair<std::uint64_t, std::uint64_t> Engine::traffic_totals() const {
  if (tunnel && is_running()) {
    const auto& s = tunnel->statistics();
    return {s.upload.load(std::memory_order_relaxed), s.download.load(std::memory_order_relaxed)};
  }
  return {(*traffic)[0].load(), (*traffic)[1].load()};
}

StatusReport Engine::status_report() {
  if (xray && xray->service) {
    if (auto code = xray->service->exit_code(); code) {
      // The child's own watch, which may come second, finds the engine no
      // longer running and keeps quiet: the error is this report's to keep.
      const std::string text = fmt::format("xray backend exited (code {})", *code);
      state->end_by_itself(text, text);
    }
  }
  StatusReport report;
  report.status = state->status().display();
  if (listen_addr) report.listen_address = EngineEndpoint::make("SOCKS5", *listen_addr).address;
  report.last_error = state->last_error();
  return report;
}

std::vector<koru_tunnel::ConnSnapshot> Engine::connections() const {
  if (!tunnel || xray) return {};
  return tunnel->conn_table()->snapshot_all();
}

nlohmann::json Engine::connections_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : connections()) list.push_back(connection_json(c));
  return list;
}

std::optional<std::string> Engine::group_member(std::string_view group) const {
  if (!tunnel || xray) return std::nullopt;
  const auto snapshot = tunnel->rules_snapshot();
  if (!snapshot) return std::nullopt;
  const auto adapter = snapshot->find_proxy(group);
  if (!adapter) return std::nullopt;
  const auto member = adapter->current_member(koru_common::Metadata{});
  if (!member) return std::nullopt;
  return std::string(member->name());
}

namespace internal {

void ensure_tls_library() { CRYPTO_library_init(); }

std::string loader_timeout_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("config parse timed out after {}s", limit.count() / 1000);
  return fmt::format("config parse timed out after {}ms", limit.count());
}

std::optional<std::uint64_t> unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The failure of a start: redacted, stored, Failed, CoreStartupFailed.
EngineError fail_start(Engine& engine, StartReason reason, std::string_view text, bool through_set_failed) {
  const std::string redacted = adapter::redact_secrets(text);
  engine.state->set_last_error(redacted);
  if (through_set_failed) {
    engine.state->set_failed(reason, redacted);
  } else {
    engine.state->transition(EngineStatus::failed(redacted), reason);
  }
  return EngineError{EngineError::Kind::CoreStartupFailed, redacted};
}

// Leftovers of an engine that failed (or of an earlier run): the listener and
// TUN tasks, the tunnel, the host-resolver hook, the Xray child and its file.
asio::awaitable<void> release_leftovers(Engine& engine) {
  // The old core gives its device, routes and stack back before a new one
  // asks for them.
  if (std::unique_ptr<koru_core::Core> core = std::move(engine.core)) co_await core->stop();
  engine.tunnel.reset();
  engine.listen_addr.reset();
  engine.started_at.reset();
  engine.xray.reset();  // stops its child and removes its file
}

}  // namespace internal

namespace {

// Runs when the core's mixed listener has ended while nobody asked it to.
asio::awaitable<void> watch_listener(asio::awaitable<void> ended, EngineStatePtr state) {
  co_await std::move(ended);
  if (state->status().kind != EngineStatus::Kind::Running) co_return;
  log::error(kEngineTarget, "engine listener exited unexpectedly while Running");
  state->end_by_itself("listener exited unexpectedly", "core listener exited unexpectedly");
}

}  // namespace

asio::awaitable<EngineResult> start_embedded_engine(Engine& engine, std::string_view yaml,
                                                    StartReason reason) {
  using namespace asio::experimental::awaitable_operators;
  internal::ensure_tls_library();
  // A client that resets mid-download must end its connection, not the program.
  koru_common::runtime::ignore_broken_pipe_signal();
  const EngineStatus found = engine.state->status();
  if (found.kind == EngineStatus::Kind::Running)
    co_return koru_common::fail(EngineError{EngineError::Kind::AlreadyRunning, found.display()});
  if (found.kind == EngineStatus::Kind::Starting || found.kind == EngineStatus::Kind::Stopping)
    co_return koru_common::fail(
        EngineError{EngineError::Kind::ConcurrentOperation, "Engine is already starting or stopping"});
  engine.state->transition(EngineStatus::starting(), reason);
  // A failed run leaves its tasks, tunnel and hook behind: none of them runs
  // beside the new one.
  co_await internal::release_leftovers(engine);

  // The loaded configuration, on the loader thread; this task waits without
  // holding a runtime thread.
  auto answer = std::make_shared<config_loader::AnswerChannel>(engine.executor, 1);
  if (auto spawned = config_loader::spawn_config_loader(std::string(yaml), answer, engine.data_folder,
                                                        engine.config_load, engine.live_loaders);
      !spawned)
    co_return koru_common::fail(internal::fail_start(
        engine, reason, fmt::format("Failed to spawn config-loader thread: {}", spawned.error()), false));
  koru_common::sync::Notify never;
  const auto loader_due = koru_common::time::deadline_after(engine.time->now(), engine.limits.loader_wait);
  auto got = co_await (answer->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                       engine.time->wait_until(loader_due, never));
  if (got.index() == 1)
    co_return koru_common::fail(
        internal::fail_start(engine, reason, internal::loader_timeout_text(engine.limits.loader_wait), true));
  std::shared_ptr<config_loader::LoadOutcome> outcome = std::get<1>(std::get<0>(got));
  if (!outcome)
    co_return koru_common::fail(internal::fail_start(
        engine, reason, "Config loader thread failed: channel closed without an answer", true));
  if (!*outcome)
    co_return koru_common::fail(internal::fail_start(
        engine, reason, fmt::format("Config parse failed: {}", outcome->error().message), true));
  const koru_config::RuntimeConfig& config = **outcome;

  {
    const koru_config::RoutingInputs inputs = koru_config::routing_inputs(config);
    const std::size_t rule_count = inputs.rules ? inputs.rules->size() : 0;
    std::string names;
    std::size_t count = 0;
    for (const auto& [name, adapter] : inputs.outbounds) names += (count++ ? ", " : "") + name;
    log::info(kEngineTarget, "koru config loaded — verify expected proxy/group names are present",
              {{"proxies", fmt::format("[{}]", names)},
               {"proxy_count", count},
               {"rule_count", rule_count},
               {"mode", koru_common::to_string(config.general.mode)}});
  }

  // The core: resolver hook, tunnel, DNS, the mixed listener on the preferred
  // port (a system-chosen one when it is taken), the readiness probe, TUN.
  koru_core::CoreOptions options;
  options.preferred_mixed_port = engine.limits.default_port;
  options.mixed_name = "tarvo-mixed";
  options.io_threads = engine.io_threads;
  options.tun_ready = engine.limits.tun_ready;
  options.stop_wait = engine.limits.listener_exit_wait;
  const EngineLimits limits = engine.limits;
  options.readiness = [limits, time = engine.time](
                          const koru_common::SocketAddr& at) -> asio::awaitable<std::optional<std::string>> {
    const tcp::endpoint addr(at.ip, at.port);
    const std::string addr_text = EngineEndpoint::make("SOCKS5", addr).address;
    log::info(kEngineTarget, "engine listening on", {{"addr", addr_text}});
    std::optional<std::string> failed = co_await readiness::probe(addr, limits.probe_connect, limits.probe_read, time);
    if (!failed)
      log::info(kEngineTarget, "engine health check passed — listener accepting connections",
                {{"addr", addr_text}});
    co_return failed;
  };
  auto starting = koru_core::Core::start(config, std::move(options), engine.executor);
  auto started = co_await std::move(starting);
  if (!started) {
    const koru_core::CoreError& e = started.error();
    switch (e.kind) {
      case koru_core::CoreError::Kind::Readiness: {
        const std::string text = adapter::redact_secrets(e.message);
        log::error(kEngineTarget, "engine readiness check FAILED — aborting startup", {{"error", text}});
        engine.state->set_last_error(text);
        const EngineError error = text.find("timeout") != std::string::npos
                                      ? EngineError{EngineError::Kind::StartupTimedOut, {}}
                                      : EngineError{EngineError::Kind::CoreNotReady, text};
        engine.state->transition(EngineStatus::failed(error.message()), reason);
        co_return koru_common::fail(error);
      }
      case koru_core::CoreError::Kind::Tun:
      case koru_core::CoreError::Kind::TunNotReady: {
        const std::string why =
            e.kind == koru_core::CoreError::Kind::TunNotReady ? "TUN 启动超时（30s 内未建卡）" : e.message;
        log::warn(kEngineTarget, "TUN startup FAILED — rolling back engine start",
                  {{"reason", adapter::redact_secrets(why)}});
        co_return koru_common::fail(internal::fail_start(engine, reason, fmt::format("TUN 启动失败：{}", why), false));
      }
      case koru_core::CoreError::Kind::Bind:
        log::error(kEngineTarget, "failed to bind listener", {{"error", adapter::redact_secrets(e.message)}});
        co_return koru_common::fail(
            internal::fail_start(engine, reason, fmt::format("Bind error: {}", e.message), false));
      case koru_core::CoreError::Kind::Dns:
        co_return koru_common::fail(internal::fail_start(engine, reason, e.message, false));
    }
  }
  std::unique_ptr<koru_core::Core> core = std::move(*started);
  const std::optional<koru_common::SocketAddr> bound = core->mixed_endpoint();
  const tcp::endpoint addr = bound ? tcp::endpoint(bound->ip, bound->port) : tcp::endpoint();
  const std::string addr_text = EngineEndpoint::make("SOCKS5", addr).address;
  if (config.tun.enable) {
    // The routes' scope as the document names it: the whole address space
    // ("global"), the fake-IP ranges ("fake-ip"), or no routes ("off").
    const std::string_view scope =
        !config.tun.auto_route ? "off" : config.tun.route_all_traffic ? "global" : "fake-ip";
    log::info(kEngineTarget, "TUN listener ready — koru-tun adapter created and routes installed",
              {{"device", config.tun.device.value_or("koru-tun")}, {"route_scope", scope}});
  }

  // Commit.
  engine.state->set_started_at_ms(internal::unix_millis_now());
  if (!engine.state->transition(EngineStatus::running(addr_text), reason)) {
    // Someone else changed the status while this start ran: the start did not
    // happen, and nothing it built stays.
    co_await core->stop();
    co_return koru_common::fail(
        EngineError{EngineError::Kind::ConcurrentOperation, "engine status changed while starting"});
  }
  asio::co_spawn(engine.executor, watch_listener(core->listener_ended(), engine.state), asio::detached);
  engine.tunnel = core->tunnel();
  engine.tunnel->conn_table()->use_closed_totals(engine.closed_connections);
  engine.core = std::move(core);
  engine.listen_addr = addr;
  engine.started_at = std::chrono::steady_clock::now();
  log::info(kEngineTarget, "engine started successfully",
            {{"engine_addr", addr_text}, {"protocol", "mixed (HTTP/SOCKS5)"}});
  co_return EngineEndpoint{"SOCKS5", addr_text};
}

asio::awaitable<koru_common::Result<void, EngineError>> stop_engine(Engine& engine) {
  const EngineStatus found = engine.state->status();
  if (found.kind != EngineStatus::Kind::Running) {
    // A failed engine still gives back what its run left.
    if (found.kind == EngineStatus::Kind::Failed) co_await internal::release_leftovers(engine);
    co_return koru_common::fail(EngineError{EngineError::Kind::NotRunning, found.display()});
  }
  engine.state->transition(EngineStatus::stopping(), StartReason::ManualStop);
  if (engine.xray) {
    XrayBackend backend = std::move(*engine.xray);
    engine.xray.reset();
    if (auto service = std::move(backend.service)) service->stop();
    engine.listen_addr.reset();
    engine.started_at.reset();
    engine.state->transition(EngineStatus::stopped(), StartReason::ManualStop);
    log::info(kEngineTarget, "xray backend stopped", {{"port", backend.port}});
    co_return koru_common::Result<void, EngineError>{};
  }
  if (std::unique_ptr<koru_core::Core> core = std::move(engine.core)) {
    // The device, its routes and the stack go with the core; give them a
    // moment, as the start of a next run will ask for them again.
    const bool had_tun = std::any_of(core->addresses().begin(), core->addresses().end(),
                                     [](const koru_core::BoundAddress& a) { return a.service == "tun"; });
    co_await core->stop();
    if (had_tun) {
      koru_common::sync::Notify never;
      const auto at = koru_common::time::deadline_after(engine.time->now(), engine.limits.tun_pause);
      co_await engine.time->wait_until(at, never);
    }
  }
  engine.tunnel.reset();
  engine.listen_addr.reset();
  engine.started_at.reset();
  (*engine.traffic)[0] = 0;
  (*engine.traffic)[1] = 0;
  engine.state->transition(EngineStatus::stopped(), StartReason::ManualStop);
  log::info(kEngineTarget, "engine stopped");
  co_return koru_common::Result<void, EngineError>{};
}

}  // namespace tarvo_engine
