#include "tarvo_subscription/address_policy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace tarvo_subscription {
namespace {

struct V4Range {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

constexpr std::array<V4Range, 14> kBlockedV4{{
    {v4(0, 0, 0, 0), 8},         // "this network", 0.0.0.0 included
    {v4(10, 0, 0, 0), 8},        //
    {v4(127, 0, 0, 0), 8},       // loopback
    {v4(172, 16, 0, 0), 12},     //
    {v4(192, 168, 0, 0), 16},    //
    {v4(169, 254, 0, 0), 16},    // link-local
    {v4(255, 255, 255, 255), 32},
    {v4(224, 0, 0, 0), 4},       // multicast
    {v4(198, 18, 0, 0), 15},     // benchmarking
    {v4(192, 0, 2, 0), 24},      // documentation
    {v4(198, 51, 100, 0), 24},   //
    {v4(203, 0, 113, 0), 24},    //
    {v4(100, 64, 0, 0), 10},     // shared address space
    {v4(240, 0, 0, 0), 4},       // reserved
}};

bool blocked_v4(std::uint32_t a) {
  return std::any_of(kBlockedV4.begin(), kBlockedV4.end(), [a](const V4Range& r) {
    const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
    return (a & mask) == r.base;
  });
}

// Whether the first `bits` bits of the address equal those of `prefix`.
bool in_prefix(const asio::ip::address_v6::bytes_type& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  const auto* p = prefix.begin();
  for (int i = 0; i < bits; i += 8) {
    const int take = std::min(8, bits - i);
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((a[static_cast<std::size_t>(i / 8)] & mask) != (p[i / 8] & mask)) return false;
  }
  return true;
}

bool blocked_v6(const asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  // IPv4-mapped (::ffff:0:0/96) and IPv4-compatible (::/96, :: and ::1
  // included) addresses: the IPv4 rows decide.
  const bool mapped = in_prefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96);
  const bool compatible = in_prefix(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96);
  if (mapped || compatible) return blocked_v4(v4(b[12], b[13], b[14], b[15]));
  return in_prefix(b, {0xFF}, 8) ||                                         // multicast
         in_prefix(b, {0xFE, 0x80}, 10) ||                                  // link-local
         in_prefix(b, {0xFC}, 7) ||                                         // unique local
         in_prefix(b, {0xFE, 0xC0}, 10) ||                                  // site-local
         in_prefix(b, {0x20, 0x01, 0x0D, 0xB8}, 32) ||                      // documentation
         in_prefix(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96);  // NAT64
}

std::optional<koru_common::IpAddr> literal(std::string_view text) {
  while (text.starts_with('[')) text.remove_prefix(1);
  while (text.ends_with(']')) text.remove_suffix(1);
  std::error_code ec;
  const std::string s(text);
  const auto a4 = asio::ip::make_address_v4(s, ec);
  if (!ec) return koru_common::IpAddr(a4);
  const auto a6 = asio::ip::make_address_v6(s, ec);
  if (!ec) return koru_common::IpAddr(a6);
  return std::nullopt;
}

std::string normalised_host(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

}  // namespace

bool is_blocked_ip(const koru_common::IpAddr& address) noexcept {
  if (address.is_v4()) return blocked_v4(address.to_v4().to_uint());
  return blocked_v6(address.to_v6());
}

bool is_blocked_host(std::string_view host) {
  const std::string h = normalised_host(host);
  if (h == "localhost" || h == "::" || h == "::1" || h == "0.0.0.0") return true;
  const auto ip = literal(h);
  return ip && is_blocked_ip(*ip);
}

AddressPolicy& AddressPolicy::admit(koru_common::SocketAddr address) {
  admitted_.push_back(address);
  return *this;
}

bool AddressPolicy::allows(const koru_common::SocketAddr& address) const noexcept {
  if (std::find(admitted_.begin(), admitted_.end(), address) != admitted_.end()) return true;
  return !is_blocked_ip(address.ip);
}

bool AddressPolicy::blocks_host(std::string_view host, std::uint16_t port) const {
  if (!is_blocked_host(host)) return false;
  const auto ip = literal(normalised_host(host));
  return !(ip && std::find(admitted_.begin(), admitted_.end(), koru_common::SocketAddr{*ip, port}) != admitted_.end());
}

}  // namespace tarvo_subscription
