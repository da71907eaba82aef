#include "tarvo_engine/engine.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_config/routing_inputs.hpp>
#include <koru_config/runtime_config.hpp>
#include <koru_dns/host_resolver_hook.hpp>
#include <koru_listener/mixed.hpp>
#include <koru_listener/core.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "engine/config_loader.hpp"
#include "engine/engine_internal.hpp"
#include "engine/readiness.hpp"
#include "engine/tasks.hpp"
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

Engine::Engine(asio::any_io_executor ex) : executor(std::move(ex)) {}

Engine::~Engine() {
  if (listener_abort) listener_abort->abort();
  if (tun_abort) tun_abort->abort();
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
      state->set_failed(StartReason::UnexpectedExit, fmt::format("xray backend exited (code {})", *code));
    }
  }
  StatusReport report;
  report.status = state->status().display();
  if (listen_addr) report.listen_address = EngineEndpoint::make("SOCKS5", *listen_addr).address;
  report.last_error = state->last_error();
  return report;
}

nlohmann::json Engine::connections_json() const {
  nlohmann::json list = nlohmann::json::array();
  if (!tunnel || xray) return list;
  for (const auto& c : tunnel->conn_table()->snapshot_all()) list.push_back(internal::connection_json(c));
  return list;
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
  if (auto abort = std::exchange(engine.tun_abort, nullptr)) abort->abort();
  if (auto abort = std::exchange(engine.listener_abort, nullptr)) abort->abort();
  if (auto exit = std::exchange(engine.listener_exit, nullptr))
    (void)co_await exit->wait(engine.limits.listener_exit_wait);
  // The old TUN listener gives its device, routes and stack back before a new
  // one asks for them.
  if (auto exit = std::exchange(engine.tun_exit, nullptr))
    (void)co_await exit->wait(engine.limits.listener_exit_wait);
  const bool had_core = engine.tunnel != nullptr;
  engine.tunnel.reset();
  engine.listen_addr.reset();
  engine.started_at.reset();
  if (had_core) koru_common::socket_protect::clear_host_resolver();
  engine.xray.reset();  // stops its child and removes its file
}

}  // namespace internal

namespace {

// Runs when the mixed listener task has ended while nobody asked it to.
asio::awaitable<void> watch_listener(std::shared_ptr<detail::ExitSignal> ended, EngineStatePtr state) {
  bool over = false;
  while (!over) over = co_await ended->wait(std::chrono::hours(24));
  if (state->status().kind != EngineStatus::Kind::Running) co_return;
  log::error(kEngineTarget, "engine listener exited unexpectedly while Running");
  state->set_last_error("core listener exited unexpectedly");
  state->set_failed(StartReason::UnexpectedExit, "listener exited unexpectedly");
}

// The engine's TUN task: runs the listener and, when it ends with an error
// before it was ready, hands the text to the start waiting for readiness. It
// never changes the engine status: a listener that fails once ready leaves
// the engine Running, with the error in the log.
asio::awaitable<void> run_tun_listener(std::shared_ptr<koru_listener::tun::TunListenerConfig> config,
                                       koru_listener::tun::ReadyNotifier notifier) {
  const koru_common::IoError e = co_await koru_listener::tun::start(*config, notifier, std::nullopt);
  if (notifier.armed()) notifier.fail(e.message());
  log::error(kEngineTarget, "TUN listener exited with error",
             {{"error", adapter::redact_secrets(e.message())}});
}

koru_common::Result<tcp::acceptor, std::string> bind_listener(asio::any_io_executor ex, std::uint16_t port) {
  asio::error_code ec;
  tcp::acceptor acceptor(ex);
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return koru_common::fail(ec.message());
  return acceptor;
}

std::uint16_t preferred_port(const koru_config::RuntimeConfig& config, std::uint16_t fallback) {
  for (const auto& l : config.listeners)
    if (std::holds_alternative<koru_config::MixedListener>(l.kind) && l.name == "mixed" && l.port != 0)
      return l.port;
  return fallback;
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
                                                        engine.config_load);
      !spawned)
    co_return koru_common::fail(internal::fail_start(
        engine, reason, fmt::format("Failed to spawn config-loader thread: {}", spawned.error()), false));
  asio::steady_timer deadline(engine.executor, engine.limits.loader_wait);
  auto got = co_await (answer->async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                       deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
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

  // Proxy server names through the configured DNS.
  if (config.dns.enabled && config.dns.resolver) {
    koru_common::socket_protect::install_host_resolver(
        std::make_shared<koru_dns::host_resolver_hook::ResolverHostHook>(config.dns.resolver,
                                                                         config.dns.proxy_server_resolver));
    log::info(kEngineTarget,
              "installed koru-dns ResolverHostHook — proxy server domains now use configured DNS (not system "
              "getaddrinfo)",
              {{"dns_enabled", true}, {"has_proxy_resolver", config.dns.proxy_server_resolver != nullptr}});
  } else {
    koru_common::socket_protect::clear_host_resolver();
    log::info(kEngineTarget,
              "dns.enable=false — proxy server domains use system resolver (stub resolver not installed)",
              {{"dns_enabled", false}});
  }

  auto tunnel = koru_listener::core::build_tunnel(config);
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

  const std::uint16_t port = preferred_port(config, engine.limits.default_port);
  auto bound = bind_listener(engine.executor, port);
  if (bound) {
    log::info(kEngineTarget, fmt::format("engine bound to preferred port 127.0.0.1:{}", port));
  } else {
    log::warn(kEngineTarget, fmt::format("preferred port {} unavailable ({}), falling back to ephemeral port",
                                         port, adapter::redact_secrets(bound.error())));
    bound = bind_listener(engine.executor, 0);
    if (!bound) {
      log::error(kEngineTarget, "failed to bind listener",
                 {{"error", adapter::redact_secrets(bound.error())}});
      co_return koru_common::fail(
          internal::fail_start(engine, reason, fmt::format("Bind error: {}", bound.error()), false));
    }
  }
  asio::error_code ec;
  const tcp::endpoint addr = bound->local_endpoint(ec);
  if (ec)
    co_return koru_common::fail(internal::fail_start(
        engine, reason, fmt::format("Failed to get bound address: {}", ec.message()), false));
  const std::string addr_text = EngineEndpoint::make("SOCKS5", addr).address;
  log::info(kEngineTarget, "engine listening on", {{"addr", addr_text}});

  auto settings = std::make_shared<koru_listener::mixed::MixedListenerConfig>();
  settings->name = "tarvo-mixed";
  settings->listen = koru_common::SocketAddr{addr.address(), addr.port()};
  settings->max_connections = 256;
  settings->keepalive = {true, std::chrono::seconds(300), std::chrono::seconds(30), 5};
  settings->tunnel = tunnel;
  auto abort = std::make_shared<detail::TaskAbort>(asio::make_strand(engine.executor));
  auto exit = std::make_shared<detail::ExitSignal>(engine.executor);
  auto watched = std::make_shared<detail::ExitSignal>(engine.executor);
  asio::co_spawn(abort->strand(),
                 koru_listener::mixed::run_mixed_listener(std::move(*bound), std::move(settings)),
                 asio::bind_cancellation_slot(abort->slot(), [abort, exit, watched](std::exception_ptr) {
                   exit->raise();
                   watched->raise();
                 }));
  asio::co_spawn(engine.executor, watch_listener(watched, engine.state), asio::detached);

  auto rollback_listener = [&]() -> asio::awaitable<void> {
    abort->abort();
    (void)co_await exit->wait(engine.limits.listener_exit_wait);
  };

  if (auto probe = co_await readiness::probe(addr, engine.limits.probe_connect, engine.limits.probe_read)) {
    const std::string text = adapter::redact_secrets(*probe);
    log::error(kEngineTarget, "engine readiness check FAILED — aborting startup",
               {{"error", text}, {"addr", addr_text}});
    co_await rollback_listener();
    engine.state->set_last_error(text);
    const EngineError error = text.find("timeout") != std::string::npos
                                  ? EngineError{EngineError::Kind::StartupTimedOut, {}}
                                  : EngineError{EngineError::Kind::CoreNotReady, text};
    engine.state->transition(EngineStatus::failed(error.message()), reason);
    co_return koru_common::fail(error);
  }
  log::info(kEngineTarget, "engine health check passed — listener accepting connections",
            {{"addr", addr_text}});

  std::shared_ptr<detail::TaskAbort> tun_abort;
  std::shared_ptr<detail::ExitSignal> tun_exit;
  if (config.tun.enable) {
    auto tun_config = koru_listener::core::tun_listener_config(config, tunnel);
    auto [notifier, ready] = koru_listener::tun::ReadyNotifier::make(engine.executor);
    tun_abort = std::make_shared<detail::TaskAbort>(asio::make_strand(engine.executor));
    tun_exit = std::make_shared<detail::ExitSignal>(engine.executor);
    asio::co_spawn(tun_abort->strand(), run_tun_listener(std::move(tun_config), std::move(notifier)),
                   asio::bind_cancellation_slot(
                       tun_abort->slot(), [tun_abort, tun_exit](std::exception_ptr) { tun_exit->raise(); }));
    auto value = co_await ready->wait(engine.limits.tun_ready);
    std::optional<std::string> why;
    if (!value) {
      why = "TUN 启动超时（30s 内未建卡）";
    } else if (auto* text = std::get_if<std::string>(&*value)) {
      why = *text;
    }
    if (why) {
      log::warn(kEngineTarget, "TUN startup FAILED — rolling back engine start",
                {{"reason", adapter::redact_secrets(*why)}});
      tun_abort->abort();
      (void)co_await tun_exit->wait(engine.limits.listener_exit_wait);
      co_await rollback_listener();
      co_return koru_common::fail(
          internal::fail_start(engine, reason, fmt::format("TUN 启动失败：{}", *why), false));
    }
    log::info(kEngineTarget, "TUN listener ready — koru-tun adapter created and routes installed",
              {{"device", config.tun.device.value_or("koru-tun")},
               {"route_scope", config.tun.outbound_interface.value_or("")}});
  }

  // Commit.
  engine.state->set_started_at_ms(internal::unix_millis_now());
  if (!engine.state->transition(EngineStatus::running(addr_text), reason)) {
    // Someone else changed the status while this start ran: the start did not
    // happen, and nothing it built stays.
    co_await rollback_listener();
    koru_common::socket_protect::clear_host_resolver();
    co_return koru_common::fail(
        EngineError{EngineError::Kind::ConcurrentOperation, "engine status changed while starting"});
  }
  engine.tunnel = std::move(tunnel);
  engine.listener_abort = std::move(abort);
  engine.listener_exit = std::move(exit);
  engine.listen_addr = addr;
  engine.started_at = std::chrono::steady_clock::now();
  engine.tun_abort = std::move(tun_abort);
  engine.tun_exit = std::move(tun_exit);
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
  if (auto abort = std::exchange(engine.listener_abort, nullptr)) abort->abort();
  if (auto exit = std::exchange(engine.listener_exit, nullptr))
    (void)co_await exit->wait(engine.limits.listener_exit_wait);
  if (auto abort = std::exchange(engine.tun_abort, nullptr)) {
    abort->abort();
    // The device, its routes and the stack go with the task; give them a
    // moment, as the start of a next run will ask for them again.
    if (auto exit = std::exchange(engine.tun_exit, nullptr))
      (void)co_await exit->wait(engine.limits.listener_exit_wait);
    asio::steady_timer pause(engine.executor, engine.limits.tun_pause);
    co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  engine.tunnel.reset();
  engine.listen_addr.reset();
  engine.started_at.reset();
  koru_common::socket_protect::clear_host_resolver();
  (*engine.traffic)[0] = 0;
  (*engine.traffic)[1] = 0;
  engine.state->transition(EngineStatus::stopped(), StartReason::ManualStop);
  log::info(kEngineTarget, "engine stopped");
  co_return koru_common::Result<void, EngineError>{};
}

}  // namespace tarvo_engine
