#pragma once
// Sockets that own their descriptor alone.
//
// asio treats every descriptor it is handed (assign, and its own accept) as
// possibly shared with another descriptor of the same open socket, so it
// takes it out of its epoll set by a system call before closing it, and sets
// it non-blocking by another when its first operation starts. A descriptor
// this process made itself, non-blocking and close-on-exec (no child holds
// it), leaves the epoll set by its close alone:
//
//   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
//   socket.assign(asio::ip::tcp::v4(), fd);
//   koru_common::sole_socket::adopted_non_blocking(socket);
//
//   asio::ip::tcp::socket client(home_executor);
//   asio::error_code ec = co_await koru_common::sole_socket::accept(acceptor, client, peer);
//
// Only for such descriptors: one that a child could have inherited or that
// was duplicated must keep asio's defaults, else its epoll entry outlives
// the socket.

#include <asio/awaitable.hpp>
#include <asio/basic_socket.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>

static_assert(ASIO_VERSION == 102201, "sole_socket reaches into asio 1.22.1's socket state: check it again");

namespace koru_common::sole_socket {

namespace detail {
template <class Protocol, class Executor>
struct StateAccess : asio::basic_socket<Protocol, Executor> {
  static auto& state(asio::basic_socket<Protocol, Executor>& s) {
    return (s.*(&StateAccess::impl_)).get_implementation().state_;
  }
};
}  // namespace detail

// `socket` holds a descriptor that is open only here, non-blocking and
// close-on-exec (made with SOCK_NONBLOCK | SOCK_CLOEXEC).
template <class Protocol, class Executor>
void adopted_non_blocking(asio::basic_socket<Protocol, Executor>& socket) noexcept {
  auto& state = detail::StateAccess<Protocol, Executor>::state(socket);
  state = static_cast<std::remove_reference_t<decltype(state)>>(
      (state & ~asio::detail::socket_ops::possible_dup) | asio::detail::socket_ops::internal_non_blocking);
}

// The next connection of `acceptor` onto `socket` (closed, on any executor),
// accepted non-blocking and close-on-exec, which asio's own accept is not,
// and its peer's address into `peer`. Errors are the acceptor's, as its
// async_accept reports them; a connection the peer aborted before it was
// taken is skipped. Sets the acceptor non-blocking the first time.
asio::awaitable<asio::error_code> accept(asio::ip::tcp::acceptor& acceptor, asio::ip::tcp::socket& socket,
                                         asio::ip::tcp::endpoint& peer);

}  // namespace koru_common::sole_socket
