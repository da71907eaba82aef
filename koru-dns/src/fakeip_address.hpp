#pragma once
// Fake-IP range arithmetic: an address as an unsigned number in network
// order (32 bits for IPv4, 128 for IPv6) and back, and the walk of a pool's
// cursor over the addresses it hands out.

#include <cstdint>

#include <asio/ip/address.hpp>

#include <koru_common/inbound_access.hpp>
#include <koru_dns/fakeip_store.hpp>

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

// The addresses a pool over a prefix hands out, [first, last): network + 4
// up to the broadcast address. The cursor holds the address handed out most
// recently (first - 1 before the first one); one step past last - 1 wraps to
// first and sets the cycle flag.
struct AllocationRange {
  asio::ip::address first;
  asio::ip::address last;

  // For a prefix of at least 4 host addresses (FakeIpPool::create checks).
  static AllocationRange of(const koru_common::inbound_access::IpNet& prefix) noexcept {
    const bool v4 = prefix.network.is_v4();
    const U128 mask = host_mask(width(prefix.network), prefix.prefix);
    const U128 net = to_number(prefix.network) & ~mask;
    return {from_number(v4, net + 4), from_number(v4, net | mask)};
  }

  // Same family and first <= ip < last.
  bool holds(const asio::ip::address& ip) const noexcept {
    if (ip.is_v4() != first.is_v4()) return false;
    const U128 n = to_number(ip);
    return n >= to_number(first) && n < to_number(last);
  }

  U128 size() const noexcept { return to_number(last) - to_number(first); }

  // The cursor `n` steps after `c` (c.offset in [first - 1, last), n <= size).
  Cursor advance(const Cursor& c, U128 n) const noexcept {
    U128 at = to_number(c.offset) + n;
    bool cycle = c.cycle;
    if (at >= to_number(last)) {
      cycle = true;
      at = to_number(first) + (at - to_number(last)) % size();
    }
    return Cursor{from_number(first.is_v4(), at), cycle};
  }

  // The steps from `from` to `to` along the walk, both in [first - 1, last):
  // 0 when equal, else 1 up to size - 1 (or size from first - 1 to last - 1).
  U128 steps(const asio::ip::address& from, const asio::ip::address& to) const noexcept {
    const U128 f = to_number(from);
    const U128 t = to_number(to);
    if (t >= f) return t - f;
    return (to_number(last) - f) + (t - to_number(first));
  }
};

}  // namespace koru_dns::fakeip::address_math
