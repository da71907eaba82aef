#include "hysteria2/quic_conn.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace koru_proxy::hysteria2 {

namespace {

void copy_endpoint(const asio::ip::udp::endpoint& ep, ngtcp2_sockaddr_union& out, ngtcp2_socklen& len) {
  std::memset(&out, 0, sizeof out);
  std::memcpy(&out, ep.data(), ep.size());
  len = static_cast<ngtcp2_socklen>(ep.size());
}

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  if (addr.addr != nullptr && addr.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), addr.addr, addr.addrlen);
    ep.resize(addr.addrlen);
  }
  return ep;
}

bool local_stream(std::int64_t id) { return (id & 1) == 0; }

// Received bytes of a burst are joined into chunks of up to this size, so
// that a reader takes whole pieces rather than one allocation a packet.
constexpr std::size_t kReceiveChunk = 16 * 1024;

}  // namespace

koru_common::Result<std::unique_ptr<QuicConn>, std::string> QuicConn::create(Params p) {
  std::unique_ptr<QuicConn> self(new QuicConn);
  self->dgram_in_limit_ = p.datagram_recv_queue;
  self->dgram_out_limit_ = p.datagram_send_queue;
  self->stream_limit_ = p.stream_send_buffer;
  copy_endpoint(p.local, self->local_, self->local_len_);
  copy_endpoint(p.peer, self->remote_, self->remote_len_);

  auto tls = koru_transport::quic::ClientTls::create(p.tls, p.server_name, p.alpn);
  if (!tls) return koru_common::fail(tls.error());
  self->tls_ = std::move(*tls);

  ngtcp2_callbacks cb{};
  koru_transport::quic::set_client_callbacks(cb);
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stop_sending;
  cb.extend_max_local_streams_bidi = on_extend_streams;
  cb.extend_max_local_streams_uni = on_extend_streams;
  cb.extend_max_stream_data = on_extend_stream_data;
  cb.recv_datagram = on_recv_datagram;

  ngtcp2_cid dcid{};
  ngtcp2_cid scid{};
  dcid.datalen = 18;
  if (RAND_bytes(dcid.data, static_cast<int>(dcid.datalen)) != 1)
    return koru_common::fail(std::string("RAND_bytes"));
  scid.datalen = std::min<std::size_t>(p.scid.size(), NGTCP2_MAX_CIDLEN);
  std::memcpy(scid.data, p.scid.data(), scid.datalen);
  p.settings.initial_ts = p.now;
  ngtcp2_path path{{&self->local_.sa, self->local_len_}, {&self->remote_.sa, self->remote_len_}, nullptr};
  const int rv = ngtcp2_conn_client_new(&self->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                        &p.settings, &p.params, nullptr, self.get());
  if (rv != 0) return koru_common::fail(std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv));
  if (const int a = self->tls_->attach(self->conn_); a != 0)
    return koru_common::fail(std::string("tls attach: ") + ngtcp2_strerror(a));
  return self;
}

QuicConn::~QuicConn() {
  tls_.reset();
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

// ---- Packets ------------------------------------------------------------

void QuicConn::fail_fatal(int code) {
  if (fatal_ != 0 || closed_) return;
  fatal_ = code;
  if (code == NGTCP2_ERR_DRAINING || code == NGTCP2_ERR_CLOSING || code == NGTCP2_ERR_DROP_CONN ||
      code == NGTCP2_ERR_IDLE_CLOSE) {
    closed_ = true;
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (code == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_),
                                                                nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, code, nullptr, 0);
  }
  pending_close_ = ccerr;
}

int QuicConn::read_packet(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet,
                          std::uint64_t now) {
  if (closed_ || pending_close_) return NGTCP2_ERR_CLOSING;
  ngtcp2_sockaddr_union src{};
  ngtcp2_socklen src_len = 0;
  copy_endpoint(from, src, src_len);
  ngtcp2_path path{{&local_.sa, local_len_}, {&src.sa, src_len}, nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now);
  // ngtcp2 drops bad packets itself; an error it reports (a TLS failure
  // among them) leaves the connection unusable, so it is closed.
  if (rv != 0) fail_fatal(rv);
  return rv;
}

std::int64_t QuicConn::write_close(std::span<std::uint8_t> out, asio::ip::udp::endpoint& to,
                                   std::uint64_t now) {
  ngtcp2_connection_close_error ccerr = *pending_close_;
  pending_close_.reset();
  closed_ = true;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, out.data(), out.size(), &ccerr, now);
  if (n <= 0) return 0;  // nothing can be sent in this state: the close ends quietly
  to = endpoint_of(ps.path.remote);
  return n;
}

std::int64_t QuicConn::write_packet(std::span<std::uint8_t> out, asio::ip::udp::endpoint& to,
                                    std::uint64_t now) {
  if (pending_close_) return write_close(out, to, now);
  if (closed_) return 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t stream_tries = send_ready_.size();
  bool datagrams = handshake_completed();
  const auto finish = [&](ngtcp2_ssize n) -> std::int64_t {
    if (n < 0) {
      if (ngtcp2_err_is_fatal(static_cast<int>(n))) {
        fail_fatal(static_cast<int>(n));
        if (pending_close_) return write_close(out, to, now);
      }
      return n;
    }
    if (n > 0) to = endpoint_of(ps.path.remote);
    return n;
  };
  for (;;) {
    if (datagrams && !dgram_out_.empty()) {
      auto& d = dgram_out_.front();
      ngtcp2_vec v{d.data(), d.size()};
      int accepted = 0;
      const ngtcp2_ssize n =
          ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, out.data(), out.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        dgram_out_.pop_front();
        continue;
      }
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        // Larger than the peer takes, or the peer takes none: lost.
        dgram_out_.pop_front();
        ++dgram_dropped_;
        continue;
      }
      if (n < 0) return finish(n);
      if (accepted != 0) dgram_out_.pop_front();
      if (n == 0 || accepted == 0) {
        datagrams = false;  // no room in this packet; the rest waits
        if (n == 0) continue;
      }
      return finish(n);
    }
    if (stream_tries > 0 && !send_ready_.empty()) {
      --stream_tries;
      const std::int64_t id = send_ready_.front();
      send_ready_.pop_front();
      Stream* s = find(id);
      if (s == nullptr) continue;
      s->queued = false;
      if (!s->opened || s->send_failed || (s->sent == s->end && (!s->fin || s->fin_sent))) continue;
      // The unsent bytes, from the chunk that holds `sent` on.
      std::array<ngtcp2_vec, 8> vecs{};
      std::size_t count = 0;
      std::uint64_t offset = s->base;
      for (auto& chunk : s->out) {
        const std::uint64_t chunk_end = offset + chunk.size();
        if (chunk_end > s->sent) {
          const std::size_t skip = s->sent > offset ? static_cast<std::size_t>(s->sent - offset) : 0;
          vecs[count++] = ngtcp2_vec{chunk.data() + skip, chunk.size() - skip};
          if (count == vecs.size()) break;
        }
        offset = chunk_end;
      }
      std::uint64_t offered = 0;
      for (std::size_t i = 0; i < count; ++i) offered += vecs[i].len;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->fin && s->sent + offered == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize taken = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out.data(), out.size(), &taken,
                                                       flags, id, vecs.data(), count, now);
      const auto advance = [&] {
        if (taken < 0) return;
        s->sent += static_cast<std::uint64_t>(taken);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
      };
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance();
        mark_ready(id, *s);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) continue;  // back when the peer extends the window
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->send_failed = true;
        continue;
      }
      if (n < 0) return finish(n);
      advance();
      mark_ready(id, *s);
      if (n == 0) return 0;  // congestion or pacing: later
      return finish(n);
    }
    const ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, out.data(), out.size(), now);
    return finish(n);
  }
}

std::size_t QuicConn::max_packet_size() const { return ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_); }

std::size_t QuicConn::send_quantum() const { return ngtcp2_conn_get_send_quantum(conn_); }

std::uint64_t QuicConn::bytes_in_flight() const { return asking().bytes_in_flight; }

QuicConn::Asking QuicConn::asking() const {
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return {stat.bytes_in_flight, stat.last_tx_pkt_ts[NGTCP2_PKTNS_ID_APPLICATION]};
}

void QuicConn::update_tx_time(std::uint64_t now) { ngtcp2_conn_update_pkt_tx_time(conn_, now); }

std::uint64_t QuicConn::expiry() const {
  if (closed_) return UINT64_MAX;
  return ngtcp2_conn_get_expiry(conn_);
}

int QuicConn::handle_expiry(std::uint64_t now) {
  if (closed_ || pending_close_) return 0;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    idle_closed_ = true;
    closed_ = true;
    return rv;
  }
  if (rv != 0) fail_fatal(rv);
  return rv;
}

bool QuicConn::handshake_completed() const { return ngtcp2_conn_get_handshake_completed(conn_) != 0; }

bool QuicConn::draining() const {
  return ngtcp2_conn_is_in_draining_period(conn_) != 0 || ngtcp2_conn_is_in_closing_period(conn_) != 0;
}

void QuicConn::close(std::uint64_t code, std::string_view reason) {
  if (closed_ || pending_close_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (handshake_completed()) {
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  } else {
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_APPLICATION_ERROR, nullptr, 0);
  }
  pending_close_ = ccerr;
}

void QuicConn::set_keep_alive_timeout(std::uint64_t timeout_ns) {
  ngtcp2_conn_set_keep_alive_timeout(conn_, timeout_ns);
}

std::string QuicConn::tls_failure() const { return tls_ ? tls_->failure() : std::string(); }

std::string QuicConn::close_reason() const {
  if (idle_closed_) return "idle timeout";
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  if (ccerr.error_code != 0 || ccerr.reasonlen != 0)
    return fmt::format("peer closed with code {}: {}", ccerr.error_code,
                       std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen));
  if (fatal_ != 0) return ngtcp2_strerror(fatal_);
  return "closed";
}

// ---- Streams ------------------------------------------------------------

QuicConn::Stream* QuicConn::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const QuicConn::Stream* QuicConn::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void QuicConn::mark_ready(std::int64_t id, Stream& s) {
  if (s.queued || !s.opened || s.send_failed) return;
  if (s.sent == s.end && (!s.fin || s.fin_sent)) return;
  s.queued = true;
  send_ready_.push_back(id);
}

void QuicConn::maybe_erase(std::int64_t id) {
  Stream* s = find(id);
  if (s != nullptr && s->closed && s->released) streams_.erase(id);
}

bool QuicConn::open_stream(std::int64_t id, bool uni) {
  if (streams_.contains(id)) return false;
  if (!pending_opens_.empty()) {
    pending_opens_.emplace_back(id, uni);
    streams_[id];
    return true;
  }
  std::int64_t got = -1;
  const int rv = uni ? ngtcp2_conn_open_uni_stream(conn_, &got, nullptr)
                     : ngtcp2_conn_open_bidi_stream(conn_, &got, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    pending_opens_.emplace_back(id, uni);
    streams_[id];
    return true;
  }
  if (rv != 0 || got != id) return false;
  streams_[id].opened = true;
  return true;
}

bool QuicConn::stream_open(std::int64_t id) const {
  const Stream* s = find(id);
  return s != nullptr && s->opened;
}

int QuicConn::on_extend_streams(ngtcp2_conn*, std::uint64_t, void* user) {
  auto* self = static_cast<QuicConn*>(user);
  while (!self->pending_opens_.empty()) {
    const auto [id, uni] = self->pending_opens_.front();
    std::int64_t got = -1;
    const int rv = uni ? ngtcp2_conn_open_uni_stream(self->conn_, &got, nullptr)
                       : ngtcp2_conn_open_bidi_stream(self->conn_, &got, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
    self->pending_opens_.pop_front();
    Stream* s = self->find(id);
    if (s == nullptr) continue;
    if (rv != 0 || got != id) {
      s->send_failed = true;
      s->reset = 0;
      continue;
    }
    s->opened = true;
    self->mark_ready(id, *s);
  }
  return 0;
}

std::int64_t QuicConn::send_room(Stream* s, std::size_t size, bool fin) const {
  if (s == nullptr || s->released) return NGTCP2_ERR_STREAM_NOT_FOUND;
  if (s->send_failed || s->fin) return NGTCP2_ERR_STREAM_SHUT_WR;
  if (!s->opened) return 0;
  const std::uint64_t held = s->end - s->acked;
  const std::size_t room = held >= stream_limit_ ? 0 : static_cast<std::size_t>(stream_limit_ - held);
  const std::size_t take = std::min(room, size);
  if (take == 0 && !(size == 0 && fin)) return 0;
  return static_cast<std::int64_t>(take);
}

std::int64_t QuicConn::stream_send(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  Stream* s = find(id);
  const std::int64_t room = send_room(s, data.size(), fin);
  if (room < 0 || (room == 0 && !(data.empty() && fin))) return room;
  const auto take = static_cast<std::size_t>(room);
  if (take > 0) {
    s->out.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    s->end += take;
  }
  if (fin && take == data.size()) s->fin = true;
  mark_ready(id, *s);
  return room;
}

std::int64_t QuicConn::stream_send(std::int64_t id, std::vector<std::uint8_t>&& data, bool fin) {
  Stream* s = find(id);
  const std::int64_t room = send_room(s, data.size(), fin);
  if (room <= 0 || static_cast<std::size_t>(room) < data.size()) return stream_send(id, std::span(data), fin);
  const std::size_t take = data.size();
  s->out.push_back(std::move(data));
  data.clear();
  s->end += take;
  if (fin) s->fin = true;
  mark_ready(id, *s);
  return static_cast<std::int64_t>(take);
}

int QuicConn::stream_finish(std::int64_t id) {
  Stream* s = find(id);
  if (s == nullptr || s->released) return NGTCP2_ERR_STREAM_NOT_FOUND;
  if (s->send_failed) return NGTCP2_ERR_STREAM_SHUT_WR;
  if (!s->opened) return 0;
  s->fin = true;
  mark_ready(id, *s);
  return 1;
}

int QuicConn::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* user,
                       void*) {
  auto* self = static_cast<QuicConn*>(user);
  Stream* s = self->find(id);
  if (s == nullptr) return 0;
  // ngtcp2 reports acknowledged ranges in order.
  s->acked = std::max(s->acked, offset + len);
  while (!s->out.empty() && s->base + s->out.front().size() <= s->acked) {
    s->base += s->out.front().size();
    s->out.pop_front();
  }
  return 0;
}

int QuicConn::on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConn*>(user);
  if (Stream* s = self->find(id)) self->mark_ready(id, *s);
  return 0;
}

int QuicConn::on_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                  const std::uint8_t* data, std::size_t len, void* user, void*) {
  auto* self = static_cast<QuicConn*>(user);
  Stream* s = self->find(id);
  if (s == nullptr || s->released || !local_stream(id)) {
    // The peer's own streams (its HTTP/3 control and QPACK streams) and
    // streams we let go: read and thrown away.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    if (!s->in.empty() && s->in.back().capacity() - s->in.back().size() >= len) {
      s->in.back().insert(s->in.back().end(), data, data + len);
    } else {
      // A lone packet (the first of a burst) is kept at its size; the
      // ones after it start a chunk that the next ones fill.
      std::vector<std::uint8_t> chunk;
      chunk.reserve(s->in.empty() ? len : std::max(len, kReceiveChunk));
      chunk.assign(data, data + len);
      s->in.push_back(std::move(chunk));
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->in_fin = true;
  return 0;
}

int QuicConn::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user,
                              void*) {
  auto* self = static_cast<QuicConn*>(user);
  if (Stream* s = self->find(id)) {
    s->closed = true;
    self->maybe_erase(id);
  }
  return 0;
}

int QuicConn::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user,
                              void*) {
  auto* self = static_cast<QuicConn*>(user);
  if (Stream* s = self->find(id)) s->reset = code;
  return 0;
}

int QuicConn::on_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
  auto* self = static_cast<QuicConn*>(user);
  if (Stream* s = self->find(id)) s->send_failed = true;
  return 0;
}

template <class Put>
std::size_t QuicConn::take_in(Stream& s, std::size_t max, Put&& put) {
  std::size_t taken = 0;
  while (taken < max && !s.in.empty()) {
    auto& chunk = s.in.front();
    const std::size_t n = std::min(max - taken, chunk.size() - s.in_pos);
    put(chunk.data() + s.in_pos, n);
    taken += n;
    s.in_pos += n;
    if (s.in_pos == chunk.size()) {
      s.in.pop_front();
      s.in_pos = 0;
    }
  }
  return taken;
}

koru_common::Result<QuicConn::Received, std::string> QuicConn::stream_recv(std::int64_t id,
                                                                           std::span<std::uint8_t> buf) {
  Stream* s = find(id);
  if (s == nullptr || s->released) return koru_common::fail(std::string("stream not found"));
  std::uint8_t* at = buf.data();
  const std::size_t taken = take_in(*s, buf.size(), [&](const std::uint8_t* from, std::size_t n) {
    std::memcpy(at, from, n);
    at += n;
  });
  return received(id, *s, taken);
}

koru_common::Result<QuicConn::Received, std::string> QuicConn::stream_recv(std::int64_t id,
                                                                           std::vector<std::uint8_t>& out,
                                                                           std::size_t max) {
  Stream* s = find(id);
  if (s == nullptr || s->released) return koru_common::fail(std::string("stream not found"));
  if (out.empty() && s->in_pos == 0 && !s->in.empty() && s->in.front().size() <= max) {
    // The first chunk fits: it is handed over, and the next call takes the next.
    out = std::move(s->in.front());
    s->in.pop_front();
    return received(id, *s, out.size());
  }
  std::size_t available = 0;
  for (const auto& chunk : s->in) {
    available += chunk.size();
    if (available - s->in_pos >= max) break;
  }
  available = std::min(available - s->in_pos, max);
  out.reserve(out.size() + available);
  const std::size_t taken =
      take_in(*s, max, [&](const std::uint8_t* from, std::size_t n) { out.insert(out.end(), from, from + n); });
  return received(id, *s, taken);
}

koru_common::Result<QuicConn::Received, std::string> QuicConn::received(std::int64_t id, Stream& s,
                                                                        std::size_t taken) {
  Received r;
  r.size = taken;
  if (r.size > 0) {
    ngtcp2_conn_extend_max_stream_offset(conn_, id, r.size);
    ngtcp2_conn_extend_max_offset(conn_, r.size);
  }
  if (s.in.empty() && s.reset && r.size == 0)
    return koru_common::fail(fmt::format("stream reset by peer with code {}", *s.reset));
  if (s.in.empty() && s.in_fin && !s.fin_taken) {
    s.fin_taken = true;
    r.fin = true;
  }
  return r;
}

std::vector<std::int64_t> QuicConn::readable_streams() const {
  std::vector<std::int64_t> out;
  for (const auto& [id, s] : streams_) {
    if (s.released) continue;
    if (!s.in.empty() || (s.in_fin && !s.fin_taken) || (s.reset && s.in.empty())) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool QuicConn::shutdown_write(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  if (s == nullptr || !s->opened) return false;
  s->send_failed = true;
  return ngtcp2_conn_shutdown_stream_write(conn_, id, code) == 0;
}

bool QuicConn::shutdown_read(std::int64_t id, std::uint64_t code) {
  Stream* s = find(id);
  if (s == nullptr || !s->opened) return false;
  // What is still buffered goes back to the connection's window.
  std::uint64_t held = 0;
  for (auto& chunk : s->in) held += chunk.size();
  held -= s->in_pos;
  s->in.clear();
  s->in_pos = 0;
  if (held > 0) ngtcp2_conn_extend_max_offset(conn_, held);
  return ngtcp2_conn_shutdown_stream_read(conn_, id, code) == 0;
}

void QuicConn::release_stream(std::int64_t id) {
  Stream* s = find(id);
  if (s == nullptr) return;
  if (!s->opened) {
    // Never opened: forget it and its place in the open queue.
    std::erase_if(pending_opens_, [id](const auto& p) { return p.first == id; });
    streams_.erase(id);
    return;
  }
  s->released = true;
  std::uint64_t held = 0;
  for (auto& chunk : s->in) held += chunk.size();
  held -= s->in_pos;
  s->in.clear();
  s->in_pos = 0;
  if (held > 0) ngtcp2_conn_extend_max_offset(conn_, held);
  maybe_erase(id);
}

std::uint64_t QuicConn::acked(std::int64_t id) const {
  const Stream* s = find(id);
  return s == nullptr ? 0 : s->acked;
}

QuicConn::OpenRoom QuicConn::open_room() const {
  OpenRoom room;
  room.send_credit = ngtcp2_conn_get_max_data_left(conn_);
  std::uint64_t waiting = 0;
  for (const auto& [id, uni] : pending_opens_) waiting += uni ? 0 : 1;
  const std::uint64_t left = ngtcp2_conn_get_streams_bidi_left(conn_);
  room.streams = left > waiting ? left - waiting : 0;
  return room;
}

std::uint64_t QuicConn::pto() const { return ngtcp2_conn_get_pto(conn_); }

// ---- Datagrams ----------------------------------------------------------

std::size_t QuicConn::max_datagram_payload() {
  if (closed_ || !handshake_completed()) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  // A short-header packet: flags, the destination connection id, a packet
  // number of up to 4 bytes and the 16-byte AEAD tag; then the DATAGRAM
  // frame's type and a 2-byte length.
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 1 + 2;
  if (path <= overhead) return 0;
  std::size_t room = path - overhead;
  const std::uint64_t frame = remote->max_datagram_frame_size;
  if (frame <= 3) return 0;
  room = std::min<std::uint64_t>(room, frame - 3);
  return room;
}

std::optional<std::string> QuicConn::queue_datagram(std::span<const std::uint8_t> payload) {
  const std::size_t max = max_datagram_payload();
  if (max == 0) return std::string("datagrams are not usable on this connection");
  if (payload.size() > max)
    return fmt::format("datagram of {} bytes exceeds the {} bytes it may have", payload.size(), max);
  if (dgram_out_.size() >= dgram_out_limit_) return std::string("datagram send queue full");
  dgram_out_.emplace_back(payload.begin(), payload.end());
  return std::nullopt;
}

std::optional<std::size_t> QuicConn::take_datagram(std::span<std::uint8_t> buffer) {
  if (dgram_in_.empty()) return std::nullopt;
  auto d = std::move(dgram_in_.front());
  dgram_in_.pop_front();
  const std::size_t n = std::min(buffer.size(), d.size());
  std::memcpy(buffer.data(), d.data(), n);
  return n;
}

int QuicConn::on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                               void* user) {
  auto* self = static_cast<QuicConn*>(user);
  if (self->dgram_in_.size() >= self->dgram_in_limit_) {
    ++self->dgram_dropped_;
    return 0;
  }
  self->dgram_in_.emplace_back(data, data + len);
  return 0;
}

}  // namespace koru_proxy::hysteria2
