#pragma once
// QUIC packet protection keys (RFC 9001 section 5): the Initial secrets drawn
// from the client's first destination connection id, the key, IV and
// header-protection key of a traffic secret, the key-update step, and the
// header-protection mask. Everything runs on BoringSSL's HKDF, EVP_AEAD,
// AES and ChaCha20.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <openssl/base.h>

namespace koru_transport::quic {

// The cipher suite of a traffic secret, from the TLS 1.3 suite id.
enum class Suite : std::uint8_t { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };

struct SuiteInfo {
  const EVP_AEAD* aead;
  const EVP_MD* md;
  std::size_t key_len;  // also the header-protection key length
  std::size_t secret_len;
};
SuiteInfo suite_info(Suite suite);
// The suite of a TLS 1.3 cipher id (0x1301 to 0x1303), or false.
bool suite_from_protocol_id(std::uint16_t id, Suite& out);

// HKDF-Expand-Label (RFC 8446 section 7.1) with an empty context.
std::vector<std::uint8_t> expand_label(const EVP_MD* md, std::span<const std::uint8_t> secret,
                                       std::string_view label, std::size_t length);

struct InitialSecrets {
  std::vector<std::uint8_t> client;
  std::vector<std::uint8_t> server;
};
// The version 1 Initial secrets for a client's first destination connection id.
InitialSecrets initial_secrets(std::span<const std::uint8_t> dcid);

// The packet protection material of one traffic secret.
struct PacketKeys {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> iv;
  std::vector<std::uint8_t> hp;
};
PacketKeys packet_keys(Suite suite, std::span<const std::uint8_t> secret);

// The next secret of a key update ("quic ku").
std::vector<std::uint8_t> next_secret(Suite suite, std::span<const std::uint8_t> secret);

// The five-byte header-protection mask for a 16-byte sample; false when the
// cipher refuses.
bool header_protection_mask(Suite suite, std::span<const std::uint8_t> hp_key,
                            std::span<const std::uint8_t, 16> sample, std::array<std::uint8_t, 5>& mask);

}  // namespace koru_transport::quic
