#pragma once
// One client QUIC connection on libngtcp2 as the Hysteria2 driver uses it:
// the packets in and out, the streams with their bytes kept until the peer
// acknowledged them, received bytes held until the reader takes them (the
// peer's window grows only then, so a slow reader pushes back through flow
// control), opens that wait while the peer's stream limit is reached, and
// the DATAGRAM queues with the size a datagram may have now.
//
// Not thread-safe: the driver task alone uses it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

#include <koru_common/result.hpp>
#include <koru_transport/quic/quic_tls.hpp>

#include "hysteria2/datagram_engine.hpp"

namespace koru_proxy::hysteria2 {

class QuicConn final : public DatagramEngine {
 public:
  struct Params {
    SSL_CTX* tls = nullptr;
    std::string server_name;
    std::vector<std::string> alpn;
    ngtcp2_settings settings{};
    ngtcp2_transport_params params{};
    asio::ip::udp::endpoint local;
    asio::ip::udp::endpoint peer;
    std::span<const std::uint8_t> scid;  // 1 to 20 bytes
    std::size_t datagram_recv_queue = 1024;
    std::size_t datagram_send_queue = 1024;
    // Bytes of one stream kept at most: not yet sent plus not yet acknowledged.
    std::size_t stream_send_buffer = 1 << 20;
    std::uint64_t now = 0;  // nanoseconds on the caller's monotonic clock
  };

  // An error text names the failing step ("ngtcp2_conn_client_new: ...").
  static koru_common::Result<std::unique_ptr<QuicConn>, std::string> create(Params params);
  ~QuicConn() override;
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // ---- Packets --------------------------------------------------------
  // Hands one received packet to the engine: 0 or an ngtcp2 error code,
  // after which the connection is closed (a CONNECTION_CLOSE goes out with
  // the next write).
  int read_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                  std::uint64_t now);
  // Writes the next packet into `out`: its length and destination, 0 when
  // there is nothing to send now, or a negative ngtcp2 error code.
  std::int64_t write_packet(std::span<std::uint8_t> out, asio::ip::udp::endpoint& to, std::uint64_t now);
  // The length of a packet the engine fills when it has enough to send, and
  // the bytes it would send in one go without spacing them: the limits of a
  // run of writes sent together.
  std::size_t max_packet_size() const;
  std::size_t send_quantum() const;
  // The bytes of sent packets that wait for an acknowledgement (ours that
  // carry data or frames the peer must answer; acknowledgements alone are
  // not counted).
  std::uint64_t bytes_in_flight() const;
  // What ours waits for an answer to: the bytes in flight (as above), and
  // when the last packet the peer must answer was sent (UINT64_MAX: none
  // yet).
  struct Asking {
    std::uint64_t bytes_in_flight = 0;
    std::uint64_t last_sent = UINT64_MAX;
  };
  Asking asking() const;
  // After a run of writes: lets the engine pace the next ones.
  void update_tx_time(std::uint64_t now);
  // The next moment the engine needs handle_expiry (UINT64_MAX: none).
  std::uint64_t expiry() const;
  // 0, or the error that closed the connection.
  int handle_expiry(std::uint64_t now);

  bool handshake_completed() const;
  // Closed: ended by either side, an idle timeout or a fatal error; nothing
  // more will be sent or received.
  bool closed() const noexcept { return closed_; }
  bool draining() const;
  // Closes with an application error (a transport APPLICATION_ERROR before
  // the handshake completed); the CONNECTION_CLOSE goes out with the next write.
  void close(std::uint64_t code, std::string_view reason);
  // PINGs after this long without an ack-eliciting packet (keep-alive).
  void set_keep_alive_timeout(std::uint64_t timeout_ns);
  // Why the TLS handshake failed, empty while it has not.
  std::string tls_failure() const;
  // The close reason: the library's error, the peer's close code, idle.
  std::string close_reason() const;

  // ---- Streams --------------------------------------------------------
  // Opens the next bidirectional (uni: unidirectional) stream. `id` is
  // the id the caller counts on; it is opened now, or as soon as the
  // peer's limit allows. False when `id` is not the next one.
  bool open_stream(std::int64_t id, bool uni = false);
  bool stream_open(std::int64_t id) const;
  // Takes up to all of `data` (and FIN after it when `fin` and all of it
  // was taken): the count taken, 0 when there is no room now, or a
  // negative ngtcp2 error code (the stream is gone, shut, or reset).
  std::int64_t stream_send(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  // The same, keeping `data` itself when all of it is taken (it is left
  // empty then); a part taken is copied and `data` stays as it was.
  std::int64_t stream_send(std::int64_t id, std::vector<std::uint8_t>&& data, bool fin);
  // Ends the stream's sending side after what was taken: 1 done, 0 not
  // now (not opened yet), or a negative ngtcp2 error code.
  int stream_finish(std::int64_t id);
  struct Received {
    std::size_t size = 0;
    bool fin = false;
  };
  // Copies received bytes: size 0 and no fin when nothing is there now; an
  // error text when the peer reset the stream.
  koru_common::Result<Received, std::string> stream_recv(std::int64_t id, std::span<std::uint8_t> buf);
  // The same, appending up to `max` bytes to `out`; the first chunk held
  // is handed over as it is (and alone) when `out` is empty and the chunk
  // fits.
  koru_common::Result<Received, std::string> stream_recv(std::int64_t id, std::vector<std::uint8_t>& out,
                                                         std::size_t max);
  // Streams that have bytes or an end to take.
  std::vector<std::int64_t> readable_streams() const;
  // Stops one direction with an application error code; true when the
  // engine took it.
  bool shutdown_write(std::int64_t id, std::uint64_t code);
  bool shutdown_read(std::int64_t id, std::uint64_t code);
  // The caller is done with the stream: what it still holds is dropped.
  void release_stream(std::int64_t id);
  // Bytes of a stream the peer acknowledged.
  std::uint64_t acked(std::int64_t id) const;
  // What a new bidirectional stream would meet now: the stream bytes the
  // peer lets the whole connection send still (connection-level flow
  // control), and the streams it lets us open still, less the opens that
  // already wait for its limit.
  struct OpenRoom {
    std::uint64_t send_credit = 0;
    std::uint64_t streams = 0;
  };
  OpenRoom open_room() const;
  // The engine's probe timeout: how long an answer of the peer may take.
  std::uint64_t pto() const;

  // ---- Datagrams ------------------------------------------------------
  std::size_t max_datagram_payload() override;
  std::optional<std::string> queue_datagram(std::span<const std::uint8_t> payload) override;
  std::optional<std::size_t> take_datagram(std::span<std::uint8_t> buffer) override;
  std::size_t queued_datagrams() const noexcept { return dgram_out_.size(); }
  std::uint64_t dropped_datagrams() const noexcept { return dgram_dropped_; }

  ngtcp2_conn* raw() noexcept { return conn_; }

 private:
  struct Stream {
    // Sending: chunks from `base` on; never moved while the engine may
    // still point into them.
    std::deque<std::vector<std::uint8_t>> out;
    std::uint64_t base = 0;   // stream offset of out.front()
    std::uint64_t sent = 0;   // offset handed to the engine
    std::uint64_t end = 0;    // offset after the last byte taken
    std::uint64_t acked = 0;  // contiguous acknowledged offset
    bool fin = false;
    bool fin_sent = false;
    bool send_failed = false;
    bool opened = false;
    bool queued = false;  // in send_ready_
    // Receiving.
    std::deque<std::vector<std::uint8_t>> in;
    std::size_t in_pos = 0;
    bool in_fin = false;
    bool fin_taken = false;
    std::optional<std::uint64_t> reset;
    bool closed = false;
    bool released = false;
  };

  QuicConn() = default;
  Stream* find(std::int64_t id);
  // The room `id` has for `size` more bytes: the count it may take, or a
  // negative ngtcp2 error code.
  std::int64_t send_room(Stream* s, std::size_t size, bool fin) const;
  // Passes up to `max` received bytes of `s` to `put` (a pointer and a
  // count, in order) and drops them: the count passed.
  template <class Put>
  static std::size_t take_in(Stream& s, std::size_t max, Put&& put);
  // After stream_recv took `taken` bytes: the window, the reset, the fin.
  koru_common::Result<Received, std::string> received(std::int64_t id, Stream& s, std::size_t taken);
  const Stream* find(std::int64_t id) const;
  void mark_ready(std::int64_t id, Stream& s);
  void maybe_erase(std::int64_t id);
  void fail_fatal(int code);
  std::int64_t write_close(std::span<std::uint8_t> out, asio::ip::udp::endpoint& to, std::uint64_t now);

  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                 const std::uint8_t* data, std::size_t len, void* user, void*);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                      void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                             void* user, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                             void* user, void*);
  static int on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user, void*);
  static int on_extend_streams(ngtcp2_conn*, std::uint64_t max, void* user);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max, void* user, void*);
  static int on_recv_datagram(ngtcp2_conn*, std::uint32_t flags, const std::uint8_t* data, std::size_t len,
                              void* user);

  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<koru_transport::quic::ClientTls> tls_;
  ngtcp2_sockaddr_union local_{};
  ngtcp2_socklen local_len_ = 0;
  ngtcp2_sockaddr_union remote_{};
  ngtcp2_socklen remote_len_ = 0;
  std::unordered_map<std::int64_t, Stream> streams_;
  std::deque<std::int64_t> send_ready_;
  std::deque<std::pair<std::int64_t, bool>> pending_opens_;  // id, uni
  std::deque<std::vector<std::uint8_t>> dgram_in_;
  std::deque<std::vector<std::uint8_t>> dgram_out_;
  std::size_t dgram_in_limit_ = 1024;
  std::size_t dgram_out_limit_ = 1024;
  std::uint64_t dgram_dropped_ = 0;
  std::size_t stream_limit_ = 1 << 20;
  bool closed_ = false;
  // A close to send: set by close() or a fatal error, sent once.
  std::optional<ngtcp2_connection_close_error> pending_close_;
  int fatal_ = 0;
  bool idle_closed_ = false;
};

}  // namespace koru_proxy::hysteria2
