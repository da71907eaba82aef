#pragma once
// The h2mux session of a multiplexed carrier: an HTTP/2 client connection
// over the carrier (push off, 4 MiB stream window, 16 MiB connection
// window) on which every stream is one CONNECT request to "localhost".
// When the session handle and its last stream are gone the client sends
// GOAWAY (NO_ERROR) and the connection ends; close() ends it at once. A
// stream the server refused unseen (REFUSED_STREAM, or above the last
// stream id of its GOAWAY) fails with ConnectionRefused.
//
//   auto session = co_await h2mux::Session::start(std::move(carrier));
//   auto stream = co_await (*session)->open_stream();

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include <koru_common/result.hpp>
#include <koru_common/stream.hpp>
#include <koru_transport/h2_mux.hpp>

namespace koru_proxy::mux::h2mux {

inline constexpr std::string_view kAuthority = "localhost";

struct Config {
  // How long an open waits for the connection to take a new request.
  std::chrono::milliseconds ready{5000};
};

class Session {
 public:
  // The HTTP/2 handshake over `carrier` (after the carrier preface and the
  // padding layer, when there is one). A failure is an io error
  // "h2mux handshake: <reason>".
  static asio::awaitable<koru_common::IoResult<std::shared_ptr<Session>>> start(koru_common::ProxyStreamPtr carrier,
                                                                                  Config config = {});

  // A new stream; Other "h2mux: timed out waiting for send readiness (open)"
  // or "h2mux io error" when the connection takes none.
  asio::awaitable<koru_common::IoResult<koru_common::ProxyStreamPtr>> open_stream();

  void close();
  bool closed() const noexcept;
  // Takes new streams: not closed, and no GOAWAY from the server.
  bool usable() const noexcept { return !closed() && !conn_->going_away(); }
  std::size_t stream_count() const noexcept { return conn_->stream_count(); }
  // The server's GOAWAY named a stream of ours as its last: it took streams
  // here, so those it refused are the ones that crossed its GOAWAY.
  bool took_streams() const noexcept { return conn_->goaway_took_streams(); }

  Session(std::unique_ptr<koru_transport::h2mux::Connection> conn, Config config)
      : conn_(std::move(conn)), config_(config) {}

 private:
  std::unique_ptr<koru_transport::h2mux::Connection> conn_;
  Config config_;
  std::atomic<bool> closed_{false};
};

}  // namespace koru_proxy::mux::h2mux
