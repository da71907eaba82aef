#pragma once
// The two connection objects every outbound hands its caller: a byte stream
// (ProxyStream) for TCP-like traffic and a datagram connection (PacketConn)
// for UDP-like traffic. TLS layers, transports, multiplexers and protocol
// handshakes take one and return another that wraps it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "koru_common/io_error.hpp"
#include "koru_common/metadata.hpp"
#include "koru_common/proxy_error.hpp"
#include "koru_common/result.hpp"

namespace koru_common {

// The relay's whole-buffer write capability of a stream; no stream of the
// core's basic outbounds offers one.
class WriteBytes;
class WriteHalf;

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
  // The socket under a plain TCP connection whose reads and writes go
  // straight to it unchanged (a copy loop may then move bytes on the socket
  // itself), else nullptr.
  virtual asio::ip::tcp::socket* plain_socket() noexcept { return nullptr; }
  // The stream's WriteBytes capability, else nullptr.
  virtual WriteBytes* write_bytes_path() noexcept { return nullptr; }
  // Told by a relay that it has read this stream to its end: the peer will
  // send nothing more. Nothing by default.
  virtual void read_ended() noexcept {}
  // Asked by the tunnel before it dials `node` for this stream's
  // connection: false when the stream's listener keeps none of its places
  // for another of that node's connections not answered yet (after a short
  // wait for one of them to be answered or end), and the connection is to
  // end here. True by default.
  virtual asio::awaitable<bool> dial_starting(std::string_view node) {
    (void)node;
    co_return true;
  }
  // Told once that dial has ended, however it ended.
  virtual void dial_ended() noexcept {}
  // Instead of dial_ended: the dial stays counted by the stream's listener
  // until the returned handle goes (it may outlive this stream); the relay
  // lets it go at the server's first byte. Null when no dial is counted.
  virtual std::shared_ptr<void> keep_dial() noexcept { return nullptr; }
  // Offered by the tunnel to the stream a dial gave it: a stream handed
  // over before its connection to the server is set up keeps `hold` until
  // that set-up has ended, however it ended, and answers true; any other
  // stream drops it and answers false.
  virtual bool hold_while_setting_up(std::shared_ptr<void> hold) noexcept {
    (void)hold;
    return false;
  }
  // True when the connection beneath has already carried the server's
  // answers (a multiplexed stream on a session that has worked): this
  // stream's end then says nothing of the server refusing the client.
  virtual bool carrier_proven() const noexcept { return false; }
  // Ends the connection as cut rather than finished: the peer learns that
  // its data stopped short (a TCP reset) instead of seeing a clean end of
  // stream. Nothing is read or written afterwards; the stream is dropped
  // next. Nothing by default: dropping the stream ends it as it ends.
  virtual void abort() noexcept {}
  // The stream seen as its write half only.
  WriteHalf write_half() noexcept;
};

using ProxyStreamPtr = std::unique_ptr<ProxyStream>;

// The writing operations of a stream on their own, for code that must not
// read. A view: the stream must outlive it.
class WriteHalf {
 public:
  explicit WriteHalf(ProxyStream& stream) noexcept : stream_(&stream) {}
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) {
    return stream_->write(data);
  }
  asio::awaitable<IoResult<void>> flush() { return stream_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() { return stream_->shutdown(); }
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) {
    return stream_->write_vectored(bufs);
  }
  bool is_write_vectored() const noexcept { return stream_->is_write_vectored(); }

 private:
  ProxyStream* stream_;
};

inline WriteHalf ProxyStream::write_half() noexcept { return WriteHalf(*this); }

// A shared pair of byte counters: upload (towards the remote) and download
// (from it). They only grow.
struct TrafficCounters {
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
};

using TrafficCountersPtr = std::shared_ptr<TrafficCounters>;

// Closes `socket` with a reset (SO_LINGER of zero): the peer's reads fail
// with "connection reset" instead of ending cleanly; what was still unsent
// is discarded. A closed socket stays closed.
void abort_socket(asio::ip::tcp::socket& socket) noexcept;

// A stream over one TCP socket. Reads and writes go to the socket, flush is
// immediate, shutdown half-closes the sending direction (a socket that is no
// longer connected counts as shut down).
class TcpProxyStream final : public ProxyStream {
 public:
  explicit TcpProxyStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<void>> flush() override;
  asio::awaitable<IoResult<void>> shutdown() override;
  asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const noexcept override { return true; }
  ProxyStream* raw_tcp() noexcept override { return this; }
  asio::ip::tcp::socket* plain_socket() noexcept override { return &socket_; }
  void abort() noexcept override { abort_socket(socket_); }

  asio::ip::tcp::socket& socket() noexcept { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Forwards every operation to the inner stream and counts the bytes: what a
// read appends goes to download, what a write accepts to upload.
class CountingStream final : public ProxyStream {
 public:
  CountingStream(ProxyStreamPtr inner, TrafficCountersPtr counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  asio::awaitable<IoResult<std::size_t>> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs) override;
  bool is_write_vectored() const noexcept override { return inner_->is_write_vectored(); }
  std::vector<std::uint8_t> buffered_bytes() override { return inner_->buffered_bytes(); }
  void abort() noexcept override { inner_->abort(); }

  ProxyStream& inner() noexcept { return *inner_; }

 private:
  ProxyStreamPtr inner_;
  TrafficCountersPtr counters_;
};

// An in-memory duplex pipe: what one end writes the other reads. Each
// direction holds at most `capacity` bytes before a write waits; shutting an
// end down (or dropping it) ends the other end's reading with end of stream,
// and a write towards a dropped end fails with "broken pipe".
std::pair<ProxyStreamPtr, ProxyStreamPtr> duplex_pipe(asio::any_io_executor executor,
                                                      std::size_t capacity = 64 * 1024);

// Writes all of `data`; a write that accepts nothing fails with WriteZero.
asio::awaitable<IoResult<void>> write_all(ProxyStream& stream, std::span<const std::uint8_t> data);
// Fills all of `buf`; an end of stream before that fails with UnexpectedEof
// and `eof_text` (a literal: the coroutine keeps only the view).
asio::awaitable<IoResult<void>> read_exact(ProxyStream& stream, std::span<std::uint8_t> buf,
                                           std::string_view eof_text = "failed to fill whole buffer");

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

// A UDP socket as a packet connection. Connected to a peer, it receives from
// that peer (reported as the source) and sends every datagram to it whatever
// the target; unconnected, it reports the actual source and sends to the
// target (an IPv4-mapped target as plain IPv4).
class UdpPacketConn final : public PacketConn {
 public:
  UdpPacketConn(asio::ip::udp::socket socket, std::optional<SocketAddr> peer)
      : socket_(std::move(socket)), peer_(peer) {}

  asio::awaitable<Result<Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           SocketAddr target) override;
  IoResult<SocketAddr> local_addr() const override;

  const std::optional<SocketAddr>& peer() const noexcept { return peer_; }

 private:
  mutable asio::ip::udp::socket socket_;
  std::optional<SocketAddr> peer_;
};

// Forwards to another packet connection and counts the bytes moved.
class CountingPacketConn final : public PacketConn {
 public:
  CountingPacketConn(PacketConnPtr inner, TrafficCountersPtr counters)
      : inner_(std::move(inner)), counters_(std::move(counters)) {}

  asio::awaitable<Result<Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override;
  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           SocketAddr target) override;
  IoResult<SocketAddr> local_addr() const override { return inner_->local_addr(); }
  Result<void, ProxyError> close() override { return inner_->close(); }

 private:
  PacketConnPtr inner_;
  TrafficCountersPtr counters_;
};

// A socket-like object for one remote peer, for transports that drive their
// own datagram flow (QUIC, KCP).
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // Sends one datagram to the peer.
  virtual asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> data) = 0;
  // Receives one datagram from the peer; a longer datagram is cut to `buf`.
  virtual asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
  // A non-zero buffer size sets both socket buffers; a non-zero DSCP sets the
  // IPv4 type-of-service byte to dscp << 2. Refusals are ignored.
  virtual void configure(std::size_t buffer_size, std::uint8_t dscp) {
    (void)buffer_size;
    (void)dscp;
  }
  virtual IoResult<SocketAddr> local_addr() const = 0;
  // A limit on the datagram size; none for a real socket.
  virtual std::optional<std::size_t> max_datagram_size() const { return std::nullopt; }
};

using DatagramSocketPtr = std::unique_ptr<DatagramSocket>;

// A DatagramSocket over a UDP socket connected to its peer.
class ConnectedUdpSocket final : public DatagramSocket {
 public:
  explicit ConnectedUdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  void configure(std::size_t buffer_size, std::uint8_t dscp) override;
  IoResult<SocketAddr> local_addr() const override;

 private:
  mutable asio::ip::udp::socket socket_;
};

// A DatagramSocket over a packet connection, with bounded queues so that a
// send never waits: a writer task sends the queued datagrams (at most 512
// waiting; beyond that they are dropped and counted) to `remote`, a reader
// task receives into a queue of at most 4096 datagrams (the same). A failure
// of either task closes the connection; afterwards sends and, once the queue
// is empty, receives fail with "udp endpoint closed" (broken pipe).
// Datagrams are limited to 1280 bytes.
class PacketConnSocket final : public DatagramSocket {
 public:
  static constexpr std::size_t kWriteQueue = 512;
  static constexpr std::size_t kReadQueue = 4096;

  PacketConnSocket(PacketConnPtr conn, SocketAddr remote, const asio::any_io_executor& executor);
  ~PacketConnSocket() override;
  asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> data) override;
  asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  IoResult<SocketAddr> local_addr() const override;
  std::optional<std::size_t> max_datagram_size() const override { return 1280; }

  std::uint64_t dropped_tx() const noexcept;
  std::uint64_t dropped_rx() const noexcept;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::optional<SocketAddr> local_;
};

}  // namespace koru_common
