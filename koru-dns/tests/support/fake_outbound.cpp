/*
 * Stands in for a proxy by connecting straight to the destination, so that a test can inspect what
 * was dialed and steer the outcome. Both dials first append to `dials`, then return `fail_with` if
 * it is set, and only then open a socket. The UDP dial hands its socket to a packet connection
 * together with a copy of `rewrite_source`, so changing that member later affects only connections
 * dialed afterwards.
 */
#include "support/fake_outbound.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client/transport.hpp"
#include "koru_common/socket_protect.hpp"

namespace dns_test {
namespace {

using koru_common::fail;
using koru_common::IoError;
using koru_common::ProxyError;
using koru_common::Received;
using koru_common::SocketAddr;

// Owns one UDP socket and sends each datagram directly to its target, with no relay header. The
// rewrite touches only the source address reported to the reader, never the payload.
class LoopbackPacketConn final : public koru_common::PacketConn {
 public:
  LoopbackPacketConn(asio::ip::udp::socket socket, std::function<SocketAddr(SocketAddr)> rewrite)
      : socket_(std::move(socket)), rewrite_(std::move(rewrite)) {}

  asio::awaitable<koru_common::Result<Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf.data(), buf.size()), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
    SocketAddr source = SocketAddr::from(from);
    // Calling an empty std::function throws, so an unset rewrite has to be skipped.
    if (rewrite_) source = rewrite_(source);
    co_return Received{n, source};
  }
  asio::awaitable<koru_common::Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                                        SocketAddr target) override {
    asio::error_code ec;
    const std::size_t n = co_await socket_.async_send_to(asio::buffer(data.data(), data.size()),
                                                         target.endpoint<asio::ip::udp>(),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
    co_return n;
  }
  koru_common::IoResult<SocketAddr> local_addr() const override {
    return SocketAddr::from(socket_.local_endpoint());
  }
  // The error code is dropped, so closing a second time also reports success. A receive still
  // pending completes with an error.
  koru_common::Result<void, ProxyError> close() override {
    asio::error_code ec;
    socket_.close(ec);
    return {};
  }

 private:
  asio::ip::udp::socket socket_;
  std::function<SocketAddr(SocketAddr)> rewrite_;
};

}  // namespace

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, ProxyError>> FakeOutbound::dial_tcp(
    const koru_common::Metadata& metadata) {
  const bool scoped = co_await koru_common::socket_protect::in_dns_proxy_dial();
  // Recorded before the failure check, so that dials made to fail are counted too.
  dials.push_back(Dial{metadata, scoped});
  if (fail_with) co_return fail(*fail_with);
  std::string host(metadata.host.view());
  if (auto it = hosts.find(host); it != hosts.end()) host = it->second;
  asio::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) co_return fail(ProxyError::dns("no address for " + host));
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({ip, metadata.destination_port},
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ProxyError::io(IoError::from_error_code(ec)));
  co_return koru_dns::client::make_tcp_stream(std::move(socket));
}

// The metadata is only recorded here. Where datagrams go is decided by the target given to each
// send_to call.
asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, ProxyError>> FakeOutbound::dial_udp(
    const koru_common::Metadata& metadata) {
  const bool scoped = co_await koru_common::socket_protect::in_dns_proxy_dial();
  dials.push_back(Dial{metadata, scoped});
  if (fail_with) co_return fail(*fail_with);
  // Port 0 gives every dial its own system-chosen port on IPv4 loopback.
  asio::ip::udp::socket socket(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return std::make_shared<LoopbackPacketConn>(std::move(socket), rewrite_source);
}

}  // namespace dns_test
