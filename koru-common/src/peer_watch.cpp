#include "koru_common/peer_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

// A watch's wait as a task: whether it ended by a cancel.
asio::awaitable<asio::error_code> watch_task(PeerWatch& watch) {
  co_await watch.wait_peer();
  const auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  co_return asio::error_code{};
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
  if (asio::ip::tcp::socket* socket = stream.plain_socket()) {
    socket->async_wait(asio::socket_base::wait_error,
                       asio::bind_cancellation_slot(slot, asio::bind_executor(ex, std::move(done))));
    return;
  }
  PeerWatch* w = peer_watch_of(stream);
  if (w == nullptr) {
    asio::post(ex, [done = std::move(done)] { done(asio::error_code{}); });
    return;
  }
  w->async_wait_peer(ex, slot, std::move(done));
}

void PeerWatch::async_wait_peer(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                std::function<void(const asio::error_code&)> done) {
  asio::co_spawn(ex, watch_task(*this),
                 asio::bind_cancellation_slot(
                     slot, [done = std::move(done)](const std::exception_ptr& e, asio::error_code ec) {
                       done(e ? asio::error_code(asio::error::operation_aborted) : ec);
                     }));
}

}  // namespace koru_common
