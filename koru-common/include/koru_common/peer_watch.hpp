#pragma once
// What a stream's peer has done that the stream's reads have not shown yet:
// the error that ended the connection under it (a reset, a keepalive left
// unanswered, the stack it lived in aborting it or closing), a hang-up, and
// whether the peer's FIN has arrived behind bytes not read yet. A copy loop
// that reads neither side (its upload waits on a server that takes nothing,
// the server stays silent) learns here that its client went.
//
//   if (koru_common::watches_peer(stream)) {
//     PeerState st = koru_common::peer_state(stream);
//     koru_common::async_wait_peer(stream, ex, slot, [](const asio::error_code& ec) { /* look again */ });
//   }
//
// A plain TCP connection answers from its socket (its pending error, poll's
// hang-up and read hang-up, the wait for its error); a stream that keeps its
// connection itself (a user-space stack's) implements PeerWatch, and a
// wrapper answers for the stream under it.

#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error_code.hpp>

namespace koru_common {

class ProxyStream;

struct PeerState {
  int error = 0;         // what ended the connection (an errno value: ECONNRESET...), 0 while nothing did
  bool hung_up = false;  // the connection is over both ways without an error
  bool fin = false;      // the peer's FIN has arrived (bytes before it may still be unread)
};

class PeerWatch {
 public:
  virtual ~PeerWatch() = default;
  // False when this stream cannot tell after all (a wrapper over a stream
  // that cannot); the other two are then unused.
  virtual bool watches_peer() const noexcept = 0;
  virtual PeerState peer_state() const noexcept = 0;
  // Completes once the state's error or hang-up may have changed, or when
  // the waiting coroutine is cancelled. One wait at a time.
  virtual asio::awaitable<void> wait_peer() = 0;
  // The same wait with a handler (see the free async_wait_peer below). This
  // one runs wait_peer() as a task; a stream that can keep the handler
  // itself until its news comes overrides it, so a connection that waits
  // holds no task and no frame.
  virtual void async_wait_peer(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                               std::function<void(const asio::error_code&)> done);
};

// The stream's own watch when it has one that can tell, else nullptr.
PeerWatch* peer_watch_of(ProxyStream& stream) noexcept;

// True when `stream` can tell what its peer did: a plain TCP connection or
// a stream whose watch can tell.
bool watches_peer(ProxyStream& stream) noexcept;
// What the peer did; nothing for a stream that cannot tell.
PeerState peer_state(ProxyStream& stream) noexcept;
// Completes once the state's error or hang-up may have changed (at once for
// a stream that cannot tell); cancellable.
asio::awaitable<void> wait_peer(ProxyStream& stream);
// The same wait with a handler: `done` runs on `ex` once the state may have
// changed, with operation_aborted when `slot` cancelled the wait. A plain
// socket's wait is the socket's own (no task); a watch's is its
// PeerWatch::async_wait_peer. The stream must outlive the wait.
void async_wait_peer(ProxyStream& stream, const asio::any_io_executor& ex, asio::cancellation_slot slot,
                     std::function<void(const asio::error_code&)> done);

}  // namespace koru_common
