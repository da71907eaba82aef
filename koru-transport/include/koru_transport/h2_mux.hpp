#pragma once
// One HTTP/2 client connection that carries a multiplexer's streams: each
// stream is a CONNECT request whose body and response body form one byte
// stream. Server push is off, the stream window is 4 MiB and the
// connection window 16 MiB. When the last holder (the connection handle or
// a stream) goes, the client sends GOAWAY (NO_ERROR) and the connection
// ends once the server closes it.

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>

#include "koru_transport/h2_limits.hpp"
#include "koru_transport/transport_error.hpp"

namespace koru_transport::h2mux {

struct Shared;

class Connection {
 public:
  // The client preface and SETTINGS over `carrier`, then the server's
  // SETTINGS. The driver runs on the calling coroutine's executor.
  static asio::awaitable<koru_common::Result<std::unique_ptr<Connection>, TransportError>> handshake(
      koru_common::ProxyStreamPtr carrier, H2Limits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One CONNECT stream to `authority`, waiting at most `ready` for the
  // connection to take a new request: Other `timeout_text` when it did not,
  // Other "h2mux io error" for a failed connection. The response headers are
  // awaited by the stream's first read (status 200 expected).
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> open_stream(
      std::string authority, std::chrono::milliseconds ready, std::string timeout_text);

  // The connection's driver has ended.
  bool finished() const noexcept;
  // The server's GOAWAY came: no new streams. A stream opened before it
  // reached us and above its last stream id fails with ConnectionRefused,
  // as one the server reset with REFUSED_STREAM does: the server saw
  // neither.
  bool going_away() const noexcept;
  // The server's GOAWAY says it took streams of ours: its last stream id is
  // at or above the first stream opened here.
  bool goaway_took_streams() const noexcept;
  // Stops the connection at once.
  void abort();
  // Streams open on it.
  std::size_t stream_count() const noexcept;

 private:
  explicit Connection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace koru_transport::h2mux
