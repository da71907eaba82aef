/*
 * Finds the TCP header of an unfragmented IPv4 or IPv6 packet and sums its pseudo-header; the
 * offset tcp_header_at returns, 20 or 40, is the ip that pseudo_header_sum expects.
 */
#include "koru_lwip/tcp_checksum.hpp"

namespace koru_lwip {

namespace {

std::uint32_t be16(const std::uint8_t* p) noexcept { return std::uint32_t(p[0]) << 8 | p[1]; }

std::uint32_t sum_be16(const std::uint8_t* p, std::size_t len) noexcept {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += be16(p + i);
  return sum;
}

}  // namespace

std::size_t tcp_header_at(std::span<const std::uint8_t> p) noexcept {
  // 0x3FFF covers more-fragments and the offset, so 0x4000 (don't fragment) passes.
  if (p.size() >= 40 && p[0] == 0x45 && p[9] == 6 && (be16(&p[6]) & 0x3FFF) == 0) return 20;
  if (p.size() >= 60 && p[0] >> 4 == 6 && p[6] == 6) return 40;
  return 0;
}

std::uint16_t pseudo_header_sum(std::span<const std::uint8_t> packet, std::size_t ip,
                                std::size_t tcp_len) noexcept {
  // IPv4: source and destination at 12, 8 bytes; IPv6: at 8, 32 bytes.
  std::uint32_t sum = ip == 20 ? sum_be16(packet.data() + 12, 8) : sum_be16(packet.data() + 8, 32);
  sum += 6 + static_cast<std::uint32_t>(tcp_len);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folded to 16 bits but not complemented.
  return static_cast<std::uint16_t>(sum);
}

}  // namespace koru_lwip
