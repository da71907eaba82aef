#pragma once
// The delay history of an adapter: a bounded list of (time, delay) samples
// with an alive flag, updated by health checks and read by groups.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <shared_mutex>
#include <vector>

namespace koru_common {

struct LatencySample {
  std::chrono::system_clock::time_point time;
  std::uint16_t delay = 0;  // milliseconds; 0 for a failed check
};

class LatencyRing {
 public:
  static constexpr std::size_t kDefaultCapacity = 10;

  explicit LatencyRing(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Appends a sample stamped now, drops the oldest beyond the capacity, and
  // sets alive to whether the delay is not 0.
  void push(std::uint16_t delay);
  // All samples, oldest first.
  std::vector<LatencySample> recent() const;
  bool alive() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  mutable std::shared_mutex mu_;
  std::size_t capacity_;
  std::deque<LatencySample> samples_;
  bool alive_ = true;
};

// The health record of one adapter. Health checks update it; groups read it.
// Further fields belong to the health checks that need them.
struct AdapterHealth {
  explicit AdapterHealth(std::size_t capacity = LatencyRing::kDefaultCapacity) : history(capacity) {}
  LatencyRing history;
};

}  // namespace koru_common
