#pragma once
// SipHash-1-3: one compression round per 8-byte block, three finalisation
// rounds, a 64-bit result. The keys default to zero, which makes it a fixed,
// stable hash of bytes (the core's payload hashes, the application's node ids
// and fingerprints); it is not a keyed secret then.
//
//   koru_common::crypto::SipHash13 h;
//   h.update(name);
//   h.update_byte(0xFF);
//   std::uint64_t id = h.finish();

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace koru_common::crypto {

class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  void update(std::span<const std::uint8_t> bytes) noexcept;
  void update(std::string_view text) noexcept;
  void update_byte(std::uint8_t byte) noexcept;
  // The hash of everything given so far; the state is left as it was.
  std::uint64_t finish() const noexcept;

 private:
  void block(std::uint64_t m) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // bytes of the unfinished block, first byte lowest
  std::size_t length_ = 0;  // every byte given so far
};

std::uint64_t siphash13(std::span<const std::uint8_t> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

}  // namespace koru_common::crypto
