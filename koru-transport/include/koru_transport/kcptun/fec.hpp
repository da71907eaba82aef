#pragma once
// Forward error correction of the KCP transport in the kcptun format: every
// KCP packet becomes a data shard with an 8-byte header; after each group of
// D data shards come P parity shards of a Reed-Solomon erasure code over
// GF(2^8). The decoder hands data shards on at once, rebuilds lost ones from
// any D shards of a group, and learns the peer's (D, P) from the traffic.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <koru_common/result.hpp>

namespace koru_transport::kcptun {

// The systematic Reed-Solomon code whose encoding matrix is a Vandermonde
// matrix times the inverse of its top square (field polynomial 0x11D).
class ReedSolomon {
 public:
  static std::optional<ReedSolomon> create(std::size_t data, std::size_t parity);

  std::size_t data_shards() const noexcept { return data_; }
  std::size_t parity_shards() const noexcept { return parity_; }

  // Fills the P parity shards from the D data shards (all of one length).
  bool encode(std::span<const std::span<const std::uint8_t>> data,
              std::span<const std::span<std::uint8_t>> parity) const;
  // shards: S places of one length; present marks which hold bytes. The
  // missing data shards are rebuilt in place; false with fewer than D present.
  bool reconstruct(std::span<std::vector<std::uint8_t>> shards, std::span<const bool> present) const;

 private:
  ReedSolomon(std::size_t data, std::size_t parity, std::vector<std::uint8_t> matrix)
      : data_(data), parity_(parity), matrix_(std::move(matrix)) {}
  std::size_t data_, parity_;
  std::vector<std::uint8_t> matrix_;  // S x D, row-major
};

inline constexpr std::uint16_t kFecData = 0xF1;
inline constexpr std::uint16_t kFecParity = 0xF2;

std::uint32_t fec_seq_bound(std::uint32_t shard_count) noexcept;

class FecEncoder {
 public:
  using Clock = std::chrono::steady_clock;
  FecEncoder(std::size_t data, std::size_t parity, std::size_t header_offset);
  // The data datagram, then the group's parity datagrams when it closed;
  // each with header_offset zero bytes in front.
  std::vector<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> kcp_packet,
                                                Clock::time_point now = Clock::now());

 private:
  std::size_t d_, p_, s_, h_;
  std::uint32_t bound_;
  std::uint32_t next_ = 0;
  std::vector<std::vector<std::uint8_t>> cache_;
  std::size_t fill_ = 0, max_ = 0;
  std::optional<Clock::time_point> last_;
  ReedSolomon codec_;
};

struct FecRecord {
  bool is_data = false;
  std::uint32_t seqid = 0;
};

struct ShapeRing {
  static constexpr std::size_t kSize = 258;
  std::array<FecRecord, kSize> records{};
  std::size_t head = 0, write = 0, count = 0;
  void push(FecRecord r);
};

// The length of the first complete run of `data` (or parity) records
// between two of the other kind, or none.
std::optional<std::size_t> detect_run_length(const ShapeRing& ring, bool data);

class FecDecoder {
 public:
  FecDecoder(std::size_t data, std::size_t parity);

  struct Output {
    std::optional<std::vector<std::uint8_t>> immediate;
    std::vector<std::vector<std::uint8_t>> rebuilt;
  };
  // One opened FEC packet (type 0xF1 or 0xF2, at least 8 bytes).
  Output decode(std::span<const std::uint8_t> packet);

  std::size_t data_shards() const noexcept { return d_; }
  std::size_t parity_shards() const noexcept { return p_; }
  std::size_t groups() const noexcept { return groups_.size(); }

 private:
  struct Group {
    std::vector<std::vector<std::uint8_t>> shards;
    std::set<std::uint32_t> seen;
  };
  std::size_t d_, p_, s_;
  std::uint32_t bound_;
  ReedSolomon codec_;
  bool mismatch_ = false;
  std::int32_t newest_ = 0;
  std::map<std::uint32_t, Group> groups_;
  ShapeRing ring_;
};

}  // namespace koru_transport::kcptun
