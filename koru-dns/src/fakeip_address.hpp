#pragma once
// Fake-IP range arithmetic: an address as an unsigned number in network
// order (32 bits for IPv4, 128 for IPv6) and back.

#include <cstdint>

#include <asio/ip/address.hpp>

namespace koru_dns::fakeip::address_math {

using U128 = unsigned __int128;

inline unsigned width(const asio::ip::address& ip) noexcept { return ip.is_v4() ? 32 : 128; }

inline U128 to_number(const asio::ip::address& ip) noexcept {
  if (ip.is_v4()) return ip.to_v4().to_uint();
  U128 v = 0;
  for (std::uint8_t b : ip.to_v6().to_bytes()) v = (v << 8) | b;
  return v;
}

// `v` taken modulo 2^32 for IPv4.
inline asio::ip::address from_number(bool v4, U128 v) noexcept {
  if (v4) return asio::ip::address_v4(static_cast<std::uint32_t>(v));
  asio::ip::address_v6::bytes_type bytes{};
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return asio::ip::address_v6(bytes);
}

// The host bits of a prefix of `len` bits (len clamped to the width).
inline U128 host_mask(unsigned bits, unsigned len) noexcept {
  if (len >= bits) return 0;
  const unsigned host = bits - len;
  const U128 all = bits == 128 ? ~U128{0} : ((U128{1} << bits) - 1);
  return host == 128 ? all : ((U128{1} << host) - 1) & all;
}

}  // namespace koru_dns::fakeip::address_math
