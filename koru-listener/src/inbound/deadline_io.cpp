/*
 * Races a full read of the buffer against a timer on the caller's clock and turns the timer's win
 * into a TimedOut error.
 */
#include "inbound/deadline_io.hpp"

#include <koru_common/deadline_read.hpp>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_listener::deadline_io {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

asio::awaitable<IoResult<void>> read_exact_until(koru_common::ProxyStream& stream,
                                                 std::span<std::uint8_t> buf,
                                                 koru_common::time::TimeSource& time,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::string_view timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  // Nothing to read succeeds at once, even past the deadline.
  if (buf.empty()) co_return IoResult<void>{};
  // The deadline is a point in time, so successive reads share one budget: if the first uses 7 s
  // of 10, the next has 3. The operator cancels the loser; a read that returns an error has also
  // finished and wins.
  auto raced = co_await (koru_common::read_exact(stream, buf) || koru_common::time::sleep_until(time, deadline));
  if (raced.index() == 1) co_return fail(IoError(IoErrorKind::TimedOut, std::string(timeout_text)));
  co_return std::move(std::get<0>(raced));
}

}  // namespace koru_listener::deadline_io
