#pragma once
// An error that a loop meets again and again is written once per interval:
// the first one at once, the ones within the interval after it counted, and
// the first one after the interval written with the number held back.
//
//   log::Throttle accept_errors(std::chrono::seconds(10));
//   if (auto held = accept_errors.admit(std::chrono::steady_clock::now()))
//     log::warn(kLog, "DOOR: accept failed", {{"error", text}, {"repeated", *held}});
//
// The caller brings the time, so a test drives it. Not safe for concurrent
// use: each loop keeps its own.

#include <chrono>
#include <cstdint>
#include <optional>

namespace koru_common::log {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration interval) noexcept : interval_(interval) {}

  // None: this one is held back (and counted). Otherwise it is to be written
  // now, and the value is how many were held back since the last written.
  std::optional<std::uint64_t> admit(Clock::time_point now) noexcept {
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    const std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace koru_common::log
