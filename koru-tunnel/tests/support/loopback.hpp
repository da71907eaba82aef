#pragma once
// Real loopback peers for the relay tests: a ProxyStream over a connected TCP
// socket, connected socket pairs, writers that are slow, write nothing or
// fail after a budget, and a bounded runner so no test can hang.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/adapter.hpp>
#include <koru_common/stream.hpp>

#include "koru_test/run_bounded.hpp"

// gtest's ASSERT_* return from the function, which a coroutine cannot.
#define CO_ASSERT_TRUE(cond)             \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))

namespace koru_tunnel::testing {

class TcpStream final : public koru_common::ProxyStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;
  void abort() noexcept override { koru_common::abort_socket(socket_); }
  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Two connected loopback streams (first: the connecting side).
asio::awaitable<std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>>> socket_pair();

// Forwards to an inner stream; writes accept at most `max_write` bytes each,
// write nothing at all (`zero`), or fail with BrokenPipe once `budget`
// bytes were accepted. Records the size of every read buffer.
class ShapedStream final : public koru_common::ProxyStream {
 public:
  explicit ShapedStream(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  std::size_t max_write = SIZE_MAX;
  bool zero = false;
  std::size_t budget = SIZE_MAX;
  std::vector<std::size_t> read_sizes;  // buffer size of each read
  std::vector<std::size_t> read_got;    // bytes each read returned

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

 private:
  koru_common::ProxyStreamPtr inner_;
  std::size_t accepted_ = 0;
};

// Writes `data` then half-closes.
asio::awaitable<void> send_and_shut(koru_common::ProxyStream& s, std::string data);
// Reads until end of stream or error.
asio::awaitable<std::string> read_all(koru_common::ProxyStream& s);
// Reads exactly n bytes (less on end of stream).
asio::awaitable<std::string> read_n(koru_common::ProxyStream& s, std::size_t n);
// Lets the other coroutines of the context run `turns` times.
asio::awaitable<void> yield(int turns = 1);
// Yields until `ready()` holds or `turns` yields passed; returns ready().
asio::awaitable<bool> yield_until(std::function<bool()> ready, int turns = 100000);

using koru_test::run_bounded;

// An outbound that dials 127.0.0.1:port (or fails with `error` when set).
class LoopbackAdapter final : public koru_common::OutboundAdapter {
 public:
  LoopbackAdapter(std::string name, std::uint16_t port) : port_(port), name_(std::move(name)) {}
  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return type; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata&) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata&) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  koru_common::AdapterPtr member;
  koru_common::AdapterPtr current_member(const koru_common::Metadata&) const override { return member; }
  std::uint16_t port_;
  koru_common::AdapterType type = koru_common::AdapterType::Socks5;  // the protocol it stands for
  bool refuse = false;
  bool hang = false;  // the dial never completes (until cancelled)
  std::size_t write_budget = SIZE_MAX;  // the dialled stream's writes fail past this many bytes
  std::atomic<int> dials{0};

 private:
  std::string name_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

}  // namespace koru_tunnel::testing
