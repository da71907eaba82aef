#pragma once
// Header fields of a raw DNS message, read in place, and the flag bytes of
// the replies the server writes by hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace koru_dns::server {

namespace wire {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint16_t kQrBit = 0x8000;

// Big-endian u16 at `at` (0 past the end).
inline std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  if (at + 2 > b.size()) return 0;
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint16_t arcount(std::span<const std::uint8_t> query) { return read16(query, 10); }
inline std::uint8_t opcode(std::uint16_t flags) { return static_cast<std::uint8_t>((flags >> 11) & 0x0F); }

// QR set; OPCODE and RD copied; AA and TC clear.
inline std::uint8_t reply_flags_hi(std::uint16_t flags) {
  return static_cast<std::uint8_t>(0x80 | ((flags >> 8) & 0x79));
}
// RA set; Z and AD clear; CD copied; the response code.
inline std::uint8_t reply_flags_lo(std::uint16_t flags, std::uint8_t rcode) {
  return static_cast<std::uint8_t>(0x80 | (flags & 0x10) | (rcode & 0x0F));
}

}  // namespace wire

// A TTL in whole seconds for a reply: at least 1, at most 2^32 - 1.
std::uint32_t reply_ttl(std::chrono::nanoseconds ttl);

}  // namespace koru_dns::server
