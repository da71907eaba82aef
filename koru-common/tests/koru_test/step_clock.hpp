#pragma once
// Drives a manual clock through a wait's limit from beside the wait: a tick
// short of the limit the wait must still be under way, at the limit it ends.

#include <chrono>

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/time/clock.hpp>

namespace koru_test {

// Once something waits on `clock`, moves it to a millisecond short of
// `limit` and lets what is ready run; then keeps in `ended_early` what
// `ended` (set by the test when the wait is over) says, moves the clock the
// last millisecond, and sets `stepped` when given.
inline asio::awaitable<void> step_through_limit(koru_common::time::ManualTimeSource& clock,
                                                std::chrono::milliseconds limit, const bool& ended,
                                                bool& ended_early, bool* stepped = nullptr) {
  const auto ex = co_await asio::this_coro::executor;
  while (clock.waiting() == 0) co_await asio::post(ex, asio::use_awaitable);
  clock.advance(limit - std::chrono::milliseconds(1));
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
  ended_early = ended;
  clock.advance(std::chrono::milliseconds(1));
  if (stepped != nullptr) *stepped = true;
}

}  // namespace koru_test
