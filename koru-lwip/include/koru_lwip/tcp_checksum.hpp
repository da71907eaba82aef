#pragma once
// The TCP segments the stack sends, as a device that finishes their checksums
// sees them: the stack writes only the pseudo-header's sum into a segment's
// checksum field, and the device marks the same segments for the system to
// complete. Both go by `tcp_header_at`, so they agree on which those are.
//
//   if (std::size_t ip = tcp_header_at(packet); ip != 0) ... mark for checksum at ip + 16 ...

#include <cstddef>
#include <cstdint>
#include <span>

namespace koru_lwip {

// Where the TCP header of a TCP packet starts: 20 for IPv4 without options
// and not a fragment, 40 for IPv6 without extension headers; 0 for anything
// else (the stack sends its TCP segments in one of these two forms).
std::size_t tcp_header_at(std::span<const std::uint8_t> packet) noexcept;

// The one's complement sum of the TCP pseudo-header (addresses, protocol and
// `tcp_len`, the TCP header and payload's length), folded and not
// complemented: what a segment marked for checksum carries in that field.
// `ip` is 20 (IPv4) or 40 (IPv6), as `tcp_header_at` gives it.
std::uint16_t pseudo_header_sum(std::span<const std::uint8_t> packet, std::size_t ip,
                                std::size_t tcp_len) noexcept;

}  // namespace koru_lwip
