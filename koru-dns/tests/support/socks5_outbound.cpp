/*
 * Speaks the client side of SOCKS5 to reach destinations through a proxy. Both dials connect to
 * the proxy and run handshake(), with command 1 for a TCP tunnel or 3 for a UDP relay. After a TCP
 * dial the same socket carries the stream. After a UDP dial the address in the reply is where
 * datagrams are sent, and the control connection is kept next to the UDP socket. Each datagram
 * carries a ten-byte header that send_to adds and recv_from strips.
 */
#include "support/socks5_outbound.hpp"

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client/transport.hpp"

namespace dns_test {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using koru_common::fail;
using koru_common::IoError;
using koru_common::ProxyError;
using koru_common::SocketAddr;
using Bytes = std::vector<std::uint8_t>;

ProxyError io_error(const asio::error_code& ec) { return ProxyError::io(IoError::from_error_code(ec)); }

void put_address(Bytes& out, const koru_common::Metadata& md) {
  asio::error_code ec;
  const auto ip = asio::ip::make_address(std::string(md.host.view()), ec);
  if (!ec && ip.is_v4()) {
    out.push_back(1);
    const auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (!ec) {
    out.push_back(4);
    const auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // A host that is not an IP literal is sent as a name for the proxy to resolve. Its length
    // takes one byte, so it may be at most 255 bytes: "ns.test" becomes 3, 7 and the seven
    // characters.
    out.push_back(3);
    out.push_back(static_cast<std::uint8_t>(md.host.size()));
    out.insert(out.end(), md.host.view().begin(), md.host.view().end());
  }
  out.push_back(static_cast<std::uint8_t>(md.destination_port >> 8));
  out.push_back(static_cast<std::uint8_t>(md.destination_port));
}

// Greeting and one request; the bound address of the reply.
asio::awaitable<koru_common::Result<SocketAddr, ProxyError>> handshake(tcp::socket& s, std::uint8_t command,
                                                                       const Bytes& address) {
  asio::error_code ec;
  // Version 5, one method offered, and that method is 0, no authentication.
  const std::uint8_t hello[] = {5, 1, 0};
  co_await asio::async_write(s, asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  std::uint8_t method[2];
  // After a failed write the read is skipped and ec keeps the write's error, so one check covers
  // both steps.
  if (!ec) co_await asio::async_read(s, asio::buffer(method), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  // Only method 0 was offered, so any other choice means the proxy will not go on without
  // authentication.
  if (method[0] != 5 || method[1] != 0) co_return fail(ProxyError::socks5_no_acceptable_method());
  Bytes request = {5, command, 0};
  request.insert(request.end(), address.begin(), address.end());
  co_await asio::async_write(s, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  std::uint8_t head[4];
  if (!ec) co_await asio::async_read(s, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  if (head[1] != 0) co_return fail(ProxyError::socks5_reply(head[1]));
  // The rest of the reply is the bound address and a two-byte port: 16 + 2 bytes for type 4, 4 + 2
  // for IPv4. It has to be read in full, because on a CONNECT the tunnel's own bytes follow on
  // this socket.
  Bytes bound(head[3] == 4 ? 18 : 6);
  co_await asio::async_read(s, asio::buffer(bound), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  SocketAddr out;
  if (head[3] == 4) {
    asio::ip::address_v6::bytes_type b;
    std::copy(bound.begin(), bound.begin() + 16, b.begin());
    out = SocketAddr{asio::ip::address_v6(b), static_cast<std::uint16_t>((bound[16] << 8) | bound[17])};
  } else {
    asio::ip::address_v4::bytes_type b;
    std::copy(bound.begin(), bound.begin() + 4, b.begin());
    // The port is big-endian: bytes 0x04, 0x38 give 1080.
    out = SocketAddr{asio::ip::address_v4(b), static_cast<std::uint16_t>((bound[4] << 8) | bound[5])};
  }
  co_return out;
}

// Exchanges datagrams with the relay. Nothing is read from control_, but it must stay open as long
// as this object is used, since a SOCKS5 relay ends when the TCP connection that requested it
// closes.
class SocksPacketConn final : public koru_common::PacketConn {
 public:
  SocksPacketConn(tcp::socket control, udp::socket socket, SocketAddr relay)
      : control_(std::move(control)), socket_(std::move(socket)), relay_(relay) {}

  asio::awaitable<koru_common::Result<koru_common::Received, ProxyError>> recv_from(
      std::span<std::uint8_t> buf) override {
    Bytes datagram(65535 + 300);
    while (true) {
      udp::endpoint from;
      asio::error_code ec;
      const std::size_t n = co_await socket_.async_receive_from(
          asio::buffer(datagram), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(io_error(ec));
      // The header is two reserved bytes, a fragment byte, the address type, four address bytes
      // and two port bytes, ten in all. A shorter datagram or another address type is dropped and
      // the wait goes on, without an error to the caller.
      if (n < 10 || datagram[3] != 1) continue;  // IPv4 sources only here
      asio::ip::address_v4::bytes_type b;
      std::copy(datagram.begin() + 4, datagram.begin() + 8, b.begin());
      const SocketAddr source{asio::ip::address_v4(b),
                              static_cast<std::uint16_t>((datagram[8] << 8) | datagram[9])};
      const std::size_t len = n - 10;
      // Exactly ten bytes is a valid datagram with an empty payload. The copy is bounded by the
      // caller's buffer.
      std::copy_n(datagram.begin() + 10, std::min(len, buf.size()), buf.begin());
      co_return koru_common::Received{len, source};
    }
  }
  asio::awaitable<koru_common::Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                                        SocketAddr target) override {
    Bytes out = {0, 0, 0, 1};
    // The target must be an IPv4 address, because to_v4() throws for any other.
    const auto b = target.ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
    out.push_back(static_cast<std::uint8_t>(target.port >> 8));
    out.push_back(static_cast<std::uint8_t>(target.port));
    out.insert(out.end(), data.begin(), data.end());
    asio::error_code ec;
    co_await socket_.async_send_to(asio::buffer(out), relay_.endpoint<udp>(),
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(io_error(ec));
    // Reports the payload size, without the ten header bytes, so the caller sees the count it
    // passed in.
    co_return data.size();
  }
  koru_common::IoResult<SocketAddr> local_addr() const override {
    return SocketAddr::from(socket_.local_endpoint());
  }
  // Closing the control connection as well tells the proxy that the relay is no longer needed.
  koru_common::Result<void, ProxyError> close() override {
    asio::error_code ec;
    socket_.close(ec);
    control_.close(ec);
    return {};
  }

 private:
  tcp::socket control_;
  udp::socket socket_;
  SocketAddr relay_;
};

}  // namespace

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, ProxyError>> Socks5Outbound::dial_tcp(
    const koru_common::Metadata& metadata) {
  tcp::socket s(co_await asio::this_coro::executor);
  asio::error_code ec;
  co_await s.async_connect(server_.endpoint<tcp>(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  Bytes address;
  put_address(address, metadata);
  // Only success matters for a tunnel; the bound address is not used.
  auto bound = co_await handshake(s, 1, address);
  if (!bound) co_return fail(bound.error());
  co_return koru_dns::client::make_tcp_stream(std::move(s));
}

// The metadata is ignored, since each datagram names its own target in send_to.
asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, ProxyError>> Socks5Outbound::dial_udp(
    const koru_common::Metadata&) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket control(ex);
  asio::error_code ec;
  co_await control.async_connect(server_.endpoint<tcp>(), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(io_error(ec));
  // Bound before the handshake because the request announces this port to the proxy. Port 40000,
  // for instance, is sent as the bytes 156, 64.
  udp::socket socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t local = socket.local_endpoint().port();
  const Bytes address = {
      1, 127, 0, 0, 1, static_cast<std::uint8_t>(local >> 8), static_cast<std::uint8_t>(local)};
  auto relay = co_await handshake(control, 3, address);
  if (!relay) co_return fail(relay.error());
  SocketAddr at = *relay;
  if (at.ip.is_unspecified()) at.ip = server_.ip;
  co_return std::make_shared<SocksPacketConn>(std::move(control), std::move(socket), at);
}

}  // namespace dns_test
