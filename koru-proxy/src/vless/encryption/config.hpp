#pragma once
// The parsed VLESS encryption setting of one outbound: the server keys, the
// padding plan items, the mode, and the 0-RTT ticket store shared by every
// connection made with it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>

#include <koru_common/time/clock.hpp>

namespace koru_proxy::vless::encryption {

enum class Mode : std::uint32_t { Native = 0, Xorpub = 1, Random = 2 };

struct PaddingItem {
  std::int64_t p = 0;
  std::int64_t a = 0;
  std::int64_t b = 0;
};

struct PaddingPlan {
  std::vector<std::int64_t> segment_lengths;
  std::int64_t total = 0;
  std::vector<std::chrono::milliseconds> gaps;
};

// 0-RTT resumption state; guarded by `mu`.
struct TicketCache {
  std::mutex mu;
  std::vector<std::uint8_t> pfs_key;
  std::array<std::uint8_t, 16> ticket{};
  std::optional<std::chrono::steady_clock::time_point> expires_at;
};

struct ClientConfig {
  // Builds the record from decoded keys (32-byte X25519 or 1184-byte ML-KEM-768
  // public keys, in order), the mode, the round-trip choice and the padding
  // items in their order; the error is the bare message (the caller prefixes
  // "failed to use encryption: ").
  static koru_common::Result<std::shared_ptr<const ClientConfig>, std::string> make(
      std::vector<std::vector<std::uint8_t>> keys, Mode mode, bool zero_rtt,
      const std::vector<std::string>& padding_items);

  // Draws one 1-RTT padding plan.
  PaddingPlan sample_padding() const;

  std::vector<bool> key_is_mlkem;
  std::vector<std::vector<std::uint8_t>> key_bytes;
  std::vector<std::array<std::uint8_t, 32>> key_hashes;
  std::vector<PaddingItem> padding_lengths;
  std::vector<PaddingItem> padding_gaps;
  std::shared_ptr<TicketCache> ticket_cache;
  std::size_t public_len = 0;
  Mode mode = Mode::Native;
  bool zero_rtt = false;
  bool prefer_aes = false;
  // The monotonic clock for ticket lifetimes (tests drive their own).
  std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source();
};

// "failed to use encryption: {message}"
std::string vless_encryption_error(std::string message);

}  // namespace koru_proxy::vless::encryption
