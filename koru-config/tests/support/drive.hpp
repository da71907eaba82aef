#pragma once
// Runs one operation to its end on an io_context of its own, for tests that
// call a coroutine of the load from plain test code.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace koru_config::testing {

// The operation's value; a test that does not end within twenty seconds (or
// ends in an exception) fails and aborts, so no caller reads a value that
// never came.
template <class T>
T drive(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (!e) out.emplace(std::move(value));
  });
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(out.has_value()) << "the operation did not end";
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace koru_config::testing
