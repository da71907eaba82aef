#pragma once
// The REALITY ClientHello: a complete TLS 1.3 ClientHello laid out after one
// of five browser profiles (GREASE values, the Chrome profile's shuffled
// extension order, the X25519 share and optionally the X25519MLKEM768 share,
// a GREASE ECH extension, the padding extension), with a zero session id
// that reality_tls::seal_session_id fills with the sealed token.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <koru_common/result.hpp>

#include "koru_transport/tls/tls_layer.hpp"
#include "koru_transport/transport_error.hpp"

namespace koru_transport::reality_hello {

inline constexpr std::string_view kTarget = "koru_transport::reality_hello";

struct ClientHelloInputs {
  std::string_view server_name;
  std::span<const std::string> alpn;
  std::array<std::uint8_t, 32> client_random{};
  std::array<std::uint8_t, 32> x25519_public{};
  // The ML-KEM-768 encapsulation key (1184 bytes) when post-quantum is on.
  std::optional<std::span<const std::uint8_t>> hybrid_encapsulation_key;
  std::array<std::uint8_t, 32> hybrid_x25519_public{};
  tls::RealityProfile profile = tls::RealityProfile::Chrome;
};

// 32-bit draws of the builder: the five GREASE bytes first, then the
// shuffle's swaps, then the ECH extension's picks.
using RandomSource = std::function<std::uint32_t()>;
std::uint32_t secure_random_u32();

// The GREASE value a random byte gives: (b & 0xF0) * 0x0101 + 0x0A0A.
std::uint16_t grease_value(std::uint8_t b) noexcept;

// The ClientHello handshake message (4-byte header included) with a session
// id of 32 zero bytes; Config errors for what does not fit its length fields.
koru_common::Result<std::vector<std::uint8_t>, TransportError> build_client_hello(
    const ClientHelloInputs& inputs, const RandomSource& random = secure_random_u32);

}  // namespace koru_transport::reality_hello
