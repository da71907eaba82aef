#include "koru_common/stream_readiness.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_common/stream.hpp"

namespace koru_common {

namespace {

// A readiness's wait as a task: whether it ended by a cancel.
asio::awaitable<asio::error_code> readiness_task(StreamReadiness& readiness) {
  co_await readiness.wait_readable();
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  co_return asio::error_code{};
}

}  // namespace

StreamReadiness* readiness_of(ProxyStream& stream) noexcept {
  auto* r = dynamic_cast<StreamReadiness*>(&stream);
  return r != nullptr && r->waits_readable() ? r : nullptr;
}

bool waits_readable(ProxyStream& stream) noexcept {
  return stream.plain_socket() != nullptr || readiness_of(stream) != nullptr;
}

bool readable_now(ProxyStream& stream) noexcept {
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) {
    asio::error_code ec;
    const std::size_t n = socket->available(ec);
    return n > 0 || ec;
  }
  StreamReadiness* r = readiness_of(stream);
  return r == nullptr || r->readable_now();
}

asio::awaitable<void> wait_readable(ProxyStream& stream) {
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) {
    asio::error_code ec;
    co_await socket->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  if (StreamReadiness* r = readiness_of(stream)) co_await r->wait_readable();
}

void async_wait_readable(ProxyStream& stream, const asio::any_io_executor& ex, asio::cancellation_slot slot,
                         std::function<void(const asio::error_code&)> done) {
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) {
    socket->async_wait(asio::socket_base::wait_read,
                       asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(done))));
    return;
  }
  StreamReadiness* r = readiness_of(stream);
  if (r == nullptr) {
    asio::post(ex, [done = std::move(done)] { done(asio::error_code{}); });
    return;
  }
  r->async_wait_readable(ex, slot, std::move(done));
}

void StreamReadiness::async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                          std::function<void(const asio::error_code&)> done) {
  asio::co_spawn(ex, readiness_task(*this),
                 asio::bind_cancellation_slot(
                     slot, [done = std::move(done)](const std::exception_ptr& e, asio::error_code ec) {
                       done(e ? asio::error_code(asio::error::operation_aborted) : ec);
                     }));
}

std::optional<IoResult<std::size_t>> receive_now(int fd, std::span<std::uint8_t> buf, int flags) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), flags | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
    return fail(IoError::from_error_code(std::error_code(err, std::system_category())));
  }
}

}  // namespace koru_common
