#pragma once
// The restls record mask: what a restls server XORs over the first bytes of
// its first encrypted record, keyed by the shared secret.

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "tls13/tls13.hpp"

namespace koru_transport::restls {

// XORs the first payload bytes of a record with keyed BLAKE3 (mask key) over
// the server random; with explicit nonces allowed, a zero 8-byte nonce moves
// the masked bytes behind it. The record and the explicit-nonce flag.
std::pair<tls13::Bytes, bool> apply_record_mask(std::span<const std::uint8_t> record,
                                                std::span<const std::uint8_t, 32> mask_key,
                                                std::span<const std::uint8_t, 32> server_random,
                                                bool explicit_nonce_allowed);

}  // namespace koru_transport::restls
