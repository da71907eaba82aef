#include "koru_common/log_window.hpp"

#include <utility>

namespace koru_common::log {

WarnWindow::WarnWindow(Clock::duration window, std::size_t lines_per_window)
    : window_(window), lines_per_window_(lines_per_window) {}

long long WarnWindow::window_seconds() const noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(window_).count();
}

std::optional<std::size_t> WarnWindow::admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!window_start_ || now - *window_start_ >= window_) {
    window_start_ = now;
    in_window_ = 0;
    std::erase_if(written_, [&](const auto& e) { return now - e.second >= window_; });
  }
  const auto it = written_.find(std::string(key));
  if ((it != written_.end() && now - it->second < window_) || in_window_ >= lines_per_window_) {
    ++left_out_;
    return std::nullopt;
  }
  written_[std::string(key)] = now;
  ++in_window_;
  return std::exchange(left_out_, 0);
}

std::size_t WarnWindow::take_left_out() {
  std::lock_guard lock(mu_);
  return std::exchange(left_out_, 0);
}

}  // namespace koru_common::log
