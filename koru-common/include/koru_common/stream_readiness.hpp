#pragma once
// Readiness of a stream that holds what it received itself (a user-space
// stack's connection): a copy loop waits for bytes without lending the stream
// a buffer, so an idle connection holds none.
//
//   if (auto* r = dynamic_cast<StreamReadiness*>(&stream); r && r->waits_readable()) {
//     if (!r->readable_now()) co_await r->wait_readable();   // no buffer held meanwhile
//     ... take a buffer and read ...
//   }
//
// A wrapper stream (a protocol's client stream, a read-ahead) is ready while
// it holds bytes of its own, else when the stream under it is: the free
// functions below answer for that stream, be it a plain TCP connection (its
// socket) or a stream with a readiness of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error_code.hpp>

#include "koru_common/io_error.hpp"

namespace koru_common {

class ProxyStream;

class StreamReadiness {
 public:
  virtual ~StreamReadiness() = default;
  // False when this stream cannot tell after all (a wrapper over a stream
  // that cannot); the other two are then unused.
  virtual bool waits_readable() const noexcept = 0;
  // True when a read would complete without waiting (bytes, the end of the
  // stream or an error to report).
  virtual bool readable_now() const noexcept = 0;
  // Completes once readable_now() is true; cancellable like a read.
  virtual asio::awaitable<void> wait_readable() = 0;
  // The same wait with a handler (see the free async_wait_readable below):
  // `done` runs on `ex`, never from inside this call. This one runs
  // wait_readable() as a task; a stream that can hand the handler on to what
  // it waits on overrides it, so a connection that waits holds no task and
  // no frame.
  virtual void async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                   std::function<void(const asio::error_code&)> done);
};

// The stream's own readiness when it has one that can tell, else nullptr.
StreamReadiness* readiness_of(ProxyStream& stream) noexcept;

// True when `stream` can be waited on without a buffer: a plain TCP
// connection or a stream whose readiness can tell.
bool waits_readable(ProxyStream& stream) noexcept;
// True when a read of `stream` would not wait (also true for a stream that
// cannot tell, and for a socket with an error or at its end).
bool readable_now(ProxyStream& stream) noexcept;
// Completes when `stream` is readable (at once for one that cannot tell). A
// failed or cancelled wait just completes: the read that follows reports it.
asio::awaitable<void> wait_readable(ProxyStream& stream);
// The same wait with a handler: `done` runs on `ex` once `stream` is
// readable (posted at once for a stream that cannot tell), with
// operation_aborted when `slot` cancelled the wait; never from inside this
// call. A plain socket's wait is the socket's own (no task); a readiness's
// is its StreamReadiness::async_wait_readable. As with wait_readable(), an
// error of the wait is for the read that follows to report. The stream must
// outlive the wait.
void async_wait_readable(ProxyStream& stream, const asio::any_io_executor& ex, asio::cancellation_slot slot,
                         std::function<void(const asio::error_code&)> done);

// One receive from a socket that does not wait, whatever mode the socket is
// in (`flags` may add MSG_PEEK): the bytes taken (0 at the end of the
// stream), the socket's error, or nothing while it holds no byte.
std::optional<IoResult<std::size_t>> receive_now(int fd, std::span<std::uint8_t> buf, int flags = 0);

}  // namespace koru_common
