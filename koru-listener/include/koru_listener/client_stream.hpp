#pragma once
// The stream of one accepted client connection. Besides the ProxyStream
// operations it can peek: the mixed listener looks at the first byte and the
// sniffers at the first flight without taking them from the socket, so the
// inbound and the relay still read every byte.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

namespace koru_listener {

class Admission;

class ClientStream final : public koru_common::ProxyStream {
 public:
  explicit ClientStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<koru_common::IoResult<void>> flush() override;
  asio::awaitable<koru_common::IoResult<void>> shutdown() override;
  asio::awaitable<koru_common::IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const noexcept override { return true; }
  ProxyStream* raw_tcp() noexcept override { return this; }
  asio::ip::tcp::socket* plain_socket() noexcept override { return &socket_; }

  // Copies up to buf.size() bytes that have arrived, leaving them in the
  // socket; waits until at least one byte or the end of the stream (0) is there.
  asio::awaitable<koru_common::IoResult<std::size_t>> peek(std::span<std::uint8_t> buf);
  // The same without waiting: nothing while no byte and no end of stream has
  // arrived yet.
  std::optional<koru_common::IoResult<std::size_t>> try_peek(std::span<std::uint8_t> buf);
  // A read that does not wait: nothing while no byte and no end of stream
  // has arrived.
  std::optional<koru_common::IoResult<std::size_t>> try_read(std::span<std::uint8_t> buf);

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

  // Runs `f` once, when the relay has read the client's end: the listener
  // gives the connection's place back then, since a client that has ended
  // its side keeps nobody waiting behind it.
  void on_read_end(std::function<void()> f) { on_read_end_ = std::move(f); }
  void read_ended() noexcept override {
    if (auto f = std::exchange(on_read_end_, nullptr)) f();
  }

  // The connection's claim on its listener's limit (which outlives the
  // stream's use), told of the tunnel's dial: a node's unfinished dials may
  // hold only a share of the places. None: no limit.
  void claim(Admission* admission) noexcept { admission_ = admission; }
  asio::awaitable<bool> dial_starting(std::string_view node) override;
  void dial_ended() noexcept override;

 private:
  asio::ip::tcp::socket socket_;
  std::function<void()> on_read_end_;
  Admission* admission_ = nullptr;
};

}  // namespace koru_listener
