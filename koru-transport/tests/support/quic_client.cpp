/*
 * Drives one ngtcp2 client connection over a nonblocking UDP socket on loopback, in the caller's
 * thread and without an event loop. Callers queue bytes per stream; flush turns them into packets,
 * and read_some feeds arriving datagrams to ngtcp2, whose callbacks record data and
 * acknowledgements in the same stream table. pump_until alternates the two and runs ngtcp2's
 * timers until a condition holds. Queued bytes stay put until flush or pump_until is called. Most
 * failures leave a text in error_, which failure() joins with the TLS and peer-close details.
 */
#include "support/quic_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include <openssl/rand.h>

namespace koru_transport::testing {

// ngtcp2 wants nanosecond timestamps that do not go backwards, hence the steady clock.
std::uint64_t QuicTestClient::now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// On failure `error` is set and nullptr returned; the destructor of `self` then releases whatever
// had been made so far.
std::unique_ptr<QuicTestClient> QuicTestClient::create(const Options& options, std::string& error) {
  std::unique_ptr<QuicTestClient> self(new QuicTestClient);
  self->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (self->fd_ < 0) {
    error = "socket";
    return nullptr;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(self->fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error = "bind";
    return nullptr;
  }
  socklen_t len = sizeof local;
  ::getsockname(self->fd_, reinterpret_cast<sockaddr*>(&local), &len);
  // Holds the port the kernel picked. read_some gives ngtcp2 this same local address for arriving
  // packets, so the path matches the one the connection was created with.
  std::memcpy(&self->local_.in, &local, sizeof local);
  self->local_len_ = sizeof local;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote.sin_port = htons(options.port);
  std::memcpy(&self->remote_.in, &remote, sizeof remote);
  self->remote_len_ = sizeof remote;

  if (options.ctx == nullptr) {
    auto ctx = quic::make_client_context(options.tls);
    if (!ctx) {
      error = ctx.error();
      return nullptr;
    }
    self->ctx_ = std::move(*ctx);
  }
  // A context passed in the options wins; otherwise the one just made is used, and ctx_ keeps it
  // alive.
  auto tls = quic::ClientTls::create(options.ctx ? options.ctx : self->ctx_.get(), options.server_name, options.alpn);
  if (!tls) {
    error = tls.error();
    return nullptr;
  }
  self->tls_ = std::move(*tls);

  ngtcp2_callbacks cb{};
  quic::set_client_callbacks(cb);
  // Set after set_client_callbacks so that these two handlers replace anything it put there.
  cb.recv_stream_data = on_stream_data;
  cb.acked_stream_data_offset = on_acked;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Receive windows: 1 MiB for a stream and 4 MiB for the whole connection. on_stream_data widens
  // them again as data arrives.
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_bidi_remote = 1 << 20;
  params.initial_max_stream_data_uni = 1 << 20;
  params.initial_max_data = 4 << 20;
  params.initial_max_streams_bidi = 16;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  if (options.tune) {
    options.tune(settings, params);
    // Set again because tune may have overwritten the settings or taken some time.
    settings.initial_ts = now();
  }
  ngtcp2_cid dcid{}, scid{};
  // QUIC asks for at least 8 unpredictable bytes in a client's first destination id; 18 is within
  // the 20-byte maximum.
  dcid.datalen = 18;
  scid.datalen = 16;
  RAND_bytes(dcid.data, dcid.datalen);
  RAND_bytes(scid.data, scid.datalen);
  ngtcp2_path path{{&self->local_.sa, self->local_len_}, {&self->remote_.sa, self->remote_len_}, nullptr};
  // The raw `self` pointer becomes the callbacks' user data, so the object must keep its address
  // for the life of the connection.
  const int rv = ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, self.get());
  if (rv != 0) {
    error = std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv);
    return nullptr;
  }
  if (const int a = self->tls_->attach(self->conn_); a != 0) {
    error = std::string("attach: ") + ngtcp2_strerror(a);
    return nullptr;
  }
  return self;
}

QuicTestClient::~QuicTestClient() {
  // The TLS side was attached to the connection, so it is torn down while conn_ still exists.
  tls_.reset();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (fd_ >= 0) ::close(fd_);
}

int QuicTestClient::on_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                   const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<QuicTestClient*>(user);
  // Indexing creates the entry when the server opens a stream, so a test can find data on ids it
  // never opened.
  Stream& s = self->streams_[id];
  s.in.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.in_fin = true;
  // Hands the consumed bytes back to both the stream and connection windows. Without this, the
  // server would stall once it had sent a full window, 1 MiB on one stream with the defaults.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  return 0;
}

int QuicTestClient::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                             void*) {
  auto* self = static_cast<QuicTestClient*>(user);
  Stream& s = self->streams_[id];
  // Keeps the end of the acknowledged range: offset 1000 with length 200 gives 1200.
  s.acked = std::max<std::uint64_t>(s.acked, offset + len);
  return 0;
}

// Returns -1 when ngtcp2 refuses, for instance while the peer's stream limit allows no more.
std::int64_t QuicTestClient::open_stream(bool bidi) {
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  return rv == 0 ? id : -1;
}

void QuicTestClient::send(std::int64_t stream, const std::string& bytes, bool fin) {
  Stream& s = streams_[stream];
  s.out += bytes;
  // Once requested, the end of the stream stays requested; a later call with fin false does not
  // undo it.
  s.fin = s.fin || fin;
}

int QuicTestClient::initiate_key_update() { return ngtcp2_conn_initiate_key_update(conn_, now()); }

bool QuicTestClient::write_packet(const std::uint8_t* data, std::size_t len) {
  const ssize_t n = ::sendto(fd_, data, len, 0, &remote_.sa, remote_len_);
  // A full socket buffer counts as success: the packet is lost as it could be on a network, and
  // QUIC's loss recovery resends what matters.
  return n == static_cast<ssize_t>(len) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool QuicTestClient::flush() {
  std::array<std::uint8_t, 1500> buf{};
  for (;;) {
    // Stream data first, one stream at a time, then whatever else is due.
    bool wrote_stream = false;
    for (auto& [id, s] : streams_) {
      // The low two bits of a stream id tell who opened it and its kind: 1 and 3 are the server's,
      // while the client's run 0, 4, 8 and 2, 6, 10.
      if (id % 4 == 3 || id % 4 == 1) continue;  // the server's own streams
      // The second condition lets a stream with no bytes left, or none at all, still send its end.
      while (s.sent < s.out.size() || (s.fin && !s.fin_sent)) {
        ngtcp2_vec vec{reinterpret_cast<std::uint8_t*>(s.out.data()) + s.sent, s.out.size() - s.sent};
        // The flag may be passed while data remains, since ngtcp2 sets FIN on the wire only when
        // the rest of the data fits.
        const std::uint32_t flags = s.fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
        ngtcp2_ssize accepted = -1;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted, flags, id, &vec, 1, now());
        // A stream out of flow-control credit or closed for writing is no failure of the
        // connection; go on to the next one. Unsent bytes stay queued for a later flush.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR) break;
        if (n < 0) {
          error_ = std::string("write stream: ") + ngtcp2_strerror(static_cast<int>(n));
          return false;
        }
        // Stays -1 when the packet carried no data of this stream, such as a handshake packet.
        // With 3000 bytes queued and 1200 accepted, the next round starts at offset 1200 with 1800
        // left.
        if (accepted >= 0) {
          s.sent += static_cast<std::size_t>(accepted);
          if (s.fin && s.sent == s.out.size()) s.fin_sent = true;
        }
        if (n == 0) break;  // congestion or nothing fits
        wrote_stream = true;
        if (!write_packet(buf.data(), static_cast<std::size_t>(n))) return false;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    // Writes what is not stream data, such as acknowledgements, handshake messages and probes.
    // After a packet the outer loop tries the streams again; 0 here means nothing more can be sent
    // now.
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf.data(), buf.size(), now());
    if (n < 0) {
      error_ = std::string("write: ") + ngtcp2_strerror(static_cast<int>(n));
      return false;
    }
    if (n == 0) return true;
    if (!write_packet(buf.data(), static_cast<std::size_t>(n))) return false;
    (void)wrote_stream;
  }
}

bool QuicTestClient::read_some(int timeout_ms) {
  pollfd pfd{fd_, POLLIN, 0};
  // A timeout is reported as true, because silence is not an error and the caller has timers to
  // run.
  if (::poll(&pfd, 1, timeout_ms) <= 0) return true;
  std::array<std::uint8_t, 65536> buf{};
  // The limit of 64 datagrams returns control to the caller during a long burst, so
  // acknowledgements and timers get their turn.
  for (int i = 0; i < 64; ++i) {
    ngtcp2_sockaddr_union from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, &from.sa, &from_len);
    if (n < 0) return true;
    ngtcp2_path path{{&local_.sa, local_len_}, {&from.sa, from_len}, nullptr};
    ngtcp2_pkt_info pi{};
    // A close from the peer also shows up as a nonzero result, so waiting for more after it ends
    // with false.
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buf.data(), static_cast<std::size_t>(n), now());
    if (rv != 0) {
      error_ = std::string("read: ") + ngtcp2_strerror(rv);
      return false;
    }
  }
  return true;
}

// Flushes first so queued data leaves before any wait. `done` is tested again after reading, and a
// return from there leaves replies to the last packets unsent until the next flush.
bool QuicTestClient::pump_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    if (!flush()) return false;
    if (done()) return true;
    const std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
    const std::uint64_t t = now();
    // The +1 rounds up so poll does not wake just before the timer: 2.5 ms left gives 3 ms. The
    // cap of 100 ms also covers the huge value ngtcp2 returns when no timer is set.
    const int wait_ms = expiry <= t ? 0 : static_cast<int>(std::min<std::uint64_t>((expiry - t) / 1000000 + 1, 100));
    if (!read_some(wait_ms)) return false;
    if (ngtcp2_conn_get_expiry(conn_) <= now()) {
      // Handling the timer only updates the connection's state; packets it calls for go out with
      // the flush of the next round.
      const int rv = ngtcp2_conn_handle_expiry(conn_, now());
      if (rv != 0) {
        error_ = std::string("expiry: ") + ngtcp2_strerror(rv);
        return false;
      }
    }
    if (done()) return true;
  }
  error_ = "gave up";
  return false;
}

std::string QuicTestClient::failure() const {
  std::string out = error_;
  if (!tls_->failure().empty()) out += (out.empty() ? "" : "; ") + std::string("tls: ") + tls_->failure();
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  // A close with code 0 is not reported, since it carries no error.
  if (ccerr.error_code != 0)
    out += "; peer close " + std::to_string(ccerr.error_code) + " " +
           std::string(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  return out;
}

}  // namespace koru_transport::testing
