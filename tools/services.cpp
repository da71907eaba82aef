#include "services.hpp"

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

#include <koru_dns/server.hpp>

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

const std::vector<std::pair<std::string, ServiceStarter>>& service_starters() {
  static const std::vector<std::pair<std::string, ServiceStarter>> kStarters = {
      {"dns", start_dns_server},
  };
  return kStarters;
}

}  // namespace koru_cli
