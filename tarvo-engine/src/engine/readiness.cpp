#include "engine/readiness.hpp"

#include <array>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <koru_common/sync/wake.hpp>

namespace tarvo_engine::readiness {

using asio::ip::tcp;

asio::awaitable<std::optional<std::string>> probe(tcp::endpoint at, std::chrono::milliseconds connect_limit,
                                                  std::chrono::milliseconds read_limit,
                                                  std::shared_ptr<koru_common::time::TimeSource> time) {
  using namespace asio::experimental::awaitable_operators;
  using koru_common::time::deadline_after;
  if (!time) time = koru_common::time::steady_time_source();
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  koru_common::sync::Notify never;
  auto connected = co_await (socket.async_connect(at, asio::experimental::as_tuple(asio::use_awaitable)) ||
                             time->wait_until(deadline_after(time->now(), connect_limit), never));
  if (connected.index() == 1) co_return "health check connect timeout: deadline has elapsed";
  const asio::error_code cec = std::get<0>(std::get<0>(connected));
  if (cec) co_return fmt::format("health check connect failed: {}", cec.message());
  static constexpr std::array<std::uint8_t, 3> kGreeting = {0x05, 0x01, 0x00};
  const auto sent = co_await asio::async_write(socket, asio::buffer(kGreeting),
                                               asio::experimental::as_tuple(asio::use_awaitable));
  const asio::error_code wec = std::get<0>(sent);
  const std::size_t written = std::get<1>(sent);
  if (wec) co_return fmt::format("health check write failed: {}", wec.message());
  if (written != kGreeting.size()) co_return "health check write failed: write zero";
  std::array<std::uint8_t, 2> reply{};
  auto got = co_await (
      asio::async_read(socket, asio::buffer(reply), asio::experimental::as_tuple(asio::use_awaitable)) ||
      time->wait_until(deadline_after(time->now(), read_limit), never));
  if (got.index() == 1) co_return "health check read timeout: deadline has elapsed";
  const asio::error_code rec = std::get<0>(std::get<0>(got));
  if (rec) co_return fmt::format("health check read failed: {}", rec.message());
  if (reply[0] != 0x05 || reply[1] != 0x00)
    co_return fmt::format("health check unexpected SOCKS5 reply: [{}, {}] (expected [0x05, 0x00])", reply[0],
                          reply[1]);
  co_return std::nullopt;
}

}  // namespace tarvo_engine::readiness
