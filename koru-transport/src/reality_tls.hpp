#pragma once
// The REALITY client's first message: the shaped ClientHello with the
// authentication token sealed into its session id.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <koru_common/result.hpp>

#include "koru_transport/tls/tls_options.hpp"
#include "koru_transport/transport_error.hpp"
#include "reality_hello.hpp"

namespace koru_transport::reality_tls {

inline constexpr std::string_view kTarget = "koru_transport::reality_tls";

struct SealedHello {
  std::vector<std::uint8_t> message;        // the ClientHello handshake message
  std::array<std::uint8_t, 32> auth_key{};  // authenticates the server (its certificate's keyed signature)
};

// Builds the ClientHello (a zero session id), derives the auth key
// (HKDF-SHA256, salt = client random[0..20), info "REALITY") from the X25519
// shared secret with the server's public key, and seals the token 1A 0A 1F 00
// | Unix seconds (u32) | short id with AES-256-GCM (nonce = client
// random[20..32), the whole message as associated data) into the session id.
koru_common::Result<SealedHello, TransportError> seal_session_id(
    const tls::RealityConfig& config, const reality_hello::ClientHelloInputs& inputs,
    std::span<const std::uint8_t, 32> shared_secret,
    const reality_hello::RandomSource& random = reality_hello::secure_random_u32);

}  // namespace koru_transport::reality_tls
