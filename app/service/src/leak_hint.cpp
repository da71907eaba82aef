#include "pendra_service/leak_hint.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <koru_common/net.hpp>

namespace pendra_service {

namespace {

bool equal_folded(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ends_with_folded(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && equal_folded(text.substr(text.size() - suffix.size()), suffix);
}

// The address a host text names: bare or bracketed, "%zone" dropped.
std::optional<koru_common::IpAddr> host_address(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  return koru_common::net::parse_ip_literal(host);
}

bool private_v4(const asio::ip::address_v4::bytes_type& b) noexcept {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
         (b[0] == 169 && b[1] == 254);
}

bool private_address(const koru_common::IpAddr& ip) noexcept {
  if (ip.is_v4()) return private_v4(ip.to_v4().to_bytes());
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return private_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  const auto b = v6.to_bytes();
  return v6.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace

bool is_private_host(std::string_view host) noexcept {
  if (const auto ip = host_address(host)) return private_address(*ip);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return equal_folded(host, "localhost") || ends_with_folded(host, ".local");
}

bool is_direct_rule(std::string_view rule) noexcept { return equal_folded(rule, "direct"); }

bool is_direct_leak(std::string_view rule, std::string_view host) noexcept {
  return is_direct_rule(rule) && !is_private_host(host);
}

}  // namespace pendra_service
