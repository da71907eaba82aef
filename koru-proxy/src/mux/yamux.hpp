#pragma once
// The yamux client session of a multiplexed carrier. Streams the client
// opens take odd ids (1, 3, ...); their SYN goes out at once and the first
// bytes follow without waiting for the server's ACK. Each stream has a
// receive window of 256 KiB that grows back as its reader consumes, so one
// slow reader holds back only its own stream; the server's window updates
// pace the writers, whose data frames carry at most 16384 bytes. Pings are
// answered; a go-away from the server stops new streams while the open ones
// go on. A stream the server resets before acknowledging it (one whose SYN
// crossed the go-away) fails with ConnectionRefused: the server took none of
// it. A stream opened by the server is reset at once.
//
// Two tasks run on the executor the session was made on: a reader that cuts
// the carrier's bytes into frames and hands them to the streams, and the
// single writer of the carrier. Streams may be used from any thread.
//
//   auto session = yamux::Session::start(executor, std::move(carrier));
//   auto stream = co_await session->open_stream();   // ProxyStreamPtr or error
//
// Dropping the last handle of the session ends the connection gracefully
// (go-away, carrier shut down); close() ends it at once.

#include <atomic>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <koru_common/stream.hpp>

namespace koru_proxy::mux::yamux {

struct Config {
  std::uint32_t max_streams = 512;
  // Data frames sent carry at most this many bytes (larger writes are split).
  std::uint32_t max_frame = 16384;
  // Every stream's receive window, and the initial send window the protocol fixes.
  std::uint32_t stream_window = 256 * 1024;
  // All streams' received bytes not yet read, together.
  std::uint64_t connection_window = std::uint64_t{1} << 30;
  // Frames queued for the carrier before writers wait.
  std::size_t write_queue_bytes = 1 << 20;
};

struct Core;

class Session {
 public:
  // Starts the client-mode connection over `carrier` (its reader and writer
  // tasks); sends nothing until a stream is opened.
  static std::shared_ptr<Session> start(asio::any_io_executor ex, koru_common::ProxyStreamPtr carrier,
                                        Config config = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new client stream. Fails with BrokenPipe "yamux driver gone" once the
  // connection has ended, "yamux open: <reason>" when the server sent go-away
  // or the stream limit is reached.
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> open_stream();

  // Ends the connection at once: streams fail, the carrier is dropped.
  void close();
  // The connection has ended (or close() ran).
  bool closed() const noexcept;
  // Still takes new streams: not closed and no go-away received.
  bool usable() const noexcept;
  // Streams open on the session.
  std::size_t stream_count() const;
  // Bytes of frames waiting for the carrier.
  std::size_t queued_bytes() const;

 private:
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace koru_proxy::mux::yamux
