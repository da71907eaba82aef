#pragma once
// The Keccak-f[1600] sponge and the four functions built on it that ML-KEM
// needs: SHA3-256, SHA3-512, SHAKE128 and SHAKE256. BoringSSL has none of them.
//
// A Sponge absorbs any number of byte strings, then squeezes any number of
// outputs; the first squeeze pads the input. Absorbing after squeezing is a
// programming error and is ignored.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace koru_common::crypto::sha3 {

class Sponge {
 public:
  // rate in bytes (168 for SHAKE128, 136 for SHAKE256 and SHA3-256, 72 for
  // SHA3-512); domain is the suffix byte with the first padding bit (0x06 for
  // SHA3, 0x1f for SHAKE).
  constexpr Sponge(std::size_t rate, std::uint8_t domain) noexcept : rate_(rate), domain_(domain) {}

  void absorb(std::span<const std::uint8_t> bytes) noexcept;
  void squeeze(std::span<std::uint8_t> out) noexcept;

 private:
  void pad() noexcept;

  std::array<std::uint64_t, 25> lanes_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // byte offset inside the rate: next absorbed or squeezed byte
  std::uint8_t domain_;
  bool squeezing_ = false;
};

inline Sponge shake128() noexcept { return Sponge(168, 0x1f); }
inline Sponge shake256() noexcept { return Sponge(136, 0x1f); }

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> bytes) noexcept;
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> bytes) noexcept;
void shake128(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) noexcept;
void shake256(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) noexcept;

// The permutation itself, 24 rounds, lane (x, y) at index x + 5 y.
void keccak_f1600(std::array<std::uint64_t, 25>& lanes) noexcept;

}  // namespace koru_common::crypto::sha3
