#include "koru_common/sole_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace koru_common::sole_socket {

asio::awaitable<asio::error_code> accept(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket,
                                         asio::ip::tcp::endpoint& peer) {
  if (!acceptor.native_non_blocking()) {
    asio::error_code ec;
    acceptor.native_non_blocking(true, ec);
    if (ec) co_return ec;
  }
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int fd =
        ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      asio::error_code ec;
      socket.assign(addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return ec;
      }
      adopted_non_blocking(socket);
      if (len <= peer.capacity()) {
        std::memcpy(peer.data(), &addr, len);
        peer.resize(len);
      }
      co_return asio::error_code();
    }
    const int err = errno;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return asio::error_code(err, asio::system_category());
    asio::error_code ec;
    co_await acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
  }
}

}  // namespace koru_common::sole_socket
