#pragma once
// BLAKE3: the plain hash, the keyed hash and key derivation, with incremental
// input in any chunking and output of any length (an extendable output that
// can start at any offset).
//
//   blake3::Hasher h;                 // or Hasher::keyed(key), Hasher::derive_key(context)
//   h.update(part1).update(part2);
//   auto digest = h.finalize();       // 32 bytes; finalize(out) fills any length
//
// Hasher is a value (about 1.9 KiB): copy it to fork a running hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace koru_common::crypto::blake3 {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kOutSize = 32;
inline constexpr std::size_t kBlockSize = 64;
inline constexpr std::size_t kChunkSize = 1024;

using Key = std::array<std::uint8_t, kKeySize>;
using Digest = std::array<std::uint8_t, kOutSize>;

// The root node of a finished hash; reads its output stream from any offset.
class OutputReader {
 public:
  // Fills out with the next bytes of the stream and moves past them.
  void read(std::span<std::uint8_t> out) noexcept;
  void seek(std::uint64_t position) noexcept { position_ = position; }
  std::uint64_t position() const noexcept { return position_; }

 private:
  friend class Hasher;
  std::array<std::uint32_t, 8> cv_{};
  std::array<std::uint32_t, 16> block_{};
  std::uint32_t block_len_ = 0;
  std::uint32_t flags_ = 0;
  std::uint64_t position_ = 0;
};

class Hasher {
 public:
  Hasher() noexcept;
  static Hasher keyed(std::span<const std::uint8_t, kKeySize> key) noexcept;
  // The context is a byte string; it should be hardcoded, globally unique and
  // application specific.
  static Hasher derive_key(std::span<const std::uint8_t> context) noexcept;
  static Hasher derive_key(std::string_view context) noexcept;

  Hasher& update(std::span<const std::uint8_t> bytes) noexcept;
  Hasher& update(std::string_view bytes) noexcept;

  // The hasher is not changed: more input may follow.
  Digest finalize() const noexcept;
  void finalize(std::span<std::uint8_t> out) const noexcept;
  OutputReader finalize_xof() const noexcept;

  // Back to the empty input, same mode and key.
  void reset() noexcept;

 private:
  Hasher(const std::array<std::uint32_t, 8>& key, std::uint32_t flags) noexcept;
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) noexcept;
  void compress_buffered() noexcept;

  std::array<std::uint32_t, 8> key_;
  std::uint32_t flags_;
  // The current chunk.
  std::array<std::uint32_t, 8> chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockSize> block_{};
  std::uint32_t block_len_ = 0;
  std::uint32_t blocks_compressed_ = 0;
  // Chaining values of finished subtrees, largest first; at most one per bit
  // of the 64-bit chunk counter.
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};
  std::uint32_t stack_len_ = 0;
};

Digest hash(std::span<const std::uint8_t> bytes) noexcept;
Digest keyed_hash(std::span<const std::uint8_t, kKeySize> key, std::span<const std::uint8_t> bytes) noexcept;
// Fills out (any length) with key material for context.
void derive_key(std::span<const std::uint8_t> context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out) noexcept;
void derive_key(std::string_view context, std::span<const std::uint8_t> material,
                std::span<std::uint8_t> out) noexcept;

}  // namespace koru_common::crypto::blake3
