#pragma once
// Warnings that come in storms (every failed lookup while the network is
// gone, every failure of a dead upstream, every client refused at a full
// listener): each key is written once per window, and no more than a few
// lines per window in all; the line that is written says how many were left
// out since the last one. The caller's clock gives `now`, so tests drive it.
//
//   log::WarnWindow window(std::chrono::seconds(30), 10);
//   if (auto left_out = window.admit(upstream, now)) log::warn(target, text_with(*left_out));

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace koru_common::log {

class WarnWindow {
 public:
  using Clock = std::chrono::steady_clock;

  WarnWindow(Clock::duration window, std::size_t lines_per_window);

  // The number of warnings left out since the last one written, when this
  // one (for `key`) is to be written; none when it is left out.
  std::optional<std::size_t> admit(std::string_view key, Clock::time_point now);

  // The warnings left out since the last one written, which no later line
  // will count now (for a closing summary); the count starts again at 0.
  std::size_t take_left_out();

  Clock::duration window() const noexcept { return window_; }
  // The window in whole seconds, for the texts.
  long long window_seconds() const noexcept;

 private:
  const Clock::duration window_;
  const std::size_t lines_per_window_;
  std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> written_;  // key -> when its line was written
  std::optional<Clock::time_point> window_start_;
  std::size_t in_window_ = 0;
  std::size_t left_out_ = 0;
};

}  // namespace koru_common::log
