#include "koru_common/crypto/sha3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace koru_common::crypto::sha3 {
namespace {

// Round constants from the degree-8 LFSR rc(t) of the iota step: bit 2^j - 1 of
// round i's constant is rc(j + 7 i).
constexpr bool rc_bit(unsigned t) {
  t %= 255;
  unsigned r = 1;  // bit i of r is R[i]
  for (unsigned i = 0; i < t; ++i) {
    r <<= 1;
    const unsigned r8 = (r >> 8) & 1;
    r ^= r8 | (r8 << 4) | (r8 << 5) | (r8 << 6);
    r &= 0xff;
  }
  return r & 1;
}

constexpr std::array<std::uint64_t, 24> make_round_constants() {
  std::array<std::uint64_t, 24> rc{};
  for (unsigned round = 0; round < 24; ++round)
    for (unsigned j = 0; j <= 6; ++j)
      if (rc_bit(j + 7 * round)) rc[round] |= std::uint64_t{1} << ((1u << j) - 1);
  return rc;
}

// rho offsets: walking (x, y) from (1, 0) by (y, 2x + 3y), the t-th lane
// rotates by (t + 1)(t + 2) / 2.
constexpr std::array<unsigned, 25> make_rotations() {
  std::array<unsigned, 25> rot{};
  unsigned x = 1, y = 0;
  for (unsigned t = 0; t < 24; ++t) {
    rot[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    const unsigned nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return rot;
}

constexpr auto kRoundConstants = make_round_constants();
constexpr auto kRotations = make_rotations();
static_assert(kRoundConstants[0] == 1 && kRoundConstants[1] == 0x8082 &&
              kRoundConstants[23] == 0x8000000080008008);

}  // namespace

void keccak_f1600(std::array<std::uint64_t, 25>& lanes) noexcept {
  // The loops below are unrolled so that every lane index and rotation is a
  // constant and the state lives in registers.
  std::uint64_t a[25];
#pragma GCC unroll 25
  for (unsigned i = 0; i < 25; ++i) a[i] = lanes[i];
  for (unsigned round = 0; round < 24; ++round) {
    // theta
    std::uint64_t c[5], d[5];
#pragma GCC unroll 5
    for (unsigned x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (unsigned x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (unsigned i = 0; i < 25; ++i) a[i] ^= d[i % 5];
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y])
    std::uint64_t b[25];
#pragma GCC unroll 25
    for (unsigned i = 0; i < 25; ++i) {
      const unsigned x = i % 5, y = i / 5;
      b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[i], static_cast<int>(kRotations[i]));
    }
    // chi
#pragma GCC unroll 25
    for (unsigned i = 0; i < 25; ++i) {
      const unsigned x = i % 5, y = i - x;
      a[i] = b[i] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
#pragma GCC unroll 25
  for (unsigned i = 0; i < 25; ++i) lanes[i] = a[i];
}

void Sponge::absorb(std::span<const std::uint8_t> bytes) noexcept {
  if (squeezing_) return;
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (pos_ == 0) {
      // Whole blocks straight from the input.
      while (bytes.size() - i >= rate_) {
        for (std::size_t w = 0; w < rate_ / 8; ++w) {
          std::uint64_t v = 0;
          for (unsigned k = 0; k < 8; ++k) v |= std::uint64_t{bytes[i + 8 * w + k]} << (8 * k);
          lanes_[w] ^= v;
        }
        keccak_f1600(lanes_);
        i += rate_;
      }
      if (i == bytes.size()) break;
    }
    lanes_[pos_ / 8] ^= std::uint64_t{bytes[i++]} << (8 * (pos_ % 8));
    if (++pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
  }
}

void Sponge::pad() noexcept {
  lanes_[pos_ / 8] ^= std::uint64_t{domain_} << (8 * (pos_ % 8));
  lanes_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(lanes_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) pad();
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == rate_) {
      keccak_f1600(lanes_);
      pos_ = 0;
    }
    const std::size_t take = std::min(rate_ - pos_, out.size() - done);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out.data() + done, reinterpret_cast<const std::uint8_t*>(lanes_.data()) + pos_, take);
    } else {
      for (std::size_t k = 0; k < take; ++k)
        out[done + k] = static_cast<std::uint8_t>(lanes_[(pos_ + k) / 8] >> (8 * ((pos_ + k) % 8)));
    }
    pos_ += take;
    done += take;
  }
}

std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> bytes) noexcept {
  Sponge s(136, 0x06);
  s.absorb(bytes);
  std::array<std::uint8_t, 32> out;
  s.squeeze(out);
  return out;
}

std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> bytes) noexcept {
  Sponge s(72, 0x06);
  s.absorb(bytes);
  std::array<std::uint8_t, 64> out;
  s.squeeze(out);
  return out;
}

void shake128(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) noexcept {
  Sponge s = sha3::shake128();
  s.absorb(bytes);
  s.squeeze(out);
}

void shake256(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> out) noexcept {
  Sponge s = sha3::shake256();
  s.absorb(bytes);
  s.squeeze(out);
}

}  // namespace koru_common::crypto::sha3
