#pragma once
// Where timers and time stamps take their time from: the steady and the
// system clock in production, a clock the test drives in tests; and the one
// way to put a deadline `d` after now that never overflows the clock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "koru_common/sync/wake.hpp"

namespace koru_common::time {

using Clock = std::chrono::steady_clock;

// How far ahead a deadline that does not fit the clock is put: a wait that
// never ends in practice, with room left to subtract from it.
inline constexpr std::chrono::hours kFarAhead{24 * 365 * 30};

// `now + d`, or kFarAhead after `now` when that sum does not fit the clock.
// `d` is compared in its own unit, so a huge coarse duration never
// overflows on its way to the clock's.
template <class Rep, class Period>
constexpr Clock::time_point deadline_after(Clock::time_point now, std::chrono::duration<Rep, Period> d) {
  using Given = std::chrono::duration<Rep, Period>;
  if (d > std::chrono::duration_cast<Given>(Clock::time_point::max() - now)) return now + kFarAhead;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

class TimeSource {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;
  virtual ~TimeSource() = default;
  virtual Clock::time_point now() const = 0;
  // The date and time, for what is shown or stored (time stamps, days,
  // expiry dates); never for a timer.
  virtual WallClock::time_point wall_now() const = 0;
  // Completes at `at` on this source's time, when `wake` is raised, or when
  // the waiter is cancelled, whichever comes first.
  virtual asio::awaitable<void> wait_until(Clock::time_point at, sync::Notify& wake) = 0;
};

// The steady clock.
std::shared_ptr<TimeSource> steady_time_source();

// A pause: completes once `time` has reached `at` (at once when it has), or
// when the waiter is cancelled.
asio::awaitable<void> sleep_until(TimeSource& time, Clock::time_point at);

// A clock that moves only when advanced; waits whose moment has come are
// woken by advance(). Its date and time start at `wall_start` and move with
// it.
class ManualTimeSource final : public TimeSource {
 public:
  ManualTimeSource() = default;
  explicit ManualTimeSource(WallClock::time_point wall_start) : wall_start_(wall_start) {}
  Clock::time_point now() const override;
  WallClock::time_point wall_now() const override;
  asio::awaitable<void> wait_until(Clock::time_point at, sync::Notify& wake) override;
  void advance(Clock::duration d);
  // Waits currently in progress (for tests that wait until a timer is
  // armed). A wait counts from the moment its wake-up waits until whatever
  // ends it: a cancel or a raise ends it at once, before its task resumes,
  // so a wait still winding down is never counted beside the next one.
  std::size_t waiting() const;
  // The same, of the waits whose moment is at or before `by`: a test that
  // waits for one short wait beside a long one on the same clock.
  std::size_t waiting(Clock::time_point by) const;

 private:
  struct Waiter {
    Clock::time_point at;
    sync::Notify* wake;
  };
  mutable std::mutex mu_;
  Clock::time_point now_{};
  WallClock::time_point wall_start_{};
  std::vector<Waiter> waiters_;
};

}  // namespace koru_common::time
