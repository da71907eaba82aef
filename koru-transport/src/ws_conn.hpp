#pragma once
// The client side of an open WebSocket connection (RFC 6455): frames read
// from the stream below are gathered into messages, outgoing messages are
// masked binary frames. Pings are answered and a peer's close is replied to
// here; the stream above sees binary payloads only.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <koru_common/io_error.hpp>
#include <koru_common/stream.hpp>

namespace koru_transport::ws {

// The fixed limits of every connection of the transport.
inline constexpr std::size_t kMaxMessage = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxFrame = 1024 * 1024;
inline constexpr std::size_t kReadChunk = 128 * 1024;
inline constexpr std::size_t kWriteCeiling = 64 * 1024;
inline constexpr std::size_t kMaxPayloadPerMessage = 16384;

enum class MessageKind : std::uint8_t { Binary, End };

class WsConn {
 public:
  // `received` holds bytes that followed the handshake answer.
  WsConn(koru_common::ProxyStreamPtr inner, std::vector<std::uint8_t> received)
      : inner_(std::move(inner)), in_(std::move(received)), in_end_(in_.size()) {}

  // The next binary message into `payload` (replacing its content), or End
  // (a close, the end of the stream, or a connection that ended on an
  // earlier fatal error). A text message fails with InvalidData "ws:
  // unexpected text frame"; protocol violations and oversized frames or
  // messages fail with kind Other and end the connection.
  asio::awaitable<koru_common::IoResult<MessageKind>> next_message(std::vector<std::uint8_t>& payload);

  // Queues one binary message (a masked frame) and writes it out. When the
  // queue cannot take it (over 64 KiB held for a slow peer) or a close was
  // sent, fails with kind Other.
  asio::awaitable<koru_common::IoResult<void>> send_binary(std::span<const std::uint8_t> data);
  // Writes out what is queued and flushes the stream below. A write that
  // takes nothing fails with ConnectionReset "Connection reset while sending".
  asio::awaitable<koru_common::IoResult<void>> flush();
  // Starts the closing handshake (a close frame without status) and flushes.
  asio::awaitable<koru_common::IoResult<void>> close();

  bool ended() const noexcept { return ended_; }

  // Appends one masked client frame to `out`.
  static void encode_frame(std::vector<std::uint8_t>& out, std::uint8_t opcode,
                           std::span<const std::uint8_t> payload);

 private:
  asio::awaitable<koru_common::IoResult<void>> drain();
  koru_common::IoError fatal(std::string text);

  koru_common::ProxyStreamPtr inner_;
  // Received bytes are in_[in_pos_, in_end_); the vector only grows, so a
  // read does not clear the room it reads into.
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::vector<std::uint8_t> out_;  // frames not yet handed to a write
  bool draining_ = false;
  bool ended_ = false;
  bool close_sent_ = false;
};

}  // namespace koru_transport::ws
