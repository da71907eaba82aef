#include "socks5/udp_source.hpp"

#include <koru_common/net.hpp>

namespace koru_proxy {

namespace {

koru_common::IpAddr unmapped(const koru_common::IpAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace

bool udp_source_matches(const koru_common::Address& expected, const koru_common::SocketAddr& source) {
  if (const auto* d = expected.domain()) return d->port == source.port;
  const auto& e = *expected.socket_addr();
  const auto a = unmapped(e.ip);
  const auto b = unmapped(source.ip);
  if (a.is_v4() != b.is_v4()) return false;
  const bool same = a.is_v4() ? a.to_v4() == b.to_v4() : a.to_v6().to_bytes() == b.to_v6().to_bytes();
  return same && e.port == source.port;
}

koru_common::Address address_from_host_port(std::string_view host, std::uint16_t port) {
  if (auto ip = koru_common::net::parse_ip_literal(host)) {
    koru_common::IpAddr addr = *ip;
    if (addr.is_v6()) addr = asio::ip::address_v6(addr.to_v6().to_bytes());  // scope id 0
    return koru_common::Address::socket(addr, port);
  }
  return koru_common::Address::domain(koru_common::CompactText(host), port);
}

}  // namespace koru_proxy
