#pragma once
// The QUIC variable-length integer writer (RFC 9000 section 16) of the
// authentication request, the TCP request and the UDP messages.

#include <cstdint>
#include <vector>

#include <koru_common/result.hpp>

#include "hysteria2/error.hpp"

namespace koru_proxy::hysteria2 {

inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Appends `value` in the shortest form; above 2^62 - 1 nothing is appended
// and the result is Protocol "QUIC varint overflow".
koru_common::Result<void, Hysteria2Error> write_varint(std::uint64_t value, std::vector<std::uint8_t>& out);

}  // namespace koru_proxy::hysteria2
