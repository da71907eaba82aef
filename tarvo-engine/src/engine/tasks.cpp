#include "engine/tasks.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvo_engine::detail {

void TaskAbort::abort() {
  asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::all); });
}

void ExitSignal::raise() { (void)channel_.try_send(asio::error_code{}, true); }

asio::awaitable<bool> ExitSignal::wait(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto which = co_await (channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  co_return which.index() == 0;
}

}  // namespace tarvo_engine::detail
