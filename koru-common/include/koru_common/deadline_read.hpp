#pragma once
// One read from a stream that gives up at a deadline, and any operation run
// until a deadline.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_common/io_error.hpp"
#include "koru_common/stream.hpp"
#include "koru_common/time/clock.hpp"

namespace koru_common {

// Completes at `deadline` on `time` (or when cancelled); the other side of a
// race against an operation that must end by then.
asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline,
                                 time::TimeSource& time = *time::steady_time_source());

// One read of at most buf.size() bytes unless `deadline` comes first; then
// TimedOut with `timeout_text` (a literal: the coroutine keeps only the view).
// The stream's own result passes through unchanged.
asio::awaitable<IoResult<std::size_t>> read_some_until(ProxyStream& stream, std::span<std::uint8_t> buf,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::string_view timeout_text = "read timed out");

namespace deadline_detail {
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace deadline_detail

// Runs `op` until `deadline` on `time`: its result, or none when the
// deadline came first (the operation is then cancelled and gone). `time`
// must outlive the call.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline,
                                         time::TimeSource& time = *time::steady_time_source()) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<T> out;
  auto spawned =
      asio::co_spawn(ex, deadline_detail::store_into(std::move(op), &out), asio::experimental::deferred);
  auto waiting = asio::co_spawn(ex, time::sleep_until(time, deadline), asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(spawned), std::move(waiting));
  auto done = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (std::get<0>(done)[0] != 0) co_return std::nullopt;
  if (std::get<1>(done)) std::rethrow_exception(std::get<1>(done));
  co_return out;
}

}  // namespace koru_common
