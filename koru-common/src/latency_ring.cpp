#include "koru_common/latency_ring.hpp"

#include <mutex>

namespace koru_common {

void LatencyRing::push(std::uint16_t delay) {
  std::unique_lock lock(mu_);
  samples_.push_back(LatencySample{std::chrono::system_clock::now(), delay});
  while (samples_.size() > capacity_) samples_.pop_front();
  alive_ = delay != 0;
}

std::vector<LatencySample> LatencyRing::recent() const {
  std::shared_lock lock(mu_);
  return {samples_.begin(), samples_.end()};
}

bool LatencyRing::alive() const {
  std::shared_lock lock(mu_);
  return alive_;
}

}  // namespace koru_common
