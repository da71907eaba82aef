#pragma once
// The TLS 1.2 pseudorandom function: P_hash, the HMAC-based expansion, and
// PRF(secret, label, seed) = P_hash(secret, label + seed) for the hash of the
// cipher suite (SHA-256, or SHA-384 for the suites that name it).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "koru_common/result.hpp"

namespace koru_common::crypto::tls12_prf {

enum class Hash { sha256, sha384 };

// Fills out, any length. The only failure is BoringSSL's HMAC refusing to
// run (out of memory): "tls12 prf: hmac failed".
Result<void, std::string> p_hash(Hash hash, std::span<const std::uint8_t> secret,
                                 std::span<const std::uint8_t> seed, std::span<std::uint8_t> out);

Result<void, std::string> prf(Hash hash, std::span<const std::uint8_t> secret, std::string_view label,
                              std::span<const std::uint8_t> seed, std::span<std::uint8_t> out);

}  // namespace koru_common::crypto::tls12_prf
