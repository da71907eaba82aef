#pragma once
// The two connection objects every outbound hands its caller: a byte stream
// (ProxyStream) for TCP-like traffic and a datagram connection (PacketConn)
// for UDP-like traffic. TLS layers, transports, multiplexers and protocol
// handshakes take one and return another that wraps it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "koru_common/io_error.hpp"
#include "koru_common/metadata.hpp"
#include "koru_common/proxy_error.hpp"
#include "koru_common/result.hpp"

namespace koru_common {

// An owned bidirectional byte stream; destroying it closes it.
class ProxyStream {
 public:
  virtual ~ProxyStream() = default;

  // Reads into `buf`; 0 bytes means end of stream (for a non-empty buffer).
  virtual asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
  // Writes some of `data`: at least 1 byte for non-empty input, 0 only when
  // the stream accepts nothing more.
  virtual asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) = 0;
  // Completes when everything accepted has been handed on.
  virtual asio::awaitable<IoResult<void>> flush() = 0;
  // Closes the sending direction; reading stays possible.
  virtual asio::awaitable<IoResult<void>> shutdown() = 0;
  // Like write for a list of slices; by default it writes the first
  // non-empty slice only.
  virtual asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs);
  // True when write_vectored writes more than the first non-empty slice.
  virtual bool is_write_vectored() const noexcept { return false; }
  // Bytes the stream holds for its user (none by default).
  virtual std::vector<std::uint8_t> buffered_bytes() { return {}; }
  // The stream itself when it is a plain TCP connection, else nullptr.
  virtual ProxyStream* raw_tcp() noexcept { return nullptr; }
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// Writes all of `data`; a write that accepts nothing fails with WriteZero.
asio::awaitable<IoResult<void>> write_all(ProxyStream& stream, std::span<const std::uint8_t> data);
// Fills all of `buf`; an end of stream before that fails with UnexpectedEof.
asio::awaitable<IoResult<void>> read_exact(ProxyStream& stream, std::span<std::uint8_t> buf);

struct Received {
  std::size_t size = 0;
  SocketAddr from;
};

// A shared datagram connection; every holder may use it.
class PacketConn {
 public:
  virtual ~PacketConn() = default;

  // Receives one datagram into `buf`.
  virtual asio::awaitable<Result<Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) = 0;
  // Sends one datagram to `target`; the number of bytes sent.
  virtual asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                                   SocketAddr target) = 0;
  virtual IoResult<SocketAddr> local_addr() const = 0;
  // Ends the connection for all holders where there is something to end.
  virtual Result<void, ProxyError> close() { return {}; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace koru_common
