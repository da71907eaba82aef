#pragma once
// The keys, nonces and masks of VLESS encryption: BLAKE3 key derivation over
// a byte-string context, an AEAD key with its own 96-bit big-endian nonce
// counter, and the AES-256-CTR keystream that masks key shares and record
// headers.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <openssl/aes.h>

#include "../../aead.hpp"

namespace koru_proxy {
class AeadKey;
}

namespace koru_proxy::vless::encryption {

using Nonce = std::array<std::uint8_t, 12>;

// BLAKE3 derive_key with `context` taken as raw bytes of any length.
std::array<std::uint8_t, 32> blake3_derive(std::span<const std::uint8_t> context,
                                           std::span<const std::uint8_t> material);

class CountedAead {
 public:
  // Key = blake3_derive(context, material); AES-256-GCM when prefer_aes, else
  // ChaCha20-Poly1305; counter zero.
  static CountedAead derive(std::span<const std::uint8_t> context, std::span<const std::uint8_t> material,
                            bool prefer_aes);

  CountedAead(CountedAead&&) noexcept;
  CountedAead& operator=(CountedAead&&) noexcept;
  ~CountedAead();

  void advance_nonce() noexcept;
  bool at_max() const noexcept;
  const Nonce& nonce() const noexcept { return nonce_; }
  // For tests: places the counter.
  void set_nonce(const Nonce& n) noexcept { nonce_ = n; }

  // Advances, then seals with empty associated data: plaintext + 16 bytes.
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext);
  // Advances, then appends the sealed plaintext and its tag to `out`.
  void seal_append(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                   std::vector<std::uint8_t>& out);
  // Opens `data` (ciphertext and tag) at `nonce` with empty associated data;
  // the counter is not touched. None for data shorter than 16 bytes or a
  // mismatch.
  std::optional<std::vector<std::uint8_t>> open_at(const Nonce& nonce, std::span<const std::uint8_t> data) const;
  // Advances, then opens `body` (ciphertext followed by the tag) in place.
  bool open_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> body);

 private:
  explicit CountedAead(std::unique_ptr<AeadKey> key);
  std::unique_ptr<AeadKey> key_;
  Nonce nonce_{};
};

class MaskStream {
 public:
  // Key = blake3_derive("VLESS", material); counter = `counter` (big-endian).
  MaskStream(std::span<const std::uint8_t> material, std::span<const std::uint8_t, 16> counter);
  // XORs `bytes` with the next keystream bytes.
  void apply(std::span<std::uint8_t> bytes) noexcept;

 private:
  AES_KEY key_{};
  std::array<std::uint8_t, 16> counter_{};
  std::array<std::uint8_t, 16> block_{};
  std::size_t used_ = 16;
};

}  // namespace koru_proxy::vless::encryption
