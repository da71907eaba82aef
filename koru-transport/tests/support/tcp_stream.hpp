#pragma once
// A ProxyStream over a connected asio TCP socket, and a coroutine runner that
// bounds every test's wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <asio.hpp>

#include <koru_common/stream.hpp>

#include "koru_test/peer_process.hpp"

namespace koru_transport::testing {

class TcpStream final : public koru_common::ProxyStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Connects to 127.0.0.1:port.
asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> connect_loopback(std::uint16_t port);

using koru_test::free_port;
using koru_test::PortUse;
using koru_test::start_on_free_port;

// Runs `body` on a fresh io_context for at most `limit`; false when it did
// not finish in time (the test then fails instead of hanging).
bool run_bounded(std::function<asio::awaitable<void>()> body,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

// Reads until the end of the stream (or an error); the bytes read.
asio::awaitable<koru_common::IoResult<std::string>> read_to_end(koru_common::ProxyStream& stream);

}  // namespace koru_transport::testing
