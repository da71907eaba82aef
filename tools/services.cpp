#include "services.hpp"

#include <condition_variable>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_dns/server.hpp>
#include <koru_listener/core.hpp>
#include <koru_listener/tun.hpp>
#include <koru_listener/mixed.hpp>

namespace koru_cli {

struct StartedService::Control {
  explicit Control(asio::any_io_executor ex) : strand(asio::make_strand(std::move(ex))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // guarded by mu

  void finish() {
    {
      std::lock_guard lock(mu);
      finished = true;
    }
    cv.notify_all();
  }
};

StartedService::StartedService(std::string name, std::vector<std::string> addresses)
    : name_(std::move(name)), addresses_(std::move(addresses)) {}

StartedService::~StartedService() {
  stop();
  (void)wait(std::chrono::seconds(5));
}

void StartedService::stop() {
  if (!control) return;
  asio::post(control->strand, [c = control] { c->signal.emit(asio::cancellation_type::terminal); });
}

bool StartedService::wait(std::chrono::milliseconds limit) {
  if (!control) return true;
  std::unique_lock lock(control->mu);
  return control->cv.wait_for(lock, limit, [&] { return control->finished; });
}

namespace {

std::string endpoint_text(const asio::ip::address& ip, std::uint16_t port) {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace

koru_common::Result<ServicePtr, std::string> start_dns_server(const koru_config::RuntimeConfig& config,
                                                              asio::any_io_executor ex) {
  const koru_config::DnsSection& dns = config.dns;
  if (!dns.enabled || !dns.listen) return ServicePtr();
  auto resolver = koru_dns::server::server_resolver(dns.resolver);
  if (!resolver) return koru_common::fail(fmt::format("dns: {}", resolver.error()));
  const asio::ip::address ip = dns.listen->ip;
  asio::error_code ec;
  asio::ip::udp::socket udp(ex);
  const asio::ip::udp::endpoint udp_at(ip, dns.listen->port);
  udp.open(udp_at.protocol(), ec);
  if (!ec) udp.bind(udp_at, ec);
  if (ec) return koru_common::fail(fmt::format("dns: cannot bind udp {}: {}", endpoint_text(ip, dns.listen->port),
                                               ec.message()));
  // TCP on the port UDP got (the same one unless the document asked for 0).
  const std::uint16_t port = udp.local_endpoint().port();
  asio::ip::tcp::acceptor tcp(ex);
  const asio::ip::tcp::endpoint tcp_at(ip, port);
  tcp.open(tcp_at.protocol(), ec);
  if (!ec) tcp.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcp.bind(tcp_at, ec);
  if (!ec) tcp.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return koru_common::fail(fmt::format("dns: cannot listen on tcp {}: {}", endpoint_text(ip, port), ec.message()));

  koru_dns::server::DnsServer server =
      koru_dns::server::local_dns_handler(std::move(udp), std::make_shared<koru_dns::server::ResolverHandle>(*resolver));
  server.tcp_listener.emplace(std::move(tcp));

  auto service = std::make_unique<StartedService>(
      "dns", std::vector<std::string>{"udp " + endpoint_text(ip, port), "tcp " + endpoint_text(ip, port)});
  service->control = std::make_shared<StartedService::Control>(ex);
  auto control = service->control;
  asio::co_spawn(control->strand, koru_dns::server::serve(std::move(server)),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control](std::exception_ptr) { control->finish(); }));
  return service;
}

namespace {

// The entry's address; "*" or an empty text is every IPv4 address.
asio::ip::address listen_address(const std::string& text) {
  if (text.empty() || text == "*") return asio::ip::address_v4::any();
  asio::error_code ec;
  const auto ip = asio::ip::make_address(text, ec);
  return ec ? asio::ip::address(asio::ip::address_v4::loopback()) : ip;
}

// Binds the entry's port (0: an ephemeral one). A taken port fails the start:
// the user named it, and clients are pointed at it.
koru_common::Result<asio::ip::tcp::acceptor, std::string> bind_listener(asio::any_io_executor ex,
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
  return koru_common::fail(fmt::format("cannot listen on tcp {}: {}", endpoint_text(ip, port), why));
}

using BoundListeners =
    std::vector<std::pair<asio::ip::tcp::acceptor, std::shared_ptr<const koru_listener::mixed::MixedListenerConfig>>>;

// One accept loop per entry, each on its own strand, until this task is
// cancelled; then every loop is cancelled too.
asio::awaitable<void> serve_listeners(BoundListeners listeners) {
  auto ex = co_await asio::this_coro::executor;
  // Each loop's signal is emitted on the loop's own strand.
  std::vector<std::pair<asio::strand<asio::any_io_executor>, std::shared_ptr<asio::cancellation_signal>>> loops;
  for (auto& [acceptor, settings] : listeners) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto strand = asio::make_strand(ex);
    loops.emplace_back(strand, signal);
    asio::post(strand, [strand, signal, acceptor = std::move(acceptor), settings]() mutable {
      // The completion handler keeps the signal alive for as long as the
      // loop's operations may still reach its slot.
      asio::co_spawn(strand, koru_listener::mixed::run_mixed_listener(std::move(acceptor), settings),
                     asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    });
  }
  asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
  asio::error_code ec;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  for (auto& [strand, signal] : loops)
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
}

}  // namespace

koru_common::Result<ServicePtr, std::string> start_mixed_listeners(const koru_config::RuntimeConfig& config,
                                                                   asio::any_io_executor ex) {
  std::vector<const koru_config::ListenerConfig*> entries;
  for (const auto& entry : config.listeners)
    if (koru_listener::core::is_mixed_kind(entry)) entries.push_back(&entry);
  if (entries.empty()) return ServicePtr();

  auto tunnel = koru_listener::core::build_tunnel(config);
  BoundListeners bound;
  std::vector<std::string> addresses;
  for (const auto* entry : entries) {
    const asio::ip::address ip = listen_address(entry->listen);
    auto acceptor = bind_listener(ex, ip, entry->port);
    if (!acceptor) return koru_common::fail(fmt::format("{}: {}", entry->name, acceptor.error()));
    const auto at = acceptor->local_endpoint();
    addresses.push_back("tcp " + endpoint_text(at.address(), at.port()));
    auto settings = std::make_shared<koru_listener::mixed::MixedListenerConfig>(
        *koru_listener::core::mixed_listener_config(*entry, config, tunnel));
    settings->listen = koru_common::SocketAddr(at.address(), at.port());
    bound.emplace_back(std::move(*acceptor), std::move(settings));
  }

  auto service = std::make_unique<StartedService>("mixed", std::move(addresses));
  service->control = std::make_shared<StartedService::Control>(ex);
  auto control = service->control;
  asio::co_spawn(control->strand, serve_listeners(std::move(bound)),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control](std::exception_ptr) { control->finish(); }));
  return service;
}

namespace {

asio::awaitable<void> serve_tun(std::shared_ptr<koru_listener::tun::TunListenerConfig> config,
                                koru_listener::tun::ReadyNotifier notifier) {
  const koru_common::IoError e = co_await koru_listener::tun::start(*config, notifier, std::nullopt);
  if (notifier.armed()) notifier.fail(e.message());
  koru_common::log::error("koru_cli::services", fmt::format("TUN listener exited: {}", e.message()));
}

}  // namespace

koru_common::Result<ServicePtr, std::string> start_tun_listener(const koru_config::RuntimeConfig& config,
                                                                asio::any_io_executor ex) {
  if (!config.tun.enable) return ServicePtr();
  auto settings = koru_listener::core::tun_listener_config(config, koru_listener::core::build_tunnel(config));
  auto [notifier, ready] = koru_listener::tun::ReadyNotifier::make(ex);
  auto service = std::make_unique<StartedService>(
      "tun", std::vector<std::string>{"device " + settings->options.device_name.value_or("koru-tun")});
  service->control = std::make_shared<StartedService::Control>(ex);
  auto control = service->control;
  asio::co_spawn(control->strand, serve_tun(settings, std::move(notifier)),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control](std::exception_ptr) { control->finish(); }));
  auto value = asio::co_spawn(ex, ready->wait(std::chrono::seconds(30)), asio::use_future).get();
  if (!value) return koru_common::fail(std::string("tun: no readiness within 30s"));
  if (auto* text = std::get_if<std::string>(&*value)) return koru_common::fail("tun: " + *text);
  return service;
}

const std::vector<std::pair<std::string, ServiceStarter>>& service_starters() {
  static const std::vector<std::pair<std::string, ServiceStarter>> kStarters = {
      {"dns", start_dns_server},
      {"mixed", start_mixed_listeners},
      {"tun", start_tun_listener},
  };
  return kStarters;
}

}  // namespace koru_cli
