#include "socks_addr.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace koru_proxy::socks_addr {

using koru_common::SocketAddr;

std::uint16_t Target::port() const noexcept {
  if (const auto* a = std::get_if<SocketAddr>(&value)) return a->port;
  return std::get<Domain>(value).port;
}

std::string Target::to_string() const {
  if (const auto* a = std::get_if<SocketAddr>(&value)) return a->to_string();
  const auto& d = std::get<Domain>(value);
  return fmt::format("{}:{}", d.host, d.port);
}

namespace {

koru_common::IpAddr canonical(koru_common::IpAddr ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

}  // namespace

void append_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

std::size_t encoded_size(const Target& target) noexcept {
  if (const auto* a = std::get_if<SocketAddr>(&target.value)) return canonical(a->ip).is_v4() ? 7 : 19;
  return 4 + std::min<std::size_t>(std::get<Target::Domain>(target.value).host.size(), 255);
}

void append(std::vector<std::uint8_t>& out, const SocketAddr& address) {
  const auto ip = canonical(address.ip);
  if (ip.is_v4()) {
    out.push_back(0x01);
    const auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(0x04);
    const auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  append_port(out, address.port);
}

void append(std::vector<std::uint8_t>& out, const Target& target) {
  if (const auto* a = std::get_if<SocketAddr>(&target.value)) return append(out, *a);
  const auto& d = std::get<Target::Domain>(target.value);
  const std::size_t n = std::min<std::size_t>(d.host.size(), 255);
  out.push_back(0x03);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), d.host.begin(), d.host.begin() + static_cast<std::ptrdiff_t>(n));
  append_port(out, d.port);
}

koru_common::Result<Parsed, ParseError> parse(std::span<const std::uint8_t> b) {
  if (b.empty()) return koru_common::fail(ParseError::Truncated);
  auto port_at = [&](std::size_t i) { return static_cast<std::uint16_t>((b[i] << 8) | b[i + 1]); };
  switch (b[0]) {
    case 0x01: {
      if (b.size() < 7) return koru_common::fail(ParseError::Truncated);
      asio::ip::address_v4::bytes_type v4;
      std::copy_n(b.begin() + 1, 4, v4.begin());
      return Parsed{Target::socket(SocketAddr{asio::ip::address_v4(v4), port_at(5)}), 7};
    }
    case 0x04: {
      if (b.size() < 19) return koru_common::fail(ParseError::Truncated);
      asio::ip::address_v6::bytes_type v6;
      std::copy_n(b.begin() + 1, 16, v6.begin());
      return Parsed{Target::socket(SocketAddr{asio::ip::address_v6(v6), port_at(17)}), 19};
    }
    case 0x03: {
      if (b.size() < 2) return koru_common::fail(ParseError::Truncated);
      const std::size_t n = b[1];
      if (b.size() < 4 + n) return koru_common::fail(ParseError::Truncated);
      std::string host(reinterpret_cast<const char*>(b.data() + 2), n);
      return Parsed{Target::domain(std::move(host), port_at(2 + n)), 4 + n};
    }
    default:
      return koru_common::fail(ParseError::UnknownType);
  }
}

}  // namespace koru_proxy::socks_addr
