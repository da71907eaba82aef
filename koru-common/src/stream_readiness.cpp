/*
 * Tells whether a stream has something to read, now or after a wait, without reading it. A plain
 * TCP socket is asked directly, and another stream through StreamReadiness when it offers that and
 * says it can wait. For the rest the answer is "ready", so the caller goes straight to its read.
 * `receive_now` stands apart: it tries one non-blocking read on a raw descriptor.
 */
#include "koru_common/stream_readiness.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "handler_wait.hpp"
#include "koru_common/stream.hpp"

namespace koru_common {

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
    // An error counts as readable, since a read would not have to wait to report it.
    return n > 0 || ec;
  }
  StreamReadiness* r = readiness_of(stream);
  return r == nullptr || r->readable_now();
}

asio::awaitable<void> wait_readable(ProxyStream& stream) {
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) {
    asio::error_code ec;
    // The error is dropped: a failed wait returns like a successful one.
    co_await socket->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  if (StreamReadiness* r = readiness_of(stream)) co_await r->wait_readable();
}

void async_wait_readable(ProxyStream& stream, const asio::any_io_executor& ex, asio::cancellation_slot slot,
                         std::function<void(const asio::error_code&)> done) {
  // `done` is not moved here, because the branches below still need it when this returns false.
  if (handler_wait::on_socket(stream, asio::socket_base::wait_read, ex, slot, done)) return;
  if (StreamReadiness* r = readiness_of(stream)) {
    r->async_wait_readable(ex, slot, std::move(done));
  } else {
    handler_wait::at_once(ex, std::move(done));
  }
}

void StreamReadiness::async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                          std::function<void(const asio::error_code&)> done) {
  handler_wait::as_task(ex, slot, wait_readable(), std::move(done));
}

// An empty optional means nothing has arrived yet; a value of 0 is a real result, which on a TCP
// socket with a non-empty buffer is the end of the stream.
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
