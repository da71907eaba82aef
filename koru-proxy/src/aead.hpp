#pragma once
// Detached AEAD sealing and opening over BoringSSL's EVP_AEAD: the buffer is
// encrypted or decrypted in place and the 16-byte tag travels apart from it.
// Shared by the protocols that frame their own records (VMess headers and
// body records, and any other record format that keeps its tag separate).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <openssl/aead.h>

namespace koru_proxy {

inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;

// One keyed AEAD context. Not copyable; movable through its owner.
class AeadKey {
 public:
  AeadKey(const EVP_AEAD* aead, std::span<const std::uint8_t> key);
  ~AeadKey();
  AeadKey(const AeadKey&) = delete;
  AeadKey& operator=(const AeadKey&) = delete;

  // Seals `buf` in place and writes the tag into `tag`. On failure the
  // library's queued errors are drained and false is returned.
  bool seal_detached(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> ad,
                     std::span<std::uint8_t> buf, std::span<std::uint8_t, kAeadTagSize> tag) const;
  // Opens `buf` in place against `tag`; false (errors drained) when it does
  // not authenticate.
  bool open_detached(std::span<const std::uint8_t, kAeadNonceSize> nonce, std::span<const std::uint8_t> ad,
                     std::span<std::uint8_t> buf, std::span<const std::uint8_t, kAeadTagSize> tag) const;

 private:
  EVP_AEAD_CTX ctx_;
};

namespace AeadCipher {

// Security code 0: AES-128-GCM (16-byte key); 1: ChaCha20-Poly1305 (32-byte
// key); any other code: no context (plain records). The key must have the
// algorithm's length.
std::unique_ptr<AeadKey> make(std::uint8_t code, std::span<const std::uint8_t> key);
// AES-128-GCM with a 16-byte key.
std::unique_ptr<AeadKey> aes128gcm(std::span<const std::uint8_t, 16> key);

}  // namespace AeadCipher

}  // namespace koru_proxy
