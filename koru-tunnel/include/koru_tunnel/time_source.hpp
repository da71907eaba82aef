#pragma once
// Where the relay's timers take their time from: the steady clock in
// production, a clock the test drives in tests.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "koru_tunnel/signals.hpp"

namespace koru_tunnel {

class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  // Completes at `at` on this source's time, when `wake` is raised, or when
  // the waiter is cancelled, whichever comes first.
  virtual asio::awaitable<void> wait_until(Clock::time_point at, signals::Wakeup& wake) = 0;
};

// The steady clock.
std::shared_ptr<TimeSource> steady_time_source();

// A clock that moves only when advanced; waits whose moment has come are
// woken by advance().
class ManualTimeSource final : public TimeSource {
 public:
  Clock::time_point now() const override;
  asio::awaitable<void> wait_until(Clock::time_point at, signals::Wakeup& wake) override;
  void advance(Clock::duration d);
  // Waits currently registered (for tests that wait until a timer is armed).
  std::size_t waiting() const;

 private:
  struct Waiter {
    Clock::time_point at;
    signals::Wakeup* wake;
  };
  mutable std::mutex mu_;
  Clock::time_point now_{};
  std::vector<Waiter> waiters_;
};

}  // namespace koru_tunnel
