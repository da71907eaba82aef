#include "koru_common/protocol_clock.hpp"

#include <atomic>
#include <limits>

namespace koru_common {

namespace {
constexpr std::int64_t kNoOffset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_offset{kNoOffset};
}  // namespace

std::chrono::system_clock::time_point apply_protocol_clock_offset(
    std::chrono::system_clock::time_point now, std::optional<std::int64_t> nanos) noexcept {
  using std::chrono::system_clock;
  if (!nanos || *nanos == kNoOffset) return now;
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;  // 100 ns
  const std::int64_t magnitude = *nanos < 0 ? -*nanos : *nanos;
  const auto step = std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(magnitude / 1'000'000'000) + Ticks((magnitude % 1'000'000'000) / 100));
  const auto since_epoch = now.time_since_epoch();
  if (*nanos >= 0) {
    if (since_epoch > system_clock::duration::max() - step) return now;
    return now + step;
  }
  // The time scale starts at the Unix epoch.
  if (since_epoch < step) return now;
  return now - step;
}

std::chrono::system_clock::time_point protocol_now() noexcept {
  const std::int64_t off = g_offset.load(std::memory_order_relaxed);
  const auto now = std::chrono::system_clock::now();
  if (off == kNoOffset) return now;
  return apply_protocol_clock_offset(now, off);
}

void set_protocol_clock_offset(std::optional<std::int64_t> nanos) noexcept {
  g_offset.store(nanos.value_or(kNoOffset), std::memory_order_relaxed);
}

std::optional<std::int64_t> protocol_clock_offset() noexcept {
  const std::int64_t off = g_offset.load(std::memory_order_relaxed);
  if (off == kNoOffset) return std::nullopt;
  return off;
}

}  // namespace koru_common
