#include "koru_listener/client_stream.hpp"

#include <sys/socket.h>

#include <array>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/stream_readiness.hpp>

#include "inbound/connection_limit.hpp"

namespace koru_listener {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;

asio::awaitable<IoResult<std::size_t>> ClientStream::read(std::span<std::uint8_t> buf) {
  asio::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> ClientStream::write(std::span<const std::uint8_t> data) {
  asio::error_code ec;
  const std::size_t n = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> ClientStream::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  // A response head and the body bytes behind it are two or three slices.
  std::array<asio::const_buffer, 4> list;
  std::size_t used = 0;
  for (auto b : bufs) {
    if (used == list.size()) break;  // the rest goes in a later write
    list[used++] = asio::const_buffer(b.data(), b.size());
  }
  asio::error_code ec;
  const std::size_t n = co_await socket_.async_write_some(std::span(list.data(), used),
                                                          asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> ClientStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> ClientStream::shutdown() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

std::optional<IoResult<std::size_t>> ClientStream::try_peek(std::span<std::uint8_t> buf) {
  return koru_common::receive_now(socket_.native_handle(), buf, MSG_PEEK);
}

std::optional<IoResult<std::size_t>> ClientStream::try_read(std::span<std::uint8_t> buf) {
  return koru_common::receive_now(socket_.native_handle(), buf);
}

// The reactor's own peeking receive: a readiness that wakes with nothing to
// read (the reactor may report a socket that another event made ready) has
// it wait again instead of blocking the thread in a receive.
asio::awaitable<IoResult<std::size_t>> ClientStream::peek(std::span<std::uint8_t> buf) {
  asio::error_code ec;
  const std::size_t n = co_await socket_.async_receive(asio::buffer(buf.data(), buf.size()),
                                                       asio::socket_base::message_peek,
                                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<bool> ClientStream::dial_starting(std::string_view node) {
  return admission_.dial_starting(node);
}

void ClientStream::dial_ended() noexcept { admission_.dial_ended(); }

std::shared_ptr<void> ClientStream::keep_dial() noexcept { return admission_.keep_dial(); }

}  // namespace koru_listener
