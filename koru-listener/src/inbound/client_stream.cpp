#include "koru_listener/client_stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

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

asio::awaitable<IoResult<void>> ClientStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> ClientStream::shutdown() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> ClientStream::peek(std::span<std::uint8_t> buf) {
  asio::error_code ec;
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(IoError::from_error_code(ec));
  const std::size_t n =
      socket_.receive(asio::buffer(buf.data(), buf.size()), asio::socket_base::message_peek, ec);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

}  // namespace koru_listener
