#include "support/loopback.hpp"

#include <koru_common/sync/wake.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace koru_tunnel::testing {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

asio::awaitable<IoResult<std::size_t>> TcpStream::read(std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
  // End of stream is reported as a successful read of 0 bytes, which is what the read loops below
  // stop on.
  if (ec == asio::error::eof) co_return std::size_t(0);
  if (ec) co_return koru_common::fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpStream::write(std::span<const std::uint8_t> data) {
  // May accept only part of `data`; a caller that needs all of it sent has to loop, as
  // send_and_shut does through write_all.
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return koru_common::fail(IoError::from_error_code(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpStream::shutdown() {
  asio::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // A socket that is no longer connected has nothing left to half-close, so that error counts as
  // success.
  if (ec && ec != asio::error::not_connected) co_return koru_common::fail(IoError::from_error_code(ec));
  co_return IoResult<void>{};
}

asio::awaitable<std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>>> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ex);
  // The accept starts only when awaited below. The blocking connect still completes, because the
  // acceptor is already listening and the kernel queues the connection.
  auto accepting = acceptor.async_accept(asio::use_awaitable);
  a.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket b = co_await std::move(accepting);
  co_return std::pair{std::make_unique<TcpStream>(std::move(a)), std::make_unique<TcpStream>(std::move(b))};
}

asio::awaitable<IoResult<std::size_t>> ShapedStream::read(std::span<std::uint8_t> buf) {
  // Recorded before the await, so a read still waiting for data already shows here while read_got
  // is one entry behind. A failed read is recorded as 0, like end of stream.
  read_sizes.push_back(buf.size());
  IoResult<std::size_t> n = co_await inner_->read(buf);
  read_got.push_back(n ? *n : 0);
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> ShapedStream::write(std::span<const std::uint8_t> data) {
  if (zero) co_return std::size_t(0);
  // This check also keeps budget - accepted_ below from wrapping around. With max_write 4 and
  // budget 6, writes of 10 bytes accept 4, then 2, then fail.
  if (accepted_ >= budget) co_return koru_common::fail(IoError(IoErrorKind::BrokenPipe, "budget spent"));
  data = data.first(std::min({data.size(), max_write, budget - accepted_}));
  IoResult<std::size_t> n = co_await inner_->write(data);
  if (n) accepted_ += *n;
  co_return n;
}

asio::awaitable<IoResult<void>> ShapedStream::flush() {
  IoResult<void> r = co_await inner_->flush();
  co_return r;
}

asio::awaitable<IoResult<void>> ShapedStream::shutdown() {
  IoResult<void> r = co_await inner_->shutdown();
  co_return r;
}

// `data` is taken by value so the coroutine owns the bytes while it is suspended; `s` must outlive
// it. The half-close follows even a failed write.
asio::awaitable<void> send_and_shut(koru_common::ProxyStream& s, std::string data) {
  (void)co_await koru_common::write_all(
      s, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  (void)co_await s.shutdown();
}

asio::awaitable<std::string> read_all(koru_common::ProxyStream& s) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    IoResult<std::size_t> n = co_await s.read(buf);
    // An error ends the loop just like end of stream, so the caller gets what arrived and cannot
    // tell the two apart.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

asio::awaitable<std::string> read_n(koru_common::ProxyStream& s, std::size_t want) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  while (out.size() < want) {
    // The read is capped at what is still wanted, so later bytes stay in the stream for the next
    // reader. For 70000 bytes the first read asks for 65536.
    IoResult<std::size_t> n = co_await s.read(std::span(buf).first(std::min(buf.size(), want - out.size())));
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return out;
}

asio::awaitable<void> yield(int turns) {
  for (int i = 0; i < turns; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<bool> yield_until(std::function<bool()> ready, int turns) {
  // `ready` is tested before each yield and once more at the end, so a change made during the last
  // turn still counts.
  for (int i = 0; i < turns && !ready(); ++i) co_await yield();
  co_return ready();
}

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>>
LoopbackAdapter::dial_tcp(const koru_common::Metadata&) {
  ++dials;
  if (refuse) co_return koru_common::fail(koru_common::ProxyError::proxy("refused by test"));
  if (hang) {
    // The Notify is local and nothing else can reach it, so the wait cannot be ended by a
    // notification.
    koru_common::sync::Notify never;
    co_await never.wait();
    co_return koru_common::fail(koru_common::ProxyError::proxy("dial abandoned"));
  }
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port_},
                                       asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return koru_common::fail(koru_common::ProxyError::io(IoError::from_error_code(ec)));
  if (write_budget == SIZE_MAX) co_return std::make_unique<TcpStream>(std::move(s));
  auto shaped = std::make_unique<ShapedStream>(std::make_unique<TcpStream>(std::move(s)));
  // The budget applies per connection: each dialled stream starts its own count at zero.
  shaped->budget = write_budget;
  co_return shaped;
}

asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>>
LoopbackAdapter::dial_udp(const koru_common::Metadata&) {
  co_return koru_common::fail(koru_common::ProxyError::not_supported("loopback adapter"));
}

}  // namespace koru_tunnel::testing
