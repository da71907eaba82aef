/*
 * Wraps a BoringSSL AEAD context so that a buffer is encrypted or decrypted where it lies, with
 * the tag held apart. The constructor keys the context, the two operations only read it, and the
 * factories pick the algorithm that goes with the key.
 */
#include "aead.hpp"

#include <cstdlib>

#include <openssl/err.h>

namespace koru_proxy {

AeadKey::AeadKey(const EVP_AEAD* aead, std::span<const std::uint8_t> key) {
  if (EVP_AEAD_CTX_init(&ctx_, aead, key.data(), key.size(), kAeadTagSize, nullptr) != 1) {
    // A key of the wrong length is a programming error.
    std::abort();
  }
}

AeadKey::~AeadKey() { EVP_AEAD_CTX_cleanup(&ctx_); }

bool AeadKey::seal_detached(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> ad,
                            std::span<std::uint8_t> buf, std::span<std::uint8_t, kAeadTagSize> tag) const {
  std::size_t tag_len = 0;
  // Input and output are the same buffer, which BoringSSL allows when they overlap exactly. No
  // extra input is passed, so the tag area receives the tag and nothing else.
  const int ok = EVP_AEAD_CTX_seal_scatter(&ctx_, buf.data(), tag.data(), &tag_len, tag.size(), nonce.data(),
                                           nonce.size(), buf.data(), buf.size(), nullptr, 0, ad.data(), ad.size());
  if (ok != 1 || tag_len != kAeadTagSize) {
    // BoringSSL queues errors per thread; left there, this one could be taken for the failure of a
    // later, unrelated call.
    ERR_clear_error();
    return false;
  }
  return true;
}

bool AeadKey::open_detached(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> ad,
                            std::span<std::uint8_t> buf, std::span<const std::uint8_t, kAeadTagSize> tag) const {
  const int ok = EVP_AEAD_CTX_open_gather(&ctx_, buf.data(), nonce.data(), nonce.size(), buf.data(), buf.size(),
                                          tag.data(), tag.size(), ad.data(), ad.size());
  if (ok != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

namespace AeadCipher {

std::unique_ptr<AeadKey> make(std::uint8_t code, std::span<const std::uint8_t> key) {
  switch (code) {
    case 0:
      return std::make_unique<AeadKey>(EVP_aead_aes_128_gcm(), key);
    case 1:
      return std::make_unique<AeadKey>(EVP_aead_chacha20_poly1305(), key);
    // Callers must test for null before sealing or opening.
    default:
      return nullptr;
  }
}

std::unique_ptr<AeadKey> aes128gcm(std::span<const std::uint8_t, 16> key) {
  return std::make_unique<AeadKey>(EVP_aead_aes_128_gcm(), key);
}

}  // namespace AeadCipher
}  // namespace koru_proxy
