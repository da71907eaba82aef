#include "support/tcp_stream.hpp"

#include <asio/experimental/as_tuple.hpp>

namespace koru_transport::testing {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;

namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
}

asio::awaitable<IoResult<std::size_t>> TcpStream::read(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write(std::span<const std::uint8_t> data) {
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()), kTuple);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<koru_common::ProxyStreamPtr>> connect_loopback(std::uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kTuple);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return koru_common::ProxyStreamPtr(std::make_unique<TcpStream>(std::move(socket)));
}

bool run_bounded(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  io.run_for(limit);
  return done;
}

asio::awaitable<IoResult<std::string>> read_to_end(koru_common::ProxyStream& stream) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    IoResult<std::size_t> n = co_await stream.read(buf);
    if (!n) co_return fail(std::move(n.error()));
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace koru_transport::testing
