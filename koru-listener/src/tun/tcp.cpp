#include "tun/tcp.hpp"

#include <koru_common/log.hpp>
#include <koru_common/metadata.hpp>
#include <koru_tunnel/dns_handle.hpp>
#include <koru_tunnel/tcp_handler.hpp>

#include "koru_listener/inbound.hpp"
#include "stream_sniff.hpp"
#include "tun/udp.hpp"

namespace koru_listener::tun {

namespace {
constexpr std::string_view kTarget = "koru_listener::tun";
constexpr std::uint16_t kDnsPort = 53;

std::string text(const asio::ip::tcp::endpoint& ep) { return koru_common::SocketAddr::from(ep).to_string(); }

}  // namespace

koru_common::Metadata tun_tcp_metadata(const asio::ip::tcp::endpoint& source,
                                       const asio::ip::tcp::endpoint& destination,
                                       const std::string& listener_name,
                                       const std::optional<koru_config::ListenerSpecialRoute>& route_pair) {
  koru_common::Metadata m;
  m.network = koru_common::NetworkType::Tcp;
  m.inbound_type = koru_common::InboundType::Tun;
  m.source_ip = source.address();
  m.source_port = source.port();
  m.destination_ip = destination.address();
  m.destination_port = destination.port();
  m.inbound_name = koru_common::CompactText(listener_name);
  apply_special_route(route_pair, m);
  return m;
}

asio::awaitable<void> handle_tun_tcp(koru_common::ProxyStreamPtr stream, asio::ip::tcp::endpoint source,
                                     asio::ip::tcp::endpoint destination, std::string listener_name,
                                     std::optional<koru_config::ListenerSpecialRoute> route_pair,
                                     std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel,
                                     koru_dns::server::QueryPermitsPtr dns_permits,
                                     koru_dns::server::QueryPermits::Permit permit,
                                     std::shared_ptr<const sniffer::Sniffer> sniffer, bool tcp_dns,
                                     std::chrono::milliseconds first_payload_wait) {
  // Held until the connection is over, whichever way it ends.
  const koru_dns::server::QueryPermits::Permit held = std::move(permit);

  auto first = co_await stream_sniff::read_first_payload(*stream, first_payload_wait);
  if (!first) {
    KORU_LOG(Debug, kTarget,
             fmt::format("tun TCP: dropping {} -> {} before payload: {}", text(source), text(destination),
                         first.error().message()));
    co_return;
  }
  std::vector<std::uint8_t> prefix = std::move(*first);
  if (prefix.empty()) {
    KORU_LOG(Debug, kTarget,
             fmt::format("tun TCP: {} -> {} silent for {}ms, dialing without prefix", text(source),
                         text(destination), first_payload_wait.count()));
  }

  if (tcp_dns && destination.port() == kDnsPort) {
    koru_common::ProxyStreamPtr dns_stream = stream_sniff::with_prefix(std::move(prefix), std::move(stream));
    auto served = co_await koru_dns::server::serve_tcp_connection(
        *dns_stream, koru_tunnel::dns_resolver_handle(tunnel), std::move(dns_permits));
    if (!served) {
      KORU_LOG(Debug, kTarget,
               fmt::format("tun TCP DNS: {} -> {}: {}", text(source), text(destination),
                           served.error().message()));
    }
    co_return;
  }

  koru_common::Metadata m = tun_tcp_metadata(source, destination, listener_name, route_pair);

  if (sniffer) {
    note_connection(koru_tunnel::current_dns_resolver(*tunnel).get(), m);
    co_await stream_sniff::complete_tls_prefix(*stream, prefix, sniffer->timeout());
    sniffer->sniff_tcp_payload(prefix, m);
  }

  co_await koru_tunnel::tcp::handle_tcp(
      std::move(tunnel), stream_sniff::with_prefix(std::move(prefix), std::move(stream)), std::move(m));
}

}  // namespace koru_listener::tun
