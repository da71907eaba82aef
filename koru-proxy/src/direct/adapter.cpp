#include "direct/adapter.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <koru_common/conn_notes.hpp>
#include <koru_common/dial.hpp>
#include <koru_common/net.hpp>
#include <koru_common/own_endpoints.hpp>
#include <koru_common/time/clock.hpp>

namespace koru_proxy {

using koru_common::AdapterType;
using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::IpAddr;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
using koru_common::SocketAddr;
namespace socket_protect = koru_common::socket_protect;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool is_ip_literal(std::string_view host) { return koru_common::net::parse_ip_literal(host).has_value(); }

// Addresses to candidates through the dial's family preference.
asio::awaitable<Result<std::vector<SocketAddr>, ProxyError>> to_candidates(const std::vector<IpAddr>& addresses,
                                                                          std::string_view host,
                                                                          std::uint16_t port) {
  std::vector<SocketAddr> list;
  list.reserve(addresses.size());
  for (const IpAddr& ip : addresses) list.push_back(SocketAddr{ip, port});
  const auto context = co_await socket_protect::current_dial_context();
  auto ordered = socket_protect::resolve_candidates(std::move(list), context.ip_version);
  if (!ordered) {
    co_return fail(ProxyError::io(
        IoError(ordered.error().kind(), fmt::format("direct: {}:{}: {}", host, port, ordered.error().message()))));
  }
  co_return std::move(*ordered);
}

// Drops the candidates that would come back to one of this proxy's own
// listeners; an error when none is left.
Result<void, ProxyError> drop_own_listeners(std::vector<SocketAddr>& candidates) {
  std::optional<SocketAddr> refused;
  std::erase_if(candidates, [&](const SocketAddr& candidate) {
    if (!koru_common::own_endpoints::listener_reached(candidate)) return false;
    if (!refused) refused = candidate;
    return true;
  });
  if (!candidates.empty() || !refused) return {};
  return fail(ProxyError::proxy(fmt::format(
      "direct: refusing to dial {}: it is this proxy's own listener (a request aimed at the proxy itself "
      "would loop)",
      refused->to_string())));
}

}  // namespace

DirectAdapter::DirectAdapter(AdapterType kind, std::shared_ptr<koru_common::HostResolver> direct_resolver,
                             std::optional<std::chrono::milliseconds> attempt_timeout)
    : kind_(kind == AdapterType::Compatible ? AdapterType::Compatible : AdapterType::Direct),
      direct_resolver_(std::move(direct_resolver)),
      attempt_timeout_(attempt_timeout) {}

std::string_view DirectAdapter::name() const noexcept {
  return kind_ == AdapterType::Compatible ? "COMPATIBLE" : "DIRECT";
}

void DirectAdapter::set_direct_resolver(std::shared_ptr<koru_common::HostResolver> resolver) {
  std::unique_lock lock(mu_);
  direct_resolver_ = std::move(resolver);
}

std::shared_ptr<koru_common::HostResolver> DirectAdapter::direct_resolver() const {
  std::shared_lock lock(mu_);
  return direct_resolver_;
}

asio::awaitable<Result<std::vector<SocketAddr>, ProxyError>> DirectAdapter::resolve_destination(
    const Metadata& metadata) const {
  const std::string host(metadata.host.view());
  const std::uint16_t port = metadata.destination_port;
  const auto resolver = direct_resolver();
  const bool fake_ip_udp = metadata.network == koru_common::NetworkType::Udp &&
                           metadata.destination_ip.has_value() &&
                           metadata.dns_mode == koru_common::DnsMode::FakeIp;
  if (resolver && !host.empty() && !is_ip_literal(host) && !fake_ip_udp) {
    if (auto hosts = resolver->lookup_hosts(host); hosts && !hosts->empty()) {
      co_await koru_common::conn_notes::push(koru_common::kNoteResolve, "hosts: {} → {}", host,
                                             hosts->front().to_string());
      co_return co_await to_candidates(*hosts, host, port);
    }
    auto addresses = co_await resolver->lookup(host);
    if (!addresses) co_return fail(ProxyError::dns(fmt::format("direct: failed to resolve {}", host)));
    if (addresses->empty()) co_return fail(ProxyError::dns(fmt::format("direct: no address for {}", host)));
    co_return co_await to_candidates(*addresses, host, port);
  }
  if (metadata.destination_ip) co_return std::vector<SocketAddr>{SocketAddr{*metadata.destination_ip, port}};
  if (auto ip = koru_common::net::parse_ip_literal(host)) co_return std::vector<SocketAddr>{SocketAddr{*ip, port}};
  if (host.empty()) co_return fail(ProxyError::proxy("direct: metadata has no destination"));
  // The core's resolver when one is installed, else the platform's lookup;
  // both come back ordered by the dial's family preference.
  auto resolved = co_await socket_protect::resolve(host, port);
  if (!resolved) {
    if (socket_protect::installed_host_resolver())
      co_return fail(ProxyError::dns(fmt::format("direct: failed to resolve {}", host)));
    co_return fail(ProxyError::io(std::move(resolved.error())));
  }
  if (resolved->empty()) co_return fail(ProxyError::dns(fmt::format("direct: no address for {}:{}", host, port)));
  co_return std::move(*resolved);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> DirectAdapter::dial_tcp(const Metadata& metadata) {
  auto candidates = co_await resolve_destination(metadata);
  if (!candidates) co_return fail(std::move(candidates.error()));
  if (auto own = drop_own_listeners(*candidates); !own) co_return fail(std::move(own.error()));
  const auto timeout = attempt_timeout_;
  auto socket = co_await socket_protect::race_tcp_candidates(
      std::move(*candidates), socket_protect::kCandidateRacing,
      [timeout](SocketAddr address) { return direct::dial_candidate(address, timeout); });
  if (!socket) co_return fail(ProxyError::io(std::move(socket.error())));
  asio::error_code ignored;
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return ProxyStreamPtr(std::make_unique<koru_common::TcpProxyStream>(std::move(*socket)));
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> DirectAdapter::dial_udp(const Metadata& metadata) {
  const std::string_view host = metadata.host.view();
  if (direct_resolver() && !host.empty() && !is_ip_literal(host)) {
    auto candidates = co_await resolve_destination(metadata);
    if (!candidates) co_return fail(std::move(candidates.error()));
    std::optional<IoError> remembered;
    for (const SocketAddr& candidate : *candidates) {
      const SocketAddr peer = socket_protect::to_canonical_socket_addr(candidate);
      auto socket = co_await socket_protect::bind_udp_for(peer.ip);
      if (!socket) {
        remembered = socket_protect::pick_error(std::move(remembered), std::move(socket.error()));
        continue;
      }
      auto [ec] = co_await socket->async_connect(peer.endpoint<asio::ip::udp>(), kTuple);
      if (ec) {
        remembered = socket_protect::pick_error(std::move(remembered), IoError::from_error_code(ec));
        continue;
      }
      socket_protect::set_udp_recv_buffer(*socket);
      co_return PacketConnPtr(std::make_shared<koru_common::UdpPacketConn>(std::move(*socket), peer));
    }
    if (remembered) co_return fail(ProxyError::io(std::move(*remembered)));
    co_return fail(ProxyError::io(IoError(IoErrorKind::NotFound,
        fmt::format("direct udp: no candidates for {}:{}", host, metadata.destination_port))));
  }
  IpAddr bind_for = asio::ip::address_v4::any();
  if (metadata.destination_ip) {
    bind_for = *metadata.destination_ip;
  } else if (auto ip = koru_common::net::parse_ip_literal(host)) {
    bind_for = *ip;
  }
  auto socket = co_await socket_protect::bind_udp_for(bind_for);
  if (!socket) co_return fail(ProxyError::io(std::move(socket.error())));
  socket_protect::set_udp_recv_buffer(*socket);
  co_return PacketConnPtr(std::make_shared<koru_common::UdpPacketConn>(std::move(*socket), std::nullopt));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> DirectAdapter::connect_over(ProxyStreamPtr stream,
                                                                                const Metadata&) {
  co_return std::move(stream);
}

namespace direct {

asio::awaitable<IoResult<socket_protect::TcpStream>> dial_candidate(SocketAddr address,
                                                                   std::optional<std::chrono::milliseconds> timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto as_candidate_error = [](IoError e) {
    return ProxyError::io(std::move(e)).into_io_error("direct candidate");
  };
  if (!timeout) {
    auto socket = co_await socket_protect::connect_protected(address);
    if (!socket) co_return fail(as_candidate_error(std::move(socket.error())));
    co_return std::move(*socket);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(koru_common::time::deadline_after(std::chrono::steady_clock::now(), *timeout));
  auto raced = co_await (socket_protect::connect_protected(address) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return fail(IoError(IoErrorKind::TimedOut, fmt::format("direct: connect to {} timed out after {}s",
                                                              address.to_string(),
                                                              koru_common::dial::format_seconds(*timeout))));
  }
  auto socket = std::move(std::get<0>(raced));
  if (!socket) co_return fail(as_candidate_error(std::move(socket.error())));
  co_return std::move(*socket);
}

}  // namespace direct
}  // namespace koru_proxy
