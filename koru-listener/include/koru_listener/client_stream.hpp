#pragma once
// The stream of one accepted client connection. Besides the ProxyStream
// operations it can peek: the mixed listener looks at the first byte and the
// sniffers at the first flight without taking them from the socket, so the
// inbound and the relay still read every byte. Once the tunnel has the
// connection the stream keeps its claim on the listener's limit, so that
// nothing of the listener waits beside the tunnel's handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <koru_common/io_error.hpp>
#include <koru_common/metadata.hpp>
#include <koru_common/stream.hpp>

namespace koru_listener {

class ConnectionLimit;

// One connection's claim on its listener's limit (ConnectionLimit): a place
// from a successful take() until release() or the claim's end. Without a
// limit every take() succeeds at once. Moves with the connection: the
// handshake takes the place, the client stream keeps it while the tunnel
// relays.
class Admission {
 public:
  explicit Admission(std::shared_ptr<ConnectionLimit> limit) noexcept : limit_(std::move(limit)) {}
  Admission(Admission&& other) noexcept
      : limit_(std::move(other.limit_)),
        held_(std::exchange(other.held_, false)),
        dialing_(std::exchange(other.dialing_, std::nullopt)) {}
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission() { release(); }

  // True when the connection holds a place (already, or now).
  asio::awaitable<bool> take(const koru_common::SocketAddr& peer);
  // Gives the place back early; a later take() may take one again.
  void release() noexcept;
  // The tunnel is about to dial `node`: false when the connection is to end
  // instead, that node's connections not answered yet holding its share of
  // the places for the whole wait. A connection without a place (no limit)
  // always dials.
  asio::awaitable<bool> dial_starting(std::string_view node);
  void dial_ended() noexcept;
  // The dial's count, handed out: it ends when the handle goes (the relay
  // lets it go at the server's first byte), however long this claim lasts.
  // Null when no dial is under way.
  std::shared_ptr<void> keep_dial() noexcept;

 private:
  std::shared_ptr<ConnectionLimit> limit_;
  bool held_ = false;
  std::optional<std::string> dialing_;  // the node being dialled
};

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
  void abort() noexcept override { koru_common::abort_socket(socket_); }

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

  // The connection's claim on its listener's limit, kept from the hand-over
  // to the tunnel until the stream goes, told of the tunnel's dial (a node's
  // connections, from their dial's start until their server's first byte,
  // may hold only a share of the places). The place goes
  // back once the relay has read the client's end, since a client that has
  // ended its side keeps nobody waiting behind it.
  void keep(Admission admission) noexcept { admission_ = std::move(admission); }
  void read_ended() noexcept override { admission_.release(); }
  asio::awaitable<bool> dial_starting(std::string_view node) override;
  void dial_ended() noexcept override;
  std::shared_ptr<void> keep_dial() noexcept override;

 private:
  asio::ip::tcp::socket socket_;
  Admission admission_{nullptr};  // none until the hand-over
};

}  // namespace koru_listener
