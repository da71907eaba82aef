// The time sources.
#include "koru_common/time/clock.hpp"

#include <algorithm>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

namespace koru_common::time {

namespace {

class SteadyTimeSource final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  WallClock::time_point wall_now() const override { return WallClock::now(); }
  // The wake-up's own timer: no second timer raced against it.
  asio::awaitable<void> wait_until(Clock::time_point at, sync::Notify& wake) override {
    return wake.wait_until(at);
  }
};

}  // namespace

std::shared_ptr<TimeSource> steady_time_source() {
  static const std::shared_ptr<TimeSource> source = std::make_shared<SteadyTimeSource>();
  return source;
}

asio::awaitable<void> sleep_until(TimeSource& time, Clock::time_point at) {
  sync::Notify never;  // only the clock ends the pause
  while (time.now() < at) {
    co_await time.wait_until(at, never);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

TimeSource::Clock::time_point ManualTimeSource::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

TimeSource::WallClock::time_point ManualTimeSource::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<WallClock::duration>(now_.time_since_epoch());
}

asio::awaitable<void> ManualTimeSource::wait_until(Clock::time_point at, sync::Notify& wake) {
  {
    std::lock_guard lock(mu_);
    if (at <= now_) co_return;
    waiters_.push_back(Waiter{at, &wake});
  }
  struct Unregister {
    ManualTimeSource& src;
    sync::Notify* wake;
    ~Unregister() {
      std::lock_guard lock(src.mu_);
      std::erase_if(src.waiters_, [&](const Waiter& w) { return w.wake == wake; });
    }
  } unregister{*this, &wake};
  co_await wake.wait();
}

void ManualTimeSource::advance(Clock::duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->at <= now_) {
      it->wake->notify();
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t ManualTimeSource::waiting() const { return waiting(Clock::time_point::max()); }

std::size_t ManualTimeSource::waiting(Clock::time_point by) const {
  std::lock_guard lock(mu_);
  // A record stays until its task resumes; its wake-up knows at once.
  return static_cast<std::size_t>(std::ranges::count_if(
      waiters_, [by](const Waiter& w) { return w.at <= by && w.wake->has_waiter(); }));
}

}  // namespace koru_common::time
