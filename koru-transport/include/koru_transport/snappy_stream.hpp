#pragma once
// A byte stream compressed in both directions in the Snappy framing format:
// a stream identifier chunk first, then chunks of at most 65536 bytes of
// input, each compressed (or stored when that is shorter) with the masked
// CRC-32C of its input. Each write sends its chunks at once.

#include <cstdint>
#include <span>
#include <vector>

#include <koru_common/stream.hpp>

namespace koru_transport::snappy_stream {

// CRC-32C (Castagnoli), masked as the framing format stores it.
std::uint32_t masked_crc32c(std::span<const std::uint8_t> data) noexcept;

koru_common::ProxyStreamPtr wrap(koru_common::ProxyStreamPtr inner);

}  // namespace koru_transport::snappy_stream
