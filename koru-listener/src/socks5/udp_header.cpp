#include "socks5/udp_header.hpp"

#include <fmt/format.h>

#include <koru_common/net.hpp>
#include <koru_common/unicode_text.hpp>

namespace koru_listener::socks5_udp {

using koru_common::fail;

koru_common::Result<UdpRequest, std::string> parse_udp_request(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n <= 3) return fail(std::string("short UDP request"));
  if (d[2] != 0) return fail(std::string("fragmented UDP datagram not supported"));
  const auto port_at = [&](std::size_t at) { return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]); };
  UdpRequest r;
  switch (d[3]) {
    case 1: {
      if (n < 10) return fail(std::string("truncated v4 UDP request"));
      asio::ip::address_v4::bytes_type a;
      std::copy(d.begin() + 4, d.begin() + 8, a.begin());
      r.destination = koru_common::IpAddr(asio::ip::address_v4(a));
      r.port = port_at(8);
      r.header_len = 10;
      return r;
    }
    case 3: {
      if (n == 4) return fail(std::string("missing domain length"));
      const std::size_t len = d[4];
      if (n < len + 7) return fail(std::string("truncated domain UDP request"));
      std::string name(reinterpret_cast<const char*>(d.data() + 5), len);
      if (!koru_common::unicode_text::is_utf8(name)) return fail(std::string("non-utf8 domain"));
      if (!koru_common::net::is_valid_host(name))
        return fail(fmt::format("domain {} is not a hostname", name));
      r.port = port_at(5 + len);
      r.destination = std::move(name);
      r.header_len = len + 7;
      return r;
    }
    case 4: {
      if (n < 22) return fail(std::string("truncated v6 UDP request"));
      asio::ip::address_v6::bytes_type a;
      std::copy(d.begin() + 4, d.begin() + 20, a.begin());
      r.destination = koru_common::IpAddr(asio::ip::address_v6(a));
      r.port = port_at(20);
      r.header_len = 22;
      return r;
    }
    default:
      return fail(fmt::format("unknown atyp {:#04x}", d[3]));
  }
}

void encode_reply(koru_common::SocketAddr from, std::span<const std::uint8_t> payload,
                  std::vector<std::uint8_t>& out) {
  out.insert(out.end(), {0, 0, 0});
  if (from.ip.is_v4()) {
    out.push_back(1);
    const auto b = from.ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(4);
    const auto b = from.ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(from.port >> 8));
  out.push_back(static_cast<std::uint8_t>(from.port));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace koru_listener::socks5_udp
