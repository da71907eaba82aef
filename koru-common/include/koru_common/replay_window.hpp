#pragma once
// Anti-replay sliding window over 64-bit packet counters: a counter is
// accepted once and refused afterwards, as long as it lies within 2048 of the
// highest counter accepted so far; older counters are refused as too old.
// Constant time, no allocation, no lock: the owner serialises calls.

#include <array>
#include <cstdint>

namespace koru_common::replay_window {

class ReplayWindow {
 public:
  static constexpr unsigned kSize = 2048;
  static constexpr unsigned kWords = kSize / 64;

  // True when `counter` is fresh (it is then recorded); false when it is a
  // replay, too old, or 2^64 - 1. A refusal leaves the window unchanged.
  bool check_and_update(std::uint64_t counter) noexcept;

  std::uint64_t highest() const noexcept { return highest_; }

 private:
  void shift_up(std::uint64_t d) noexcept;
  bool test(std::uint64_t k) const noexcept { return (seen_[k / 64] >> (k % 64)) & 1u; }
  void set(std::uint64_t k) noexcept { seen_[k / 64] |= std::uint64_t{1} << (k % 64); }

  // Mark k (bit k % 64 of word k / 64) is set when highest_ - k was accepted.
  std::array<std::uint64_t, kWords> seen_{};
  std::uint64_t highest_ = 0;
};

}  // namespace koru_common::replay_window
