#include "support/anytls_server.hpp"

#include <deque>
#include <functional>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include "support/boring_server.hpp"
#include "tls/boring_stream.hpp"

namespace anytls_test {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kMarker = "sp.v2.udp-over-tcp.arpa";

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A SOCKS-style address at the front of `b` (01 v4, 03 name, 04 v6; or with
// `uot_types` 00 v4, 02 name, 01 v6) and its port: the host text and the
// bytes it took, or 0 while incomplete, or -1 when malformed.
long parse_addr(const std::vector<std::uint8_t>& b, std::size_t at, bool uot_types, std::string& host,
                std::uint16_t& port) {
  if (b.size() < at + 1) return 0;
  const std::uint8_t t = b[at];
  const std::uint8_t v4 = uot_types ? 0x00 : 0x01, name = uot_types ? 0x02 : 0x03, v6 = uot_types ? 0x01 : 0x04;
  std::size_t len;
  if (t == v4) {
    if (b.size() < at + 7) return 0;
    asio::ip::address_v4::bytes_type a;
    std::copy_n(b.data() + at + 1, 4, a.begin());
    host = asio::ip::address_v4(a).to_string();
    len = 5;
  } else if (t == v6) {
    if (b.size() < at + 19) return 0;
    asio::ip::address_v6::bytes_type a;
    std::copy_n(b.data() + at + 1, 16, a.begin());
    host = asio::ip::address_v6(a).to_string();
    len = 17;
  } else if (t == name) {
    if (b.size() < at + 2) return 0;
    const std::size_t n = b[at + 1];
    if (b.size() < at + 2 + n + 2) return 0;
    host.assign(reinterpret_cast<const char*>(b.data() + at + 2), n);
    len = 2 + n;
  } else {
    return -1;
  }
  port = be16(b.data() + at + len);
  return static_cast<long>(len + 2);
}

bool loopback(const asio::ip::address& a) { return a.is_loopback(); }

}  // namespace

std::vector<std::uint8_t> AnyTlsServer::frame(std::uint8_t cmd, std::uint32_t id, std::string_view payload) {
  std::vector<std::uint8_t> out{cmd,
                                static_cast<std::uint8_t>(id >> 24),
                                static_cast<std::uint8_t>(id >> 16),
                                static_cast<std::uint8_t>(id >> 8),
                                static_cast<std::uint8_t>(id),
                                static_cast<std::uint8_t>(payload.size() >> 8),
                                static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct AnyTlsServer::Impl {
  struct Conn;
  struct StreamState {
    std::uint32_t id = 0;
    bool have_addr = false;
    bool uot = false;
    bool uot_request_done = false;
    std::vector<std::uint8_t> pending;
    std::shared_ptr<tcp::socket> target;
    std::shared_ptr<udp::socket> udp_sock;
  };
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(std::unique_ptr<koru_transport::tls::boring_stream::TlsConn> c, asio::any_io_executor ex)
        : s(std::move(c)), wake(ex) {}
    koru_transport::tls::BoringStream s;
    std::deque<std::vector<std::uint8_t>> outq;
    std::size_t outq_bytes = 0;
    asio::steady_timer wake;
    bool dead = false;
    std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;
    std::size_t seen_index = 0;
    // Called from the TLS library with each record the client sent after
    // the handshake: a read may join records, the wire does not.
    std::function<void(std::size_t)> on_record;

    void send(std::vector<std::uint8_t> bytes) {
      if (dead) return;
      outq_bytes += bytes.size();
      outq.push_back(std::move(bytes));
      wake.cancel();
    }
    asio::awaitable<void> writer() {
      auto self = shared_from_this();
      while (!dead) {
        if (outq.empty()) {
          wake.expires_at(asio::steady_timer::time_point::max());
          (void)co_await wake.async_wait(kTuple);
          continue;
        }
        auto bytes = std::move(outq.front());
        outq.pop_front();
        outq_bytes -= bytes.size();
        if (!co_await koru_common::write_all(s, bytes)) dead = true;
      }
    }
    // Waits while much is queued towards the client.
    asio::awaitable<void> room() {
      asio::steady_timer t(wake.get_executor());
      while (!dead && outq_bytes > (8u << 20)) {
        t.expires_after(std::chrono::milliseconds(1));
        (void)co_await t.async_wait(kTuple);
      }
    }
  };

  Impl(AnyTlsServer& o, const koru_transport::testing::TestPki& pki, ServerOptions opt)
      : owner(o), options(std::move(opt)), acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), boring(pki) {
    SHA256(reinterpret_cast<const std::uint8_t*>(options.password.data()), options.password.size(), digest.data());
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto conn = co_await boring.accept_tls(acceptor);
      if (!acceptor.is_open()) co_return;
      if (!conn) continue;
      owner.handshakes_.fetch_add(1);
      SSL* ssl = conn->ssl();
      auto c = std::make_shared<Conn>(std::move(conn), io.get_executor());
      {
        std::lock_guard lock(mu);
        c->seen_index = seen.size();
        seen.emplace_back();
      }
      c->on_record = [this, index = c->seen_index](std::size_t n) {
        std::lock_guard lock(mu);
        auto& s = seen[index];
        if (s.records.size() < 32) s.records.push_back(n);
      };
      SSL_set_msg_callback_arg(ssl, c.get());
      SSL_set_msg_callback(ssl, &Impl::record_header);
      asio::co_spawn(io, c->writer(), asio::detached);
      asio::co_spawn(io, serve(c), asio::detached);
    }
  }

  // A TLS 1.3 record's plaintext is its length less the inner content type
  // byte and the 16-byte tag (the client adds no record padding).
  static void record_header(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void* arg) {
    const auto* h = static_cast<const std::uint8_t*>(buf);
    if (write_p || content_type != SSL3_RT_HEADER || len != SSL3_RT_HEADER_LENGTH || h[0] != SSL3_RT_APPLICATION_DATA)
      return;
    if (!SSL_is_init_finished(ssl) || SSL_version(ssl) != TLS1_3_VERSION) return;
    const std::size_t n = be16(h + 3);
    if (n > 17) static_cast<Conn*>(arg)->on_record(n - 17);
  }

  void record(Conn& c, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mu);
    auto& s = seen[c.seen_index];
    const std::size_t room = 4096 - std::min<std::size_t>(4096, s.prefix.size());
    s.prefix.insert(s.prefix.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(room, data.size())));
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> c) {
    std::vector<std::uint8_t> buf(70000);
    std::vector<std::uint8_t> in;
    std::size_t pos = 0;
    bool authed = false;
    bool deaf = false;
    for (;;) {
      auto n = co_await c->s.read(buf);
      if (!n || *n == 0) break;
      if (owner.silent_.load()) deaf = true;
      if (deaf) continue;
      record(*c, std::span(buf.data(), *n));
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (!authed) {
        if (in.size() < 34) continue;
        if (!std::equal(digest.begin(), digest.end(), in.begin())) {
          if (!options.hold_bad_password) break;  // silent close
          deaf = true;
          continue;
        }
        const std::size_t pad = be16(in.data() + 32);
        if (in.size() < 34 + pad) continue;
        pos = 34 + pad;
        authed = true;
        owner.authenticated_.fetch_add(1);
        std::lock_guard lock(mu);
        seen[c->seen_index].authenticated = true;
      }
      while (in.size() - pos >= 7) {
        const std::uint8_t cmd = in[pos];
        const std::uint32_t id = static_cast<std::uint32_t>(in[pos + 1]) << 24 |
                                 static_cast<std::uint32_t>(in[pos + 2]) << 16 |
                                 static_cast<std::uint32_t>(in[pos + 3]) << 8 | in[pos + 4];
        const std::size_t len = be16(in.data() + pos + 5);
        if (in.size() - pos < 7 + len) break;
        std::vector<std::uint8_t> payload(in.begin() + static_cast<std::ptrdiff_t>(pos + 7),
                                          in.begin() + static_cast<std::ptrdiff_t>(pos + 7 + len));
        pos += 7 + len;
        co_await handle(c, cmd, id, std::move(payload));
        if (c->dead) break;
      }
      if (c->dead) break;
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
    c->dead = true;
    c->wake.cancel();
    for (auto& [id, st] : c->streams) {
      asio::error_code ec;
      if (st->target) st->target->close(ec);
      if (st->udp_sock) st->udp_sock->close(ec);
    }
    c->streams.clear();
  }

  void synack(Conn& c, std::uint32_t id, std::string_view error = {}) {
    if (options.version < 2 || options.no_synack.count(id)) return;
    c.send(AnyTlsServer::frame(7, id, error));
  }

  asio::awaitable<void> handle(std::shared_ptr<Conn> c, std::uint8_t cmd, std::uint32_t id,
                               std::vector<std::uint8_t> payload) {
    switch (cmd) {
      case 4:  // Settings
        if (options.version >= 2) c->send(AnyTlsServer::frame(10, 0, "v=2"));
        if (!options.after_settings.empty()) c->send(options.after_settings);
        break;
      case 1: {  // Syn
        auto st = std::make_shared<StreamState>();
        st->id = id;
        c->streams[id] = st;
        break;
      }
      case 2: {  // Push
        auto it = c->streams.find(id);
        if (it == c->streams.end()) break;
        auto st = it->second;
        st->pending.insert(st->pending.end(), payload.begin(), payload.end());
        co_await stream_data(c, st);
        break;
      }
      case 3: {  // Fin
        auto it = c->streams.find(id);
        if (it == c->streams.end()) break;
        auto st = it->second;
        c->streams.erase(it);
        asio::error_code ec;
        if (st->target) st->target->shutdown(tcp::socket::shutdown_send, ec);
        if (st->udp_sock) st->udp_sock->close(ec);
        if (options.echo) c->send(AnyTlsServer::frame(3, id, {}));
        break;
      }
      case 8:  // HeartRequest
        owner.heart_requests_.fetch_add(1);
        if (options.answer_heartbeats) c->send(AnyTlsServer::frame(9, id, {}));
        break;
      default:
        break;
    }
  }

  asio::awaitable<void> stream_data(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> st) {
    if (!st->have_addr) {
      std::string host;
      std::uint16_t port = 0;
      const long used = parse_addr(st->pending, 0, false, host, port);
      if (used == 0) co_return;
      if (used < 0) {
        c->dead = true;
        co_return;
      }
      st->pending.erase(st->pending.begin(), st->pending.begin() + used);
      st->have_addr = true;
      if (host == kMarker) {
        st->uot = true;
        synack(*c, st->id);
      } else if (options.echo) {
        synack(*c, st->id);
      } else {
        asio::error_code ec;
        // Names are not resolved, but for the one loopback name.
        const auto addr = host == "localhost" ? asio::ip::make_address("127.0.0.1") : asio::ip::make_address(host, ec);
        if (ec || !loopback(addr)) {
          synack(*c, st->id, "only loopback targets");
          co_return;
        }
        auto sock = std::make_shared<tcp::socket>(io);
        auto [cec] = co_await sock->async_connect({addr, port}, kTuple);
        if (cec) {
          synack(*c, st->id, cec.message());
          c->send(AnyTlsServer::frame(3, st->id, {}));
          co_return;
        }
        st->target = sock;
        synack(*c, st->id);
        asio::co_spawn(io, pump(c, st), asio::detached);
      }
    }
    if (st->uot) {
      co_await uot_data(c, st);
      co_return;
    }
    if (st->pending.empty()) co_return;
    auto data = std::move(st->pending);
    st->pending.clear();
    if (options.echo) {
      for (std::size_t off = 0; off < data.size(); off += 16384) {
        const std::size_t k = std::min<std::size_t>(16384, data.size() - off);
        c->send(AnyTlsServer::frame(2, st->id, std::string_view(reinterpret_cast<const char*>(data.data() + off), k)));
      }
      co_return;
    }
    if (st->target) (void)co_await asio::async_write(*st->target, asio::buffer(data), kTuple);
  }

  asio::awaitable<void> uot_data(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> st) {
    auto& b = st->pending;
    std::size_t at = 0;
    if (!st->uot_request_done) {
      if (b.size() < 1) co_return;
      std::string host;
      std::uint16_t port = 0;
      const long used = parse_addr(b, 1, false, host, port);
      if (used == 0) co_return;
      if (used < 0) {
        c->dead = true;
        co_return;
      }
      at = 1 + static_cast<std::size_t>(used);
      st->uot_request_done = true;
      if (!options.echo) {
        st->udp_sock = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        asio::co_spawn(io, udp_pump(c, st), asio::detached);
      }
    }
    for (;;) {
      std::string host;
      std::uint16_t port = 0;
      const long used = parse_addr(b, at, true, host, port);
      if (used < 0) {
        c->dead = true;
        break;
      }
      if (used == 0 || b.size() < at + used + 2) break;
      const std::size_t n = be16(b.data() + at + used);
      if (b.size() < at + used + 2 + n) break;
      const std::size_t whole = static_cast<std::size_t>(used) + 2 + n;
      if (options.echo) {
        c->send(AnyTlsServer::frame(2, st->id, std::string_view(reinterpret_cast<const char*>(b.data() + at), whole)));
      } else if (st->udp_sock) {
        asio::error_code ec;
        const auto addr = asio::ip::make_address(host, ec);
        if (!ec && loopback(addr))
          st->udp_sock->send_to(asio::buffer(b.data() + at + used + 2, n), udp::endpoint(addr, port), 0, ec);
      }
      at += whole;
    }
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }

  asio::awaitable<void> udp_pump(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> st) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await st->udp_sock->async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec || c->dead) co_return;
      std::string f;
      const auto a = from.address();
      if (a.is_v4()) {
        f.push_back('\0');
        const auto bytes = a.to_v4().to_bytes();
        f.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      } else {
        f.push_back('\1');
        const auto bytes = a.to_v6().to_bytes();
        f.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
      f.push_back(static_cast<char>(from.port() >> 8));
      f.push_back(static_cast<char>(from.port()));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n));
      f.append(reinterpret_cast<const char*>(buf.data()), n);
      c->send(AnyTlsServer::frame(2, st->id, f));
    }
  }

  asio::awaitable<void> pump(std::shared_ptr<Conn> c, std::shared_ptr<StreamState> st) {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await st->target->async_read_some(asio::buffer(buf), kTuple);
      if (ec || n == 0 || c->dead) break;
      c->send(AnyTlsServer::frame(2, st->id, std::string_view(buf.data(), n)));
      co_await c->room();
    }
    if (!c->dead && c->streams.count(st->id)) c->send(AnyTlsServer::frame(3, st->id, {}));
  }

  AnyTlsServer& owner;
  ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  koru_transport::testing::BoringServer boring;
  std::array<std::uint8_t, 32> digest{};
  mutable std::mutex mu;
  std::vector<ConnectionSeen> seen;
  std::thread thread;
};

AnyTlsServer::AnyTlsServer(const koru_transport::testing::TestPki& pki, ServerOptions options)
    : impl_(std::make_unique<Impl>(*this, pki, std::move(options))) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

AnyTlsServer::~AnyTlsServer() {
  asio::post(impl_->io, [this] {
    asio::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<ConnectionSeen> AnyTlsServer::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace anytls_test
