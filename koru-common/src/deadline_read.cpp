#include "koru_common/deadline_read.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common {

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<IoResult<std::size_t>> read_some_until(ProxyStream& stream, std::span<std::uint8_t> buf,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::string_view timeout_text) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (stream.read(buf) || wait_until(deadline));
  if (raced.index() == 1) co_return fail(IoError(IoErrorKind::TimedOut, std::string(timeout_text)));
  co_return std::move(std::get<0>(raced));
}

}  // namespace koru_common
