#include "koru_common/peer_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "handler_wait.hpp"
#include "koru_common/stream.hpp"

namespace koru_common {

namespace {

// The socket's state without a read: the error it holds (taken from it),
// a hang-up, and whether the peer's FIN has arrived behind the bytes not
// read yet.
PeerState look_at_socket(int fd) {
  PeerState st;
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return st;
  st.fin = (p.revents & POLLRDHUP) != 0;
  st.hung_up = (p.revents & POLLHUP) != 0;
  if ((p.revents & POLLERR) != 0) {
    socklen_t len = sizeof(st.error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &st.error, &len) != 0) st.error = errno;
  }
  return st;
}

}  // namespace

PeerWatch* peer_watch_of(ProxyStream& stream) noexcept {
  auto* w = dynamic_cast<PeerWatch*>(&stream);
  return w != nullptr && w->watches_peer() ? w : nullptr;
}

bool watches_peer(ProxyStream& stream) noexcept {
  return stream.plain_socket() != nullptr || peer_watch_of(stream) != nullptr;
}

PeerState peer_state(ProxyStream& stream) noexcept {
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) return look_at_socket(socket->native_handle());
  if (PeerWatch* w = peer_watch_of(stream)) return w->peer_state();
  return {};
}

asio::awaitable<void> wait_peer(ProxyStream& stream) {
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) {
    asio::error_code ec;
    co_await socket->async_wait(asio::socket_base::wait_error, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  if (PeerWatch* w = peer_watch_of(stream)) co_await w->wait_peer();
}

void async_wait_peer(ProxyStream& stream, const asio::any_io_executor& ex, asio::cancellation_slot slot,
                     std::function<void(const asio::error_code&)> done) {
  if (handler_wait::on_socket(stream, asio::socket_base::wait_error, ex, slot, done)) return;
  if (PeerWatch* w = peer_watch_of(stream)) {
    w->async_wait_peer(ex, slot, std::move(done));
  } else {
    handler_wait::at_once(ex, std::move(done));
  }
}

void PeerWatch::async_wait_peer(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                std::function<void(const asio::error_code&)> done) {
  handler_wait::as_task(ex, slot, wait_peer(), std::move(done));
}

}  // namespace koru_common
