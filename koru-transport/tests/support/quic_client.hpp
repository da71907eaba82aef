#pragma once
// A small blocking QUIC client for tests: one ngtcp2 connection on a UDP
// socket bound to 127.0.0.1, TLS through the library's BoringSSL glue. It
// pumps packets until a condition holds or the connection fails, which is
// enough to show handshakes, stream bytes and key updates against real
// servers on loopback.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "koru_transport/quic/quic_tls.hpp"

namespace koru_transport::testing {

class QuicTestClient {
 public:
  struct Options {
    std::uint16_t port = 0;  // on 127.0.0.1
    std::string server_name;
    quic::ClientContextOptions tls{};
    std::vector<std::string> alpn{"h3"};
    // A context built elsewhere, used instead of one made from `tls`.
    SSL_CTX* ctx = nullptr;
    // Replaces the test's own settings and transport parameters.
    std::function<void(ngtcp2_settings&, ngtcp2_transport_params&)> tune{};
  };

  // Builds the socket, the context and the connection; nullptr with
  // `error` set when any of them fails.
  static std::unique_ptr<QuicTestClient> create(const Options& options, std::string& error);
  ~QuicTestClient();

  // Pumps until `done()` holds (true) or the connection fails or gives up
  // (false; see failure()). The give-up bound only keeps a broken peer from
  // hanging the test.
  bool pump_until(const std::function<bool()>& done);
  bool handshake() {
    return pump_until([&] { return ngtcp2_conn_get_handshake_completed(conn_) != 0; });
  }

  // A new bidirectional (or unidirectional) stream, or -1.
  std::int64_t open_stream(bool bidi = true);
  // Queues bytes on a stream; `fin` ends it after them.
  void send(std::int64_t stream, const std::string& bytes, bool fin);
  // Bytes received on a stream so far, and whether it ended.
  const std::string& received(std::int64_t stream) { return streams_[stream].in; }
  bool finished(std::int64_t stream) { return streams_[stream].in_fin; }
  // Bytes of a stream the peer has acknowledged.
  std::uint64_t acked(std::int64_t stream) { return streams_[stream].acked; }

  // Starts a key update; an ngtcp2 error code or 0.
  int initiate_key_update();

  quic::ClientTls& tls() { return *tls_; }
  ngtcp2_conn* conn() { return conn_; }
  // Why the connection failed: TLS failure, peer close or library error.
  std::string failure() const;

 private:
  struct Stream {
    std::string out;
    std::size_t sent = 0;
    bool fin = false;
    bool fin_sent = false;
    std::string in;
    bool in_fin = false;
    std::uint64_t acked = 0;
  };

  QuicTestClient() = default;
  static std::uint64_t now();
  bool flush();
  bool read_some(int timeout_ms);
  bool write_packet(const std::uint8_t* data, std::size_t len);

  static int on_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                            std::size_t len, void* user, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user, void*);

  int fd_ = -1;
  ngtcp2_sockaddr_union local_{};
  ngtcp2_sockaddr_union remote_{};
  ngtcp2_socklen local_len_ = 0;
  ngtcp2_socklen remote_len_ = 0;
  bssl::UniquePtr<SSL_CTX> ctx_;
  std::unique_ptr<quic::ClientTls> tls_;
  ngtcp2_conn* conn_ = nullptr;
  std::map<std::int64_t, Stream> streams_;
  std::string error_;
};

}  // namespace koru_transport::testing
