#pragma once

// The one shape of a stream seam's wait with a handler (StreamReadiness's
// readable wait, PeerWatch's wait on the peer): a plain socket answers with
// its own wait, a seam with its override, and a seam that has no handler
// wait of its own runs its coroutine wait as a task. Private to the seams.

#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error_code.hpp>
#include <asio/socket_base.hpp>

namespace koru_common {
class ProxyStream;
}

namespace koru_common::handler_wait {

using Done = std::function<void(const asio::error_code&)>;

// A plain socket's wait for `what`, `done` its handler on `ex`; false, and
// `done` left alone, when `stream` is no plain socket.
bool on_socket(ProxyStream& stream, asio::socket_base::wait_type what, const asio::any_io_executor& ex,
               asio::cancellation_slot slot, Done& done);

// `done` posted on `ex` at once: a stream that cannot tell.
void at_once(const asio::any_io_executor& ex, Done done);

// `wait` as a task on `ex` with `done` as its completion: operation_aborted
// when `slot` cancelled it.
void as_task(const asio::any_io_executor& ex, asio::cancellation_slot slot, asio::awaitable<void> wait, Done done);

}  // namespace koru_common::handler_wait
