#pragma once
// A test's coroutine run to its end on a fresh io_context, bounded in real
// time as a guard only: a test whose body never ends fails instead of
// hanging.

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace koru_test {

// Runs `body` on a fresh io_context for at most `limit`; false when it did
// not finish in time. The context stops once `body` ends: tasks it left
// running go with the context.
bool run_bounded(std::function<asio::awaitable<void>()> body,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// The same on `io`, which the test made (and may have given objects to)
// before.
bool run_bounded(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace koru_test
