#include <koru_listener/services.hpp>

#include <condition_variable>
#include <mutex>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include <koru_config/core_parts.hpp>
#include <koru_dns/server.hpp>
#include <koru_tunnel/tunnel.hpp>

#include "koru_listener/mixed.hpp"

namespace koru_listener::services {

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
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port)
                    : fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace

koru_common::Result<ServicePtr, std::string> start_dns_server(koru_config::RuntimeConfig& config,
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
  if (ec)
    return koru_common::fail(
        fmt::format("dns: cannot bind udp {}: {}", endpoint_text(ip, dns.listen->port), ec.message()));
  // TCP on the port UDP got (the same one unless the document asked for 0).
  const std::uint16_t port = udp.local_endpoint().port();
  asio::ip::tcp::acceptor tcp(ex);
  const asio::ip::tcp::endpoint tcp_at(ip, port);
  tcp.open(tcp_at.protocol(), ec);
  if (!ec) tcp.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tcp.bind(tcp_at, ec);
  if (!ec) tcp.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return koru_common::fail(
        fmt::format("dns: cannot listen on tcp {}: {}", endpoint_text(ip, port), ec.message()));

  koru_dns::server::DnsServer server = koru_dns::server::local_dns_handler(
      std::move(udp), std::make_shared<koru_dns::server::ResolverHandle>(*resolver));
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

std::shared_ptr<koru_tunnel::tunnel::Tunnel> build_core_tunnel(koru_config::RuntimeConfig& config) {
  koru_config::CoreProxyTable proxies = koru_config::core_proxies(config);
  auto builtin = [&](std::string_view name) {
    const auto it = proxies.find(name);
    return it == proxies.end() ? nullptr : it->second;
  };
  auto tunnel = std::make_shared<koru_tunnel::tunnel::Tunnel>(
      builtin("DIRECT"), builtin("REJECT"),
      koru_tunnel::tunnel::TunnelSettings{config.general.find_process_mode});
  tunnel->set_resolver(config.dns.resolver);
  tunnel->set_mode(config.general.mode);
  if (config.general.tcp_idle_timeout) tunnel->set_tcp_idle_timeout(*config.general.tcp_idle_timeout);
  tunnel->set_conn_notes(config.general.connection_notes);
  tunnel->update_proxies(std::move(proxies));
  auto sub_rules = koru_config::core_sub_rules(config);
  tunnel->update_rules(koru_config::take_core_rules(config),
                       sub_rules.empty() ? std::nullopt : std::optional(std::move(sub_rules)));
  return tunnel;
}

koru_common::Result<ServicePtr, std::string> start_mixed_listener(koru_config::RuntimeConfig& config,
                                                                  asio::any_io_executor ex) {
  const koru_config::ListenerConfig* mixed = nullptr;
  for (const auto& l : config.listeners)
    if (std::holds_alternative<koru_config::MixedListener>(l.kind)) {
      mixed = &l;
      break;
    }
  if (!mixed) return ServicePtr();
  asio::error_code ec;
  const auto ip = asio::ip::make_address(mixed->listen, ec);
  if (ec) return koru_common::fail(fmt::format("mixed: bad listen address {}", mixed->listen));
  asio::ip::tcp::acceptor acceptor(ex);
  const asio::ip::tcp::endpoint at(ip, mixed->port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return koru_common::fail(
        fmt::format("mixed: cannot listen on tcp {}: {}", endpoint_text(ip, mixed->port), ec.message()));
  const std::uint16_t port = acceptor.local_endpoint().port();

  auto settings = std::make_shared<mixed::MixedListenerConfig>();
  settings->name = mixed->name;
  settings->listen = koru_common::SocketAddr{ip, port};
  settings->max_connections = mixed->max_connections;
  settings->keepalive = {config.tcp_keepalive.enabled, config.tcp_keepalive.idle,
                         config.tcp_keepalive.interval, config.tcp_keepalive.probes};
  settings->lan_allowed_ips = config.lan_acl;
  settings->special_route = mixed->special_route;
  settings->tunnel = build_core_tunnel(config);

  auto service =
      std::make_unique<StartedService>("mixed", std::vector<std::string>{"tcp " + endpoint_text(ip, port)});
  service->control = std::make_shared<StartedService::Control>(ex);
  auto control = service->control;
  asio::co_spawn(control->strand, mixed::run_mixed_listener(std::move(acceptor), std::move(settings)),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control](std::exception_ptr) { control->finish(); }));
  return service;
}

const std::vector<std::pair<std::string, ServiceStarter>>& service_starters() {
  static const std::vector<std::pair<std::string, ServiceStarter>> kStarters = {
      {"dns", start_dns_server},
      {"mixed", start_mixed_listener},
  };
  return kStarters;
}

}  // namespace koru_listener::services
