#pragma once
// The pause a server loop takes after its accept or receive call failed.
//
// Errors that belong to one peer (a reset, a refused or aborted connection)
// end at once so the loop goes straight on; any other error waits the loop's
// delay, which then doubles up to one second. The loop owns the delay: it
// starts at 10 ms and goes back to kInitialDelay after every success.
//
//   std::chrono::nanoseconds delay = backoff::kInitialDelay;
//   for (;;) {
//     std::error_code ec;
//     auto sock = co_await acceptor.async_accept(redirect_error(use_awaitable, ec));
//     if (!ec) { delay = backoff::kInitialDelay; ...; continue; }
//     IoError err = IoError::from_error_code(ec);
//     bool paused = co_await backoff::sleep_after_error(delay, err);
//     ...log at error level when paused, at debug level otherwise...
//   }

#include <chrono>

#include <asio/awaitable.hpp>

#include "koru_common/io_error.hpp"
#include "koru_common/time/clock.hpp"

namespace koru_common::backoff {

using Delay = std::chrono::nanoseconds;

inline constexpr Delay kInitialDelay = std::chrono::milliseconds(10);
inline constexpr Delay kMaxDelay = std::chrono::seconds(1);

// True for errors of a single peer connection, after which no pause is taken:
// kinds connection refused/reset/aborted, host/network unreachable and
// interrupted, and the OS codes for an oversized datagram, a dropped network
// connection and a host that is down (tested by number, Windows and Linux).
bool is_connection_level(const IoError& err) noexcept;

// The delay after a pause of `delay`: twice it, at most one second.
Delay next_delay(Delay delay) noexcept;

// Completes with false at once for a connection-level error (the delay is left
// alone). Otherwise waits `delay` on `time`, sets `delay` to next_delay(delay)
// and completes with true. A wait that is cancelled before it elapsed leaves
// the delay unchanged. `delay` and `time` must outlive the call.
asio::awaitable<bool> sleep_after_error(Delay& delay, const IoError& err,
                                        time::TimeSource& time = *time::steady_time_source());

}  // namespace koru_common::backoff
