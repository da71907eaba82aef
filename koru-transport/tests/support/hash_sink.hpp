#pragma once
// An upload sink on loopback for the tests and benchmarks of whole uploads:
// each connection sends an 8-byte big-endian length and that many bytes, and
// is answered with their SHA-256.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <openssl/sha.h>

namespace koru_transport::testing {

// The 8-byte big-endian length an upload to the sink starts with.
inline std::array<std::uint8_t, 8> length_head(std::size_t n) {
  std::array<std::uint8_t, 8> head{};
  for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(std::uint64_t{n} >> (56 - 8 * i));
  return head;
}

inline asio::awaitable<void> hash_session(asio::ip::tcp::socket s) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, 8> head{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(head), kTuple);
  if (ec) co_return;
  std::uint64_t left = 0;
  for (auto b : head) left = (left << 8) | b;
  SHA256_CTX sha;
  SHA256_Init(&sha);
  std::vector<std::uint8_t> buf(1 << 16);
  while (left > 0) {
    auto [ec2, got] =
        co_await s.async_read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(left, buf.size())), kTuple);
    if (ec2) co_return;
    SHA256_Update(&sha, buf.data(), got);
    left -= got;
  }
  std::array<std::uint8_t, 32> digest{};
  SHA256_Final(digest.data(), &sha);
  (void)co_await asio::async_write(s, asio::buffer(digest), kTuple);
}

// Serves every connection `acc` accepts until it fails.
inline asio::awaitable<void> hash_server(asio::ip::tcp::acceptor& acc) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), hash_session(std::move(s)), asio::detached);
  }
}

}  // namespace koru_transport::testing
