#include "handler_wait.hpp"

#include <exception>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "koru_common/stream.hpp"

namespace koru_common::handler_wait {

namespace {

// Whether the wait ended by a cancel.
asio::awaitable<asio::error_code> ended(asio::awaitable<void> wait) {
  co_await std::move(wait);
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  co_return asio::error_code{};
}

}  // namespace

bool on_socket(ProxyStream& stream, asio::socket_base::wait_type what, const asio::any_io_executor& ex,
               asio::cancellation_slot slot, Done& done) {
  asio::ip::tcp::socket* socket = stream.plain_socket();
  if (socket == nullptr) return false;
  socket->async_wait(what, asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(done))));
  return true;
}

void at_once(const asio::any_io_executor& ex, Done done) {
  asio::post(ex, [done = std::move(done)] { done(asio::error_code{}); });
}

void as_task(const asio::any_io_executor& ex, asio::cancellation_slot slot, asio::awaitable<void> wait, Done done) {
  asio::co_spawn(ex, ended(std::move(wait)),
                 asio::bind_cancellation_slot(
                     slot, [done = std::move(done)](const std::exception_ptr& e, asio::error_code ec) {
                       done(e ? asio::error_code(asio::error::operation_aborted) : ec);
                     }));
}

}  // namespace koru_common::handler_wait
