#pragma once
// The decompressing readers behind the MRS and geosite.mrs formats: a zstd
// stream over a byte span, and the payload reader that counts decompressed
// bytes and reports short reads with the field that was being read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "koru_common/result.hpp"
#include "koru_rules/mrs.hpp"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace koru_rules::mrs::detail {

template <class T>
using MrsResult = koru_common::Result<T, MrsError>;

class ZstdReader {
 public:
  explicit ZstdReader(std::span<const std::uint8_t> input);
  ~ZstdReader();
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // Reads up to n bytes; fewer only at the clean end of the stream. Data
  // that ends inside a frame, or any decoder error, is a zstd failure.
  MrsResult<std::size_t> read(std::uint8_t* dst, std::size_t n);

 private:
  ZSTD_DCtx* ctx_ = nullptr;
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t last_hint_ = 0;  // 0 when the last frame is complete and flushed
};

// Reads the decompressed payload of a native file field by field.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> compressed) : z_(compressed) {}

  // A 16-bit big-endian length; none at the clean end of the entries.
  MrsResult<std::optional<std::uint16_t>> read_length();
  // One byte; none at the clean end of the stream.
  MrsResult<std::optional<std::uint8_t>> read_byte();
  // Exactly n bytes of a named field.
  MrsResult<void> read_exact(std::string_view field, std::uint8_t* dst, std::size_t n);
  // n bytes read and dropped in pieces of at most 256 bytes.
  MrsResult<void> skip(std::string_view field, std::size_t n);

  std::uint64_t offset() const noexcept { return offset_; }

 private:
  ZstdReader z_;
  std::uint64_t offset_ = 0;
};

// Decompresses a whole zstd file, at most kMaxDecompressed bytes.
MrsResult<std::vector<std::uint8_t>> decompress_all(std::span<const std::uint8_t> data);

// A bounds-checked cursor over a decompressed buffer (offsets relative to the
// start of `base`).
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> base) : data_(base) {}
  std::size_t pos() const noexcept { return pos_; }
  std::size_t left() const noexcept { return data_.size() - pos_; }
  MrsResult<std::uint8_t> u8(std::string_view field);
  MrsResult<std::int64_t> i64(std::string_view field);
  MrsResult<std::span<const std::uint8_t>> bytes(std::string_view field, std::uint64_t n);
  std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace koru_rules::mrs::detail
