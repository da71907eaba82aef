/*
 * Carries DNS messages over a byte stream, each behind a two-byte big-endian length.
 * TcpSocketStream gives a connected TCP socket the stream interface, and the framing functions
 * work on that interface, so DNS over TLS uses them as well. An exchange writes one framed query,
 * reads one framed answer and checks it against the query. It reads no further than that answer,
 * which lets the caller keep the stream for another query after a success.
 */
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>

#include "client/transport.hpp"

namespace koru_dns::client {
namespace {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;

class TcpSocketStream final : public koru_common::ProxyStream {
 public:
  explicit TcpSocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    asio::error_code ec;
    // redirect_error puts a failure into ec instead of throwing it, so errors leave this class as
    // results.
    const std::size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    // The end of the stream is a successful read of zero bytes here, not an error.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    asio::error_code ec;
    // May take fewer bytes than offered; the count tells the caller how much is left, which is why
    // the framing code sends through write_all.
    const std::size_t n = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override {
    asio::error_code ec;
    // Closes the sending half only; data from the peer can still be read until the socket is
    // destroyed.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) co_return fail(IoError::from_error_code(ec));
    co_return IoResult<void>{};
  }
  ProxyStream* raw_tcp() noexcept override { return this; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

koru_common::ProxyStreamPtr make_tcp_stream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpSocketStream>(std::move(socket));
}

asio::awaitable<ClientResult<void>> write_framed_message(koru_common::ProxyStream& stream,
                                                         std::span<const std::uint8_t> message) {
  // Must come before the casts below, which keep 16 bits only: a length of 65537 would go out as 1
  // and leave the peer reading at the wrong place.
  if (message.size() > message::kMaxMessageSize)
    co_return fail(DnsClientError::io(IoError(IoErrorKind::Other, "dns message too large")));
  // Length and message in one buffer, so that they leave in one segment.
  message::Bytes framed;
  framed.reserve(message.size() + 2);
  // High byte first: 300 bytes give 0x01 0x2C.
  framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(message.size()));
  framed.insert(framed.end(), message.begin(), message.end());
  if (auto w = co_await koru_common::write_all(stream, framed); !w)
    co_return fail(DnsClientError::io(std::move(w.error())));
  if (auto f = co_await stream.flush(); !f) co_return fail(DnsClientError::io(std::move(f.error())));
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<message::Bytes>> read_framed_message(koru_common::ProxyStream& stream) {
  // Gives a stream that ends in the prefix and one that ends in the body the same text. The kind
  // stays UnexpectedEof, and other errors pass as they are.
  const auto early_eof = [](const IoError& e) {
    if (e.kind() == IoErrorKind::UnexpectedEof)
      return DnsClientError::io(IoError(IoErrorKind::UnexpectedEof, "early eof"));
    return DnsClientError::io(e);
  };
  std::uint8_t prefix[2];
  if (auto r = co_await koru_common::read_exact(stream, prefix); !r) co_return fail(early_eof(r.error()));
  // Two bytes bound the length to 65535, and with it the buffer a peer can make this function
  // allocate. 0x01 0x2C gives 300.
  const std::size_t len = (static_cast<std::size_t>(prefix[0]) << 8) | prefix[1];
  message::Bytes body(len, 0);
  // A length of zero is no error at this level: the empty body is returned without a read, and
  // check_response gets to judge it.
  if (len > 0) {
    if (auto r = co_await koru_common::read_exact(stream, body); !r) co_return fail(early_eof(r.error()));
  }
  co_return body;
}

asio::awaitable<ClientResult<message::Message>> tcp_message_exchange(
    koru_common::ProxyStream& stream, std::span<const std::uint8_t> query_bytes,
    const message::Message& query) {
  if (auto w = co_await write_framed_message(stream, query_bytes); !w) co_return fail(std::move(w.error()));
  auto body = co_await read_framed_message(stream);
  if (!body) co_return fail(std::move(body.error()));
  co_return check_response(*body, query);
}

}  // namespace koru_dns::client
