#include "koru_common/dial.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "koru_common/time/clock.hpp"

namespace koru_common::dial {

using Clock = std::chrono::steady_clock;

asio::awaitable<std::optional<Clock::time_point>> current_deadline() {
  const DialDeadline* d = co_await kDialDeadline.get();
  if (d == nullptr) co_return std::nullopt;
  co_return d->at;
}

std::string format_seconds(Clock::duration d) {
  const auto tenths = (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 50) / 100;
  if (tenths <= 0) return "0";
  if (tenths % 10 == 0) return fmt::format("{}", tenths / 10);
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

std::string format_whole_seconds(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return "0";
  // Rounded to the tenth first, as format_seconds shows it: an inherited
  // deadline is a hair under the one it came from (1.4996 s reads 2).
  const auto tenths = (ms + 50) / 100;
  return fmt::format("{}", std::max<std::int64_t>(1, (tenths + 5) / 10));
}

namespace detail {

asio::awaitable<DeadlineOutcome> run_under_deadline(std::string name, asio::awaitable<void> op,
                                                    std::shared_ptr<time::TimeSource> time) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  DialDeadline deadline;
  if (const DialDeadline* outer = kDialDeadline.find(ex)) {
    // A dial nested in another keeps the outer deadline and its clock.
    time = outer->time ? outer->time : time::steady_time_source();
    const Clock::time_point now = time->now();
    deadline = DialDeadline{outer->at, std::max(Clock::duration::zero(), outer->at - now), true, outer->time};
  } else {
    if (!time) time = time::steady_time_source();
    deadline = DialDeadline{time::deadline_after(time->now(), kDefaultDialDeadline), kDefaultDialDeadline, true,
                            time};
  }

  const Clock::time_point at = deadline.at;
  asio::awaitable<void> scoped = kDialDeadline.scope(deadline, std::move(op));
  auto spawned = asio::co_spawn(ex, std::move(scoped), asio::experimental::deferred);
  auto pause = asio::co_spawn(ex, time::sleep_until(*time, at), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(spawned), std::move(pause));
  auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto done = co_await std::move(waiting);
  const std::size_t first = std::get<0>(done)[0];
  const std::exception_ptr failure = std::get<1>(done);
  DeadlineOutcome ended;
  if (first == 1 && time->now() >= at) {
    ended.deadline_first = true;
    ended.error = IoError(IoErrorKind::TimedOut, fmt::format("dial via {} exceeded the {}s deadline", name,
                                                             format_whole_seconds(deadline.budget)));
  } else if (failure) {
    ended.error = IoError(IoErrorKind::Other, fmt::format("dial via {} failed", name));
  } else {
    ended.error = IoError::from_error_code(asio::error::operation_aborted);
  }
  co_return ended;
}

}  // namespace detail
}  // namespace koru_common::dial
