#include "koru_core/core.hpp"

#include <algorithm>
#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/heap.hpp>
#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/task.hpp>
#include <koru_config/routing_inputs.hpp>
#include <koru_dns/host_resolver_hook.hpp>
#include <koru_dns/server.hpp>
#include <koru_listener/mixed.hpp>
#include <koru_listener/tun.hpp>
#include <koru_proxy/dns_adapter.hpp>
#include <koru_proxy/groups.hpp>
#include <koru_tunnel/tunnel.hpp>
#include <koru_tunnel/udp.hpp>

#include "assembly.hpp"
#include "background.hpp"

namespace koru_core {

namespace {

constexpr std::string_view kTarget = "koru_core::core";

using koru_common::fail;
using koru_common::task::TaskPtr;

std::string endpoint_text(const asio::ip::address& ip, std::uint16_t port) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

CoreError error(CoreError::Kind kind, std::string message) { return CoreError{kind, std::move(message)}; }

// Waits for a task's end, at most `limit` on `time`; true when it ended in time.
asio::awaitable<bool> join_within(const TaskPtr& task, std::chrono::milliseconds limit,
                                  koru_common::time::TimeSource& time) {
  using namespace asio::experimental::awaitable_operators;
  if (task->finished()) co_return true;
  auto joined = task->join();
  auto waited = koru_common::time::sleep_until(time, koru_common::time::deadline_after(time.now(), limit));
  auto first = co_await (std::move(joined) || std::move(waited));
  co_return first.index() == 0;
}

koru_common::time::TimeSource& stop_clock(const CoreOptions& options) {
  return options.time ? *options.time : *koru_common::time::steady_time_source();
}

}  // namespace

void register_builds() {
  static std::once_flag once;
  std::call_once(once, [] { koru_proxy::dns_adapter::register_builder(koru_dns::server::adapter_serving()); });
}

struct Core::State {
  explicit State(asio::any_io_executor ex)
      : executor(ex), listener_ended(std::make_shared<koru_common::sync::Event>(ex)) {}

  asio::any_io_executor executor;
  CoreOptions options;
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel;
  std::shared_ptr<koru_common::HostResolver> hook;  // the one this core installed
  std::vector<BoundAddress> addresses;
  std::optional<koru_common::SocketAddr> mixed;
  // Every task this core runs, in start order; they end in reverse order.
  std::vector<std::pair<std::string, TaskPtr>> services;
  // What the background tasks check and hold only weakly.
  std::vector<koru_common::AdapterPtr> held;
  // Every outbound of the configuration (the groups reach their members):
  // what they run by themselves ends with the core.
  std::vector<koru_common::AdapterPtr> outbounds;
  // Shared with the listener tasks, which may end after the core is gone.
  std::shared_ptr<koru_common::sync::Event> listener_ended;

  void add(std::string name, TaskPtr task) { services.emplace_back(std::move(name), std::move(task)); }
  void address(std::string service, std::string text) {
    addresses.push_back(BoundAddress{std::move(service), std::move(text)});
  }
};

namespace {

// ---- the resolver hook ----

// Proxy server names resolve through the configured DNS (hosts, policy,
// nameservers) while DNS is on; otherwise as the system resolves them.
void install_resolver_hook(const koru_config::RuntimeConfig& config, Core::State& s) {
  if (config.dns.enabled && config.dns.resolver) {
    s.hook = std::make_shared<koru_dns::host_resolver_hook::ResolverHostHook>(config.dns.resolver,
                                                                              config.dns.proxy_server_resolver);
    koru_common::socket_protect::install_host_resolver(s.hook);
    koru_common::log::info(kTarget, "proxy server names resolve through the configured DNS",
                           {{"has_proxy_resolver", config.dns.proxy_server_resolver != nullptr}});
  } else {
    koru_common::socket_protect::clear_host_resolver();
    koru_common::log::info(kTarget, "DNS is off: proxy server names resolve as the system resolves them");
  }
}

void remove_resolver_hook(Core::State& s) {
  if (!s.hook) return;
  // A later core may have installed its own meanwhile: that one stays.
  if (koru_common::socket_protect::installed_host_resolver() == s.hook)
    koru_common::socket_protect::clear_host_resolver();
  s.hook.reset();
}

// ---- the DNS server ----

koru_common::Result<void, CoreError> start_dns(const koru_config::RuntimeConfig& config, Core::State& s) {
  const koru_config::DnsSection& dns = config.dns;
  if (!dns.enabled || !dns.listen) return {};
  auto resolver = koru_dns::server::server_resolver(dns.resolver);
  if (!resolver) return fail(error(CoreError::Kind::Dns, fmt::format("dns: {}", resolver.error())));
  const asio::ip::address ip = dns.listen->ip;
  // A UDP socket for each I/O thread, all on the one port.
  const std::vector<asio::any_io_executor> executors =
      koru_common::runtime::io_executors(s.executor, s.options.io_threads);
  bool steered_by_cpu = false;
  auto udp =
      koru_dns::server::bind_udp_group(executors, asio::ip::udp::endpoint(ip, dns.listen->port), &steered_by_cpu);
  if (!udp)
    return fail(error(CoreError::Kind::Dns, fmt::format("dns: cannot bind udp {}: {}",
                                                        endpoint_text(ip, dns.listen->port), udp.error().message())));
  // TCP on the port UDP got (the same one unless the document asked for 0).
  const std::uint16_t port = udp->front()->local_endpoint().port();
  asio::error_code ec;
  asio::ip::tcp::acceptor tcp(s.executor);
  const asio::ip::tcp::endpoint tcp_at(ip, port);
  tcp.open(tcp_at.protocol(), ec);
  if (!ec) tcp.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcp.bind(tcp_at, ec);
  if (!ec) tcp.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(error(CoreError::Kind::Dns,
                      fmt::format("dns: cannot listen on tcp {}: {}", endpoint_text(ip, port), ec.message())));
  koru_dns::server::DnsServer server;
  server.sockets = std::move(*udp);
  server.steered_by_cpu = steered_by_cpu;
  server.resolver = std::make_shared<koru_dns::server::ResolverHandle>(*resolver);
  server.tcp_listener.emplace(std::move(tcp));
  s.add("dns", koru_common::task::spawn(s.executor, koru_dns::server::serve(std::move(server))));
  s.address("dns", "udp " + endpoint_text(ip, port));
  s.address("dns", "tcp " + endpoint_text(ip, port));
  return {};
}

// ---- the mixed listeners ----

// The entry's address; "*" or an empty text is every IPv4 address.
asio::ip::address listen_address(const std::string& text) {
  if (text.empty() || text == "*") return asio::ip::address_v4::any();
  asio::error_code ec;
  const auto ip = asio::ip::make_address(text, ec);
  return ec ? asio::ip::address(asio::ip::address_v4::loopback()) : ip;
}

koru_common::Result<asio::ip::tcp::acceptor, std::string> bind_tcp(asio::any_io_executor ex,
                                                                   const asio::ip::address& ip,
                                                                   std::uint16_t port) {
  asio::error_code ec;
  asio::ip::tcp::acceptor acceptor(ex);
  const asio::ip::tcp::endpoint at(ip, port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  const std::string why =
      ec == asio::error::address_in_use ? ec.message() + " (another program listens on this port)" : ec.message();
  return fail(fmt::format("cannot listen on tcp {}: {}", endpoint_text(ip, port), why));
}

// The listener of one entry: its port as written; with a preferred port the
// "mixed-port" shorthand takes the engine's rules instead (the preferred
// port when it names none, a port the system chooses when it is taken).
koru_common::Result<asio::ip::tcp::acceptor, std::string> bind_entry(asio::any_io_executor ex,
                                                                     const asio::ip::address& ip,
                                                                     std::uint16_t port, bool preferred) {
  if (!preferred) return bind_tcp(ex, ip, port);
  auto bound = bind_tcp(ex, ip, port);
  if (bound) {
    koru_common::log::info(kTarget, fmt::format("bound to preferred port {}", endpoint_text(ip, port)));
    return bound;
  }
  koru_common::log::warn(kTarget, fmt::format("preferred port {} unavailable ({}), falling back to ephemeral port",
                                              port, bound.error()));
  return bind_tcp(ex, ip, 0);
}

// Runs a mixed listener and sets the core's listener-ended event when it ends.
asio::awaitable<void> serve_mixed(asio::ip::tcp::acceptor acceptor,
                                  std::shared_ptr<const koru_listener::mixed::MixedListenerConfig> settings,
                                  std::shared_ptr<koru_common::sync::Event> ended) {
  struct SetEnded {
    std::shared_ptr<koru_common::sync::Event> event;
    ~SetEnded() { event->set(); }
  } set_ended{std::move(ended)};
  co_await koru_listener::mixed::run_mixed_listener(std::move(acceptor), std::move(settings));
}

koru_common::Result<void, CoreError> start_mixed(const koru_config::RuntimeConfig& config, Core::State& s) {
  std::vector<koru_config::ListenerConfig> entries;
  for (const auto& entry : config.listeners)
    if (assembly::is_mixed_kind(entry)) entries.push_back(entry);
  const std::optional<std::uint16_t>& preferred = s.options.preferred_mixed_port;
  if (preferred) {
    // The door's own listener: the shorthand entry, or one on loopback.
    const auto shorthand = std::find_if(entries.begin(), entries.end(), [](const auto& e) {
      return e.name == "mixed" && std::holds_alternative<koru_config::MixedListener>(e.kind);
    });
    if (shorthand == entries.end()) {
      koru_config::ListenerConfig entry;
      entry.name = "mixed";
      entry.listen = "127.0.0.1";
      entry.kind = koru_config::MixedListener{};
      entry.max_connections = config.general.max_connections;
      entries.insert(entries.begin(), std::move(entry));
    } else if (shorthand != entries.begin()) {
      std::rotate(entries.begin(), shorthand, shorthand + 1);
    }
    if (entries.front().port == 0) entries.front().port = *preferred;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const koru_config::ListenerConfig& entry = entries[i];
    const asio::ip::address ip = listen_address(entry.listen);
    auto acceptor = bind_entry(s.executor, ip, entry.port, preferred && i == 0);
    if (!acceptor) return fail(error(CoreError::Kind::Bind, fmt::format("{}: {}", entry.name, acceptor.error())));
    asio::error_code ec;
    const auto at = acceptor->local_endpoint(ec);
    if (ec)
      return fail(error(CoreError::Kind::Bind,
                        fmt::format("{}: cannot read the bound address: {}", entry.name, ec.message())));
    auto settings = assembly::mixed_listener_config(entry, config, s.tunnel);
    settings->listen = koru_common::SocketAddr(at.address(), at.port());
    if (s.options.mixed_name) settings->name = *s.options.mixed_name;
    settings->io_threads = s.options.io_threads;
    if (!s.mixed) s.mixed = settings->listen;
    s.address("mixed", "tcp " + endpoint_text(at.address(), at.port()));
    s.add("mixed " + entry.name, koru_common::task::spawn(s.executor, serve_mixed(std::move(*acceptor),
                                                                                  std::move(settings),
                                                                                  s.listener_ended)));
  }
  return {};
}

// ---- TUN ----

asio::awaitable<void> serve_tun(std::shared_ptr<koru_listener::tun::TunListenerConfig> config,
                                koru_listener::tun::ReadyNotifier notifier) {
  const koru_common::IoError e = co_await koru_listener::tun::start(*config, notifier, std::nullopt);
  if (notifier.armed()) notifier.fail(e.message());
  koru_common::log::error(kTarget, fmt::format("TUN listener exited: {}", e.message()));
}

asio::awaitable<koru_common::Result<void, CoreError>> start_tun(const koru_config::RuntimeConfig& config,
                                                                Core::State& s) {
  if (!config.tun.enable) co_return koru_common::Result<void, CoreError>{};
  auto settings = assembly::tun_listener_config(config, s.tunnel);
  settings->io_threads = s.options.io_threads;
  const std::string device = settings->options.device_name.value_or("koru-tun");
  auto [notifier, ready] = koru_listener::tun::ReadyNotifier::make(s.executor);
  s.add("tun", koru_common::task::spawn(s.executor, serve_tun(std::move(settings), std::move(notifier))));
  auto value = co_await ready->wait(s.options.tun_ready);
  if (!value)
    co_return fail(error(CoreError::Kind::TunNotReady,
                         fmt::format("no readiness within {} ms", s.options.tun_ready.count())));
  if (auto* text = std::get_if<std::string>(&*value)) co_return fail(error(CoreError::Kind::Tun, *text));
  s.address("tun", "device " + device);
  co_return koru_common::Result<void, CoreError>{};
}

// Ends the tasks in reverse start order; true when each ended in time.
asio::awaitable<bool> end_services(Core::State& s) {
  bool clean = true;
  while (!s.services.empty()) {
    auto [name, task] = std::move(s.services.back());
    s.services.pop_back();
    task->abort();
    if (!co_await join_within(task, s.options.stop_wait, stop_clock(s.options))) {
      koru_common::log::warn(kTarget, fmt::format("{} did not stop within {} ms", name,
                                                  s.options.stop_wait.count()));
      clean = false;
    }
  }
  co_return clean;
}

}  // namespace

namespace {

// A start that failed: everything started so far ends, then the error.
asio::awaitable<koru_common::Result<std::unique_ptr<Core>, CoreError>> failed_start(std::unique_ptr<Core> core,
                                                                                     CoreError e) {
  co_await core->stop();
  co_return fail(std::move(e));
}

}  // namespace

asio::awaitable<koru_common::Result<std::unique_ptr<Core>, CoreError>> Core::start(
    const koru_config::RuntimeConfig& config, CoreOptions options, asio::any_io_executor executor) {
  register_builds();
  auto state = std::make_unique<State>(executor);
  State& s = *state;
  s.options = std::move(options);
  // Made before anything can fail: a failed start gives it all back.
  std::unique_ptr<Core> core(new Core(std::move(state)));
  std::optional<CoreError> failed;

  install_resolver_hook(config, s);
  // What the load freed goes back before the rule compile makes its indexes.
  koru_common::heap::release_free_memory_after(config.loaded_bytes);
  s.tunnel = assembly::build_tunnel(config);
  for (const auto& [name, adapter] : koru_config::routing_inputs(config).outbounds) s.outbounds.push_back(adapter);
  // The load's text, tree and parse and the rule compile's indexes are gone
  // by now; what the C library kept of them goes back to the system.
  koru_common::heap::release_free_memory_after(config.loaded_bytes);
  if (auto r = start_dns(config, s); !r) failed = std::move(r.error());
  if (!failed)
    if (auto r = start_mixed(config, s); !r) failed = std::move(r.error());
  if (!failed && s.options.readiness && s.mixed) {
    auto check = s.options.readiness(*s.mixed);
    std::optional<std::string> why = co_await std::move(check);
    if (why) failed = error(CoreError::Kind::Readiness, std::move(*why));
  }
  if (!failed) {
    auto tun = start_tun(config, s);
    auto r = co_await std::move(tun);
    if (!r) failed = std::move(r.error());
  }
  if (failed) {
    auto undo = failed_start(std::move(core), std::move(*failed));
    co_return co_await std::move(undo);
  }
  background::Started background = background::start(config, s.tunnel, s.executor);
  for (auto& [name, task] : background.tasks) s.add(std::move(name), std::move(task));
  s.held = std::move(background.held);
  s.outbounds.insert(s.outbounds.end(), s.held.begin(), s.held.end());
  co_return std::move(core);
}

Core::Core(std::unique_ptr<State> state) : state_(std::move(state)) {}

Core::~Core() {
  if (!state_) return;
  for (auto it = state_->services.rbegin(); it != state_->services.rend(); ++it) it->second->abort();
  if (state_->tunnel) state_->tunnel->close_all_connections();
  remove_resolver_hook(*state_);
}

const std::vector<BoundAddress>& Core::addresses() const { return state_->addresses; }
std::optional<koru_common::SocketAddr> Core::mixed_endpoint() const { return state_->mixed; }
const std::shared_ptr<koru_tunnel::tunnel::Tunnel>& Core::tunnel() const { return state_->tunnel; }

namespace {
asio::awaitable<void> wait_event(std::shared_ptr<koru_common::sync::Event> event) {
  co_await event->wait();
}
}  // namespace

// Not a coroutine: the event is taken now, so the wait outlives the core.
asio::awaitable<void> Core::listener_ended() { return wait_event(state_->listener_ended); }

asio::awaitable<bool> Core::stop() {
  State& s = *state_;
  bool clean = co_await end_services(s);
  // With nothing accepting any more, the tunnel (started right after the
  // hook) ends every connection it relays, both sides, as the API's close
  // does: a connection that a listener handed over outlives that listener's
  // task, and would otherwise go on through a node the user left. One still
  // in its handshake is refused when it comes to register.
  if (s.tunnel) s.tunnel->close_all_connections();
  // Then the groups' health rounds and the outbounds' pools (the kcptun
  // sessions, the idle Snell connections): nothing of the configuration
  // goes on running, or holds a timer or socket of the runtime, once the
  // core has stopped.
  clean = co_await koru_proxy::stop_outbounds(std::move(s.outbounds), s.options.stop_wait,
                                              stop_clock(s.options)) &&
          clean;
  s.outbounds.clear();
  remove_resolver_hook(s);
  s.listener_ended->set();
  co_return clean;
}

}  // namespace koru_core
