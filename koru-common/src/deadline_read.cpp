#include "koru_common/deadline_read.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common {

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline, time::TimeSource& time) {
  co_await time::sleep_until(time, deadline);
}

asio::awaitable<IoResult<std::size_t>> read_some_until(ProxyStream& stream, std::span<std::uint8_t> buf,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::string_view timeout_text) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  // Both outcomes are kept: a read that had already taken bytes from the
  // stream when the deadline came still hands them over (they are gone from
  // the stream; dropping them would lose the peer's data).
  auto read = asio::co_spawn(executor, stream.read(buf), asio::experimental::deferred);
  auto wait = timer.async_wait(asio::experimental::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(read), std::move(wait));
  auto raced = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, read_failed, got, timer_ec] = co_await std::move(raced);
  (void)timer_ec;
  const bool read_first = order[0] == 0;
  if (!read_failed && (read_first || (got && *got > 0))) co_return std::move(got);
  if (read_failed && read_first) std::rethrow_exception(read_failed);
  co_return fail(IoError(IoErrorKind::TimedOut, std::string(timeout_text)));
}

}  // namespace koru_common
