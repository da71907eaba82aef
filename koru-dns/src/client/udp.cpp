#include <sys/socket.h>

#include <cerrno>

#include <asio/redirect_error.hpp>

#include "client/transport.hpp"
#include "koru_common/log.hpp"
#include "koru_common/socket_protect.hpp"

namespace koru_dns::client {
namespace {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoResult;
namespace protect = koru_common::socket_protect;

constexpr std::size_t kUdpBuffer = 4096;

// A plain socket on the loopback address of the server's family; loopback
// servers bypass the socket factory and its protection.
IoResult<asio::ip::udp::socket> loopback_socket(const asio::any_io_executor& ex,
                                                const asio::ip::address& server) {
  asio::error_code ec;
  asio::ip::udp::socket socket(ex);
  const asio::ip::udp::endpoint local(server.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                     : asio::ip::address(asio::ip::address_v6::loopback()),
                                      0);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) return fail(IoError::from_error_code(ec));
  return socket;
}

}  // namespace

asio::awaitable<IoResult<std::size_t>> receive_datagram(asio::ip::udp::socket& socket,
                                                        std::span<std::uint8_t> buf) {
  while (true) {
    asio::error_code ec;
    co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(IoError::from_error_code(ec));
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return fail(IoError::last_os_error());
    }
    // The datagram did not fit: report it as the system does for a
    // too-small buffer rather than handing on a cut message.
    if ((msg.msg_flags & MSG_TRUNC) != 0) co_return fail(IoError::from_os(EMSGSIZE));
    co_return static_cast<std::size_t>(n);
  }
}

asio::awaitable<ClientResult<message::Message>> udp_exchange(ClientPtr client, message::Bytes query_bytes,
                                                             const message::Message& query) {
  const auto ex = co_await asio::this_coro::executor;
  const koru_common::SocketAddr server = protect::to_canonical_socket_addr(client->transport().server);

  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  std::optional<IoResult<asio::ip::udp::socket>> bound;
  if (protect::is_loopback_target(server.ip) &&
      (server.ip.is_v4() || server.ip == asio::ip::address_v6::loopback())) {
    bound.emplace(loopback_socket(ex, server.ip));
  } else {
    bound.emplace(co_await socket_factory()->bind_udp(server.ip));
  }
  if (!*bound) co_return fail(DnsClientError::io(std::move(bound->error())));
  asio::ip::udp::socket socket = std::move(**bound);

  asio::error_code ec;
  socket.connect(server.endpoint<asio::ip::udp>(), ec);
  if (ec) co_return fail(DnsClientError::io(IoError::from_error_code(ec)));
  co_await socket.async_send(asio::buffer(query_bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(DnsClientError::io(IoError::from_error_code(ec)));

  std::vector<std::uint8_t> buffer(kUdpBuffer, 0);
  while (true) {
    auto n = co_await receive_datagram(socket, buffer);
    if (!n) co_return fail(DnsClientError::io(std::move(n.error())));
    auto checked = check_response(std::span(buffer).first(*n), query);
    if (!checked) continue;  // stray, stale or malformed: wait for the next
    if (!checked->header.tc) co_return std::move(*checked);
    break;
  }
  socket.close(ec);

  // Truncated: once over a fresh TCP connection that does not enter the pool.
  KORU_LOG(Debug, "koru_dns::client", "dns udp: truncated answer, asking again over tcp",
           {{"upstream", client->label()}});
  auto connected = co_await socket_factory()->connect_tcp(server);
  if (!connected) co_return fail(DnsClientError::io(std::move(connected.error())));
  koru_common::ProxyStreamPtr stream = make_tcp_stream(std::move(*connected));
  co_return co_await tcp_message_exchange(*stream, query_bytes, query);
}

}  // namespace koru_dns::client
