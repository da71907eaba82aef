/*
 * Derives QUIC version 1 packet keys as a chain of HKDF steps: a connection id is extracted to a
 * common secret, that is expanded to one secret per direction, and a direction's secret to its
 * key, IV and header key. The label expansion is the step the later derivations share, and the
 * suite table supplies the hash and lengths for it. No state is kept between calls. An HKDF
 * failure shows up as an empty vector, not as an error code, so callers have to look at sizes.
 */
#include "quic/quic_keys.hpp"

#include <cstring>
#include <string_view>

#include <openssl/aead.h>
#include <openssl/aes.h>
#include <openssl/chacha.h>
#include <openssl/digest.h>
#include <openssl/hkdf.h>

namespace koru_transport::quic {

namespace {

// The version 1 Initial salt.
constexpr std::array<std::uint8_t, 20> kInitialSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                         0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                         0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

}  // namespace

SuiteInfo suite_info(Suite suite) {
  switch (suite) {
    case Suite::Aes128Gcm:
      return {EVP_aead_aes_128_gcm(), EVP_sha256(), 16, 32};
    case Suite::Aes256Gcm:
      return {EVP_aead_aes_256_gcm(), EVP_sha384(), 32, 48};
    case Suite::Chacha20Poly1305:
      return {EVP_aead_chacha20_poly1305(), EVP_sha256(), 32, 32};
  }
  // The switch covers the three enumerators, so this is reached by a value outside the enum, such
  // as a bad cast; it repeats the Aes128Gcm row.
  return {EVP_aead_aes_128_gcm(), EVP_sha256(), 16, 32};
}

bool suite_from_protocol_id(std::uint16_t id, Suite& out) {
  switch (id) {
    case 0x1301:
      out = Suite::Aes128Gcm;
      return true;
    case 0x1302:
      out = Suite::Aes256Gcm;
      return true;
    case 0x1303:
      out = Suite::Chacha20Poly1305;
      return true;
    default:
      return false;
  }
}

std::vector<std::uint8_t> expand_label(const EVP_MD* md, std::span<const std::uint8_t> secret,
                                       std::string_view label, std::size_t length) {
  // struct { uint16 length; opaque label<7..255> = "tls13 " + label; opaque context<0..255>; }
  std::vector<std::uint8_t> info;
  // For "quic key" and length 16 the info is 00 10, then 0e (6 + 8 characters), the 14 characters
  // "tls13 quic key" and 00 for the empty context, 18 bytes in total. The label's length has one
  // byte, so prefix and label together must stay within 255.
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  constexpr std::string_view kPrefix = "tls13 ";
  info.push_back(static_cast<std::uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(0);
  std::vector<std::uint8_t> out(length);
  if (HKDF_expand(out.data(), out.size(), md, secret.data(), secret.size(), info.data(), info.size()) != 1)
    out.clear();
  return out;
}

InitialSecrets initial_secrets(std::span<const std::uint8_t> dcid) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> prk{};
  std::size_t prk_len = 0;
  InitialSecrets out;
  if (HKDF_extract(prk.data(), &prk_len, EVP_sha256(), dcid.data(), dcid.size(), kInitialSaltV1.data(),
                   kInitialSaltV1.size()) != 1)
    return out;
  const std::span<const std::uint8_t> initial(prk.data(), prk_len);
  // 32 is the SHA-256 output size; Initial packets use that hash whatever suite TLS negotiates
  // later. If the extract above fails, both vectors stay empty.
  out.client = expand_label(EVP_sha256(), initial, "client in", 32);
  out.server = expand_label(EVP_sha256(), initial, "server in", 32);
  return out;
}

PacketKeys packet_keys(Suite suite, std::span<const std::uint8_t> secret) {
  const SuiteInfo info = suite_info(suite);
  PacketKeys keys;
  keys.key = expand_label(info.md, secret, "quic key", info.key_len);
  keys.iv = expand_label(info.md, secret, "quic iv", 12);
  keys.hp = expand_label(info.md, secret, "quic hp", info.key_len);
  return keys;
}

std::vector<std::uint8_t> next_secret(Suite suite, std::span<const std::uint8_t> secret) {
  // Keeps the current secret's length, so updates can be chained.
  return expand_label(suite_info(suite).md, secret, "quic ku", secret.size());
}

bool header_protection_mask(Suite suite, std::span<const std::uint8_t> hp_key,
                            std::span<const std::uint8_t, 16> sample, std::array<std::uint8_t, 5>& mask) {
  if (suite == Suite::Chacha20Poly1305) {
    if (hp_key.size() != 32) return false;
    // The counter is the sample's first four bytes (little-endian), the nonce the other twelve.
    const std::uint32_t counter = std::uint32_t{sample[0]} | std::uint32_t{sample[1]} << 8 |
                                  std::uint32_t{sample[2]} << 16 | std::uint32_t{sample[3]} << 24;
    constexpr std::array<std::uint8_t, 5> kZeros{};
    // Encrypting zeros leaves the bare key stream, which is the mask.
    CRYPTO_chacha_20(mask.data(), kZeros.data(), kZeros.size(), hp_key.data(), sample.data() + 4, counter);
    return true;
  }
  AES_KEY key;
  // Lengths other than 128, 192 or 256 bits are refused, which also catches the empty key of a
  // failed expansion.
  if (AES_set_encrypt_key(hp_key.data(), static_cast<unsigned>(hp_key.size() * 8), &key) != 0) return false;
  std::array<std::uint8_t, 16> block{};
  AES_encrypt(sample.data(), block.data(), &key);
  std::memcpy(mask.data(), block.data(), mask.size());
  return true;
}

}  // namespace koru_transport::quic
