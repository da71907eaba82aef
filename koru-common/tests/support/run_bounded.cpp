#include "koru_test/run_bounded.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <utility>

namespace koru_test {

bool run_bounded(std::function<asio::awaitable<void>()> body, std::chrono::milliseconds limit) {
  asio::io_context io;
  return run_bounded(io, std::move(body), limit);
}

bool run_bounded(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                 std::chrono::milliseconds limit) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
        io.stop();
      },
      asio::detached);
  io.run_for(limit);
  return done;
}

}  // namespace koru_test
