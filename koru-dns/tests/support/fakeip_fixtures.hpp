#pragma once
// Shared test helpers of the fake-IP tests: a temporary folder, address and
// prefix literals, and a bounded run of a coroutine or a condition on an
// io_context.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_future.hpp>

#include <koru_common/inbound_access.hpp>
#include "koru_test/peer_process.hpp"

namespace koru_dns::test {

using koru_test::TempDir;

inline asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

inline koru_common::inbound_access::IpNet net(const char* text) {
  const std::string s(text);
  const auto slash = s.find('/');
  return {asio::ip::make_address(s.substr(0, slash)),
          static_cast<std::uint8_t>(std::stoi(s.substr(slash + 1)))};
}

// Runs the io_context until `done` holds or `limit` passes; true when it held.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs an awaitable to its end on `io`, bounded by `limit`.
template <class T>
std::optional<T> run_task(asio::io_context& io, asio::awaitable<T> task,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  if (!run_until(
          io, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit))
    return std::nullopt;
  return future.get();
}

}  // namespace koru_dns::test
