#include "snell/adapter.hpp"

#include <fmt/format.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/log.hpp>
#include <koru_common/sync/idle_pool.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_transport/simple_obfs.hpp>

#include <koru_common/sync/lock.hpp>
#include "desync_guard.hpp"

namespace koru_proxy {

using koru_common::fail;
using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::snell::adapter";

}  // namespace

namespace snell {

// The idle connections of one adapter: a stack, newest on top.
class SnellPool {
 public:
  SnellPool(std::chrono::seconds idle_time, Clock clock) : idle_(kMaxIdle, idle_time, std::move(clock)) {}

  std::uint64_t generation() const noexcept { return generation_.load(); }

  void put(std::unique_ptr<SnellStream> stream, std::uint64_t generation) {
    // A refused connection closes here, after the pool's lock.
    (void)idle_.put(std::move(stream), generation, generation_.load());
  }

  std::unique_ptr<SnellStream> take() {
    std::vector<std::unique_ptr<SnellStream>> expired;
    auto idle = idle_.take(generation_.load(), expired);
    return idle ? std::move(idle->item) : nullptr;
  }

  std::size_t clear() {
    generation_.fetch_add(1);
    return idle_.clear().size();
  }

  std::size_t size() const { return idle_.size(); }

 private:
  static constexpr std::size_t kMaxIdle = 10;
  koru_common::sync::IdlePool<std::unique_ptr<SnellStream>> idle_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace snell

namespace {

// An idle connection the server has closed, or that holds bytes nobody asked
// for, is of no further use. Seen without waiting: a peek at the TCP socket.
bool closed_while_idle(snell::SnellStream& stream) {
  if (stream.holds_unread()) return true;
  auto* tcp = dynamic_cast<koru_common::TcpProxyStream*>(stream.transport_tcp());
  if (!tcp) return false;
  std::uint8_t byte = 0;
  const auto n = ::recv(tcp->socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return true;
}

asio::awaitable<void> finish_and_pool(std::unique_ptr<snell::SnellStream> stream,
                                      std::shared_ptr<snell::SnellPool> pool, std::uint64_t generation,
                                      int state) {
  if (state < 2) {
    auto w = co_await stream->write({});
    if (!w) co_return;
  }
  if (auto f = co_await stream->flush(); !f) co_return;
  pool->put(std::move(stream), generation);
}

// The stream a dial hands out: the reply check on the first read, the end of
// the response at the server's zero chunk, the client's zero chunk on
// shutdown; on drop a cleanly finished connection goes back to its pool.
class PooledConn final : public koru_common::ProxyStream {
 public:
  PooledConn(std::unique_ptr<snell::SnellStream> stream, std::shared_ptr<snell::SnellPool> pool,
             asio::any_io_executor executor)
      : stream_(std::move(stream)),
        pool_(std::move(pool)),
        generation_(pool_ ? pool_->generation() : 0),
        executor_(std::move(executor)) {}

  ~PooledConn() override {
    if (!stream_ || !pool_ || poisoned_ || !response_done_ || state_ == 4) return;
    if (state_ == 3) {
      pool_->put(std::move(stream_), generation_);
      return;
    }
    if (!executor_) return;
    asio::co_spawn(executor_, finish_and_pool(std::move(stream_), std::move(pool_), generation_, state_),
                   asio::detached);
  }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (response_done_ || buf.empty()) co_return std::size_t{0};
    if (!reply_consumed_) {
      std::array<std::uint8_t, 1> reply{};
      auto n = co_await stream_->read(reply);
      if (!n) co_return poison(end_or(std::move(n.error())));
      if (*n == 0) co_return poison(IoError(IoErrorKind::UnexpectedEof, "snell: EOF before reply byte"));
      if (reply[0] == 0x02) {
        co_return poison(IoError(IoErrorKind::Other, "snell: server returned error response (use read_reply for details)"));
      }
      if (reply[0] > 0x02) {
        co_return poison(IoError(IoErrorKind::InvalidData, fmt::format("snell: unknown response code 0x{:x}", reply[0])));
      }
      reply_consumed_ = true;
    }
    auto n = co_await stream_->read(buf);
    if (!n && snell::is_zero_chunk(n.error())) {
      response_done_ = true;
      co_return std::size_t{0};
    }
    if (!n) co_return poison(std::move(n.error()));
    if (*n == 0) poisoned_ = true;  // the transport ended without a zero chunk
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    auto w = co_await stream_->write(data);
    if (!w) co_return poison(std::move(w.error()));
    co_return w;
  }
  asio::awaitable<IoResult<void>> flush() override {
    auto f = co_await stream_->flush();
    if (!f) poisoned_ = true;
    co_return f;
  }
  // Ends the request's data with a zero chunk; the transport stays open.
  asio::awaitable<IoResult<void>> shutdown() override {
    if (state_ == 3) co_return IoResult<void>{};
    if (state_ == 4) co_return fail(IoError(IoErrorKind::BrokenPipe, "snell: previous shutdown attempt failed"));
    if (state_ < 2) {
      state_ = 1;
      auto w = co_await stream_->write({});
      if (!w) {
        state_ = 4;
        co_return poison(std::move(w.error()));
      }
      state_ = 2;
    }
    auto f = co_await stream_->flush();
    if (!f) {
      state_ = 4;
      co_return poison(std::move(f.error()));
    }
    state_ = 3;
    co_return IoResult<void>{};
  }

 private:
  // A zero chunk before the reply byte reads as a missing reply.
  static IoError end_or(IoError e) {
    if (snell::is_zero_chunk(e)) return IoError(IoErrorKind::UnexpectedEof, "snell: EOF before reply byte");
    return e;
  }
  std::unexpected<IoError> poison(IoError e) {
    poisoned_ = true;
    return fail(std::move(e));
  }

  std::unique_ptr<snell::SnellStream> stream_;
  bool reply_consumed_ = false;
  bool response_done_ = false;
  std::shared_ptr<snell::SnellPool> pool_;
  std::uint64_t generation_;
  bool poisoned_ = false;
  int state_ = 0;
  asio::any_io_executor executor_;
};

constexpr std::string_view kSpoiledWrite = "snell: packet conn desynced by an earlier incomplete frame write";

class SnellPacketConn final : public koru_common::PacketConn {
 public:
  SnellPacketConn(std::unique_ptr<snell::SnellStream> stream,
                  std::optional<std::pair<std::string, std::uint16_t>> fixed, bool reply_pending)
      : stream_(std::move(stream)), fixed_(std::move(fixed)), reply_pending_(reply_pending) {}

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           koru_common::SocketAddr target) override {
    if (auto ok = desync_.check(); !ok) co_return fail(std::move(ok.error()));
    const auto frame = fixed_ ? snell::encode_domain_frame(fixed_->first, fixed_->second, data)
                              : snell::encode_ip_frame(target, data);
    if (frame.size() > (stream_->framing() == snell::Framing::V6 ? 65535u : 16383u)) {
      co_return fail(ProxyError::io(IoError(IoErrorKind::InvalidInput, "snell: packet frame too large")));
    }
    // A send abandoned with its record partly written leaves the stream's
    // mark; the next send finds it and desyncs the connection.
    auto turn = co_await desync_.take(send_lock_, unfinished_write_);
    if (!turn) co_return fail(std::move(turn.error()));
    if (unfinished_write_.load()) {
      desync_.set();
      co_return fail(ProxyError::io(IoError(IoErrorKind::BrokenPipe, std::string(kSpoiledWrite))));
    }
    auto w = co_await stream_->write_record(frame);
    if (!w) {
      desync_.set();
      co_return fail(ProxyError::io(std::move(w.error())));
    }
    turn->complete();
    co_return data.size();
  }

  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    auto turn = co_await desync_.take(recv_lock_);
    if (!turn) co_return fail(std::move(turn.error()));
    auto record = co_await read_datagram();
    // Whole records or a failure the stream reports itself: nothing is left
    // half read unless the receive was abandoned.
    turn->complete();
    if (!record) co_return fail(std::move(record.error()));
    auto got = snell::decode_response(*record, buf);
    if (!got) co_return fail(ProxyError::io(std::move(got.error())));
    co_return *got;
  }

  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    return koru_common::SocketAddr{asio::ip::address_v4::any(), 0};
  }

 private:
  // The plaintext of the next datagram's record; empty at the end of the
  // stream or the server's zero chunk.
  asio::awaitable<Result<std::vector<std::uint8_t>, ProxyError>> read_datagram() {
    for (;;) {
      auto r = co_await stream_->read_record();
      if (!r) {
        if (snell::is_zero_chunk(r.error())) co_return std::vector<std::uint8_t>{};
        co_return fail(ProxyError::io(std::move(r.error())));
      }
      std::vector<std::uint8_t> record = std::move(*r);
      if (reply_pending_ && !record.empty()) {
        // v3 answers the request with its reply byte in front of the frames.
        const std::uint8_t reply = record[0];
        if (reply == 0x02) {
          co_return fail(ProxyError::io(
              IoError(IoErrorKind::Other, "snell: server returned error response (use read_reply for details)")));
        }
        if (reply > 0x02) {
          co_return fail(ProxyError::io(
              IoError(IoErrorKind::InvalidData, fmt::format("snell: unknown response code 0x{:x}", reply))));
        }
        reply_pending_ = false;
        record.erase(record.begin());
        if (record.empty()) continue;
      }
      co_return record;
    }
  }

  std::unique_ptr<snell::SnellStream> stream_;
  std::optional<std::pair<std::string, std::uint16_t>> fixed_;
  koru_common::sync::AsyncLock send_lock_;
  koru_common::sync::AsyncLock recv_lock_;
  DesyncState desync_;
  std::atomic<bool> unfinished_write_{false};
  bool reply_pending_;
};

}  // namespace

namespace snell {

asio::awaitable<IoResult<void>> read_reply(SnellStream& stream) {
  auto exact = [&](std::span<std::uint8_t> buf) -> asio::awaitable<IoResult<void>> {
    auto r = co_await koru_common::read_exact(stream, buf);
    if (!r && r.error().kind() == IoErrorKind::UnexpectedEof)
      co_return fail(IoError(IoErrorKind::UnexpectedEof, "snell: unexpected EOF reading reply"));
    co_return r;
  };
  std::array<std::uint8_t, 2> head{};
  if (auto r = co_await exact(std::span(head).first(1)); !r) co_return r;
  if (head[0] == 0x00 || head[0] == 0x01) co_return IoResult<void>{};
  if (head[0] != 0x02) {
    co_return fail(IoError(IoErrorKind::InvalidData, fmt::format("snell: unknown response code 0x{:x}", head[0])));
  }
  if (auto r = co_await exact(head); !r) co_return r;
  std::vector<std::uint8_t> message(head[1]);
  if (auto r = co_await exact(message); !r) co_return r;
  co_return fail(IoError(IoErrorKind::Other, fmt::format("snell server error code={} msg={}", unsigned{head[0]},
                                                         koru_common::unicode_text::utf8_lossy(message))));
}

std::vector<std::uint8_t> encode_ip_frame(const koru_common::SocketAddr& target, std::span<const std::uint8_t> payload) {
  const auto ip = koru_common::socket_protect::to_canonical_socket_addr(target).ip;
  std::vector<std::uint8_t> out{0x01, 0x00};
  if (ip.is_v4()) {
    out.push_back(0x04);
    const auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(0x06);
    const auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<std::uint8_t>(target.port >> 8));
  out.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> encode_domain_frame(std::string_view host, std::uint16_t port,
                                              std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + host.size() + 2 + payload.size());
  out.push_back(0x01);
  out.push_back(static_cast<std::uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

IoResult<koru_common::Received> decode_response(std::span<const std::uint8_t> f, std::span<std::uint8_t> buf) {
  if (f.empty()) return fail(IoError(IoErrorKind::UnexpectedEof, "snell udp: empty response frame"));
  koru_common::SocketAddr source;
  std::size_t at = 0;
  if (f[0] == 0x04) {
    if (f.size() < 7) return fail(IoError(IoErrorKind::UnexpectedEof, "snell udp: short IPv4 response frame"));
    asio::ip::address_v4::bytes_type b;
    std::copy_n(f.begin() + 1, 4, b.begin());
    source = {asio::ip::address_v4(b), static_cast<std::uint16_t>((f[5] << 8) | f[6])};
    at = 7;
  } else if (f[0] == 0x06) {
    if (f.size() < 19) return fail(IoError(IoErrorKind::UnexpectedEof, "snell udp: short IPv6 response frame"));
    asio::ip::address_v6::bytes_type b;
    std::copy_n(f.begin() + 1, 16, b.begin());
    source = koru_common::socket_protect::to_canonical_socket_addr(
        koru_common::SocketAddr{asio::ip::address_v6(b), static_cast<std::uint16_t>((f[17] << 8) | f[18])});
    at = 19;
  } else {
    return fail(IoError(IoErrorKind::InvalidData, fmt::format("snell udp: unknown address family 0x{:x}", f[0])));
  }
  const std::size_t n = std::min(buf.size(), f.size() - at);
  std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
  return koru_common::Received{n, source};
}

Result<std::pair<std::string, std::uint16_t>, ProxyError> target_of(const Metadata& metadata) {
  if (!metadata.host.view().empty()) return std::make_pair(metadata.host.str(), metadata.destination_port);
  if (metadata.destination_ip) return std::make_pair(metadata.destination_ip->to_string(), metadata.destination_port);
  return fail(ProxyError::proxy("snell: metadata has neither host nor dst_ip"));
}

IoResult<std::vector<std::uint8_t>> request_header(std::string_view host, std::uint16_t port, bool reusable) {
  if (host.size() > 255) return fail(IoError(IoErrorKind::InvalidInput, "snell: host name too long"));
  std::vector<std::uint8_t> out{0x01, static_cast<std::uint8_t>(reusable ? 0x05 : 0x01), 0x00,
                                static_cast<std::uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

ProxyStreamPtr make_tunnel(std::unique_ptr<SnellStream> stream) {
  return std::make_unique<PooledConn>(std::move(stream), nullptr, asio::any_io_executor());
}

PacketConnPtr make_packet_conn(std::unique_ptr<SnellStream> stream,
                               std::optional<std::pair<std::string, std::uint16_t>> fixed_target,
                               bool reply_pending) {
  return std::make_shared<SnellPacketConn>(std::move(stream), std::move(fixed_target), reply_pending);
}

}  // namespace snell

SnellAdapter::SnellAdapter(std::string name, SnellOptions options, koru_common::TcpDialerPtr dialer,
                           snell::Clock clock)
    : name_(std::move(name)),
      address_(fmt::format("{}:{}", options.server, options.port)),
      options_(std::move(options)),
      dialer_(dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer()),
      health_(std::make_shared<koru_common::AdapterHealth>(10)) {
  const bool reuse = options_.reuse && options_.version != SnellVersion::V3;
  koru_common::log::debug(kTarget, fmt::format("snell '{}' configured: version={} reuse={} udp={} obfs={}", name_,
                                               to_string(options_.version), reuse, options_.udp,
                                               to_string(options_.obfs.mode)));
  if (options_.version == SnellVersion::V6) {
    if (!options_.v6_mode) options_.v6_mode = SnellV6Mode::Default;
    profile_ = snell::v6_shape::derive_profile(*options_.v6_mode, options_.psk);
    koru_common::log::debug(kTarget, fmt::format("snell '{}' v6 mode={}", name_, to_string(*options_.v6_mode)));
  }
  if (reuse) {
    pool_ = std::make_shared<snell::SnellPool>(
        std::chrono::seconds(options_.version == SnellVersion::V6 ? 60 : 15), std::move(clock));
  }
}

void SnellAdapter::reset() {
  if (pool_) pool_->clear();
}

std::size_t SnellAdapter::idle_count() const { return pool_ ? pool_->size() : 0; }

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> SnellAdapter::open(ProxyStreamPtr transport,
                                                                       const Metadata& metadata) const {
  auto target = snell::target_of(metadata);
  if (!target) co_return fail(std::move(target.error()));
  const bool v6 = options_.version == SnellVersion::V6;
  auto header = snell::request_header(target->first, target->second, v6);
  if (!header) co_return fail(ProxyError::io(std::move(header.error())));
  auto stream = co_await session(std::move(transport));
  if (!stream) co_return fail(std::move(stream.error()));
  if (v6) {
    if (auto d = (*stream)->defer_request(std::move(*header)); !d) co_return fail(ProxyError::io(std::move(d.error())));
  } else {
    auto w = co_await koru_common::write_all(**stream, *header);
    if (!w) co_return fail(ProxyError::io(std::move(w.error())));
  }
  co_return snell::make_tunnel(std::move(*stream));
}

asio::awaitable<Result<std::unique_ptr<snell::SnellStream>, ProxyError>> SnellAdapter::session(
    ProxyStreamPtr transport) const {
  namespace obfs = koru_transport::simple_obfs;
  koru_common::ProxyStream* tcp = transport->raw_tcp();
  if (options_.obfs.mode == SnellObfsMode::Http) {
    auto http = obfs::validate_host(std::move(transport), options_.obfs.host, options_.port);
    if (!http) co_return fail(ProxyError::config("snell obfs: " + http.error().message()));
    transport = std::move(*http);
  } else if (options_.obfs.mode == SnellObfsMode::Tls) {
    auto tls = obfs::TlsObfsStream::create(std::move(transport), options_.obfs.host);
    if (!tls) co_return fail(ProxyError::config("snell obfs: " + tls.error().message()));
    transport = std::move(*tls);
  }
  std::unique_ptr<snell::SnellStream> stream;
  if (options_.version == SnellVersion::V6) {
    stream = std::make_unique<snell::SnellStream>(std::move(transport), options_.psk,
                                                  options_.v6_mode.value_or(SnellV6Mode::Default), profile_);
  } else {
    const auto framing = options_.version == SnellVersion::V3 ? snell::Framing::V3 : snell::Framing::V4;
    stream = std::make_unique<snell::SnellStream>(std::move(transport), options_.psk, framing);
  }
  stream->set_transport_tcp(tcp);
  co_return stream;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> SnellAdapter::dial_tcp(const Metadata& metadata) {
  auto target = snell::target_of(metadata);
  if (!target) co_return fail(std::move(target.error()));
  koru_common::log::debug(kTarget, fmt::format("snell connecting to {}:{} via {} (reuse={})", target->first,
                                               target->second, address_, pool_ != nullptr));
  const bool v6 = options_.version == SnellVersion::V6;
  auto header = snell::request_header(target->first, target->second, pool_ != nullptr || v6);
  if (!header) co_return fail(ProxyError::io(std::move(header.error())));
  auto executor = co_await asio::this_coro::executor;
  if (pool_) {
    while (auto idle = pool_->take()) {
      if (closed_while_idle(*idle)) {
        koru_common::log::debug(kTarget, v6 ? "snell v6: dropping pooled conn closed while idle"
                                            : "snell: dropping pooled conn closed while idle");
        continue;
      }
      if (v6) {
        if (auto d = idle->defer_request(*header); !d) co_return fail(ProxyError::io(std::move(d.error())));
        co_return ProxyStreamPtr(std::make_unique<PooledConn>(std::move(idle), pool_, executor));
      }
      auto w = co_await koru_common::write_all(*idle, *header);
      if (!w) {
        koru_common::log::debug(kTarget, "snell pool conn write failed: " + w.error().message());
        continue;
      }
      co_return ProxyStreamPtr(std::make_unique<PooledConn>(std::move(idle), pool_, executor));
    }
  }
  auto opened = co_await dialer_->connect_host(options_.server, options_.port, false);
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  auto stream = co_await session(std::move(*opened));
  if (!stream) co_return fail(std::move(stream.error()));
  if (v6) {
    if (auto d = (*stream)->defer_request(std::move(*header)); !d) co_return fail(ProxyError::io(std::move(d.error())));
  } else if (auto w = co_await koru_common::write_all(**stream, *header); !w) {
    co_return fail(ProxyError::io(std::move(w.error())));
  }
  co_return ProxyStreamPtr(std::make_unique<PooledConn>(std::move(*stream), pool_, executor));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> SnellAdapter::connect_over(ProxyStreamPtr stream,
                                                                               const Metadata& metadata) {
  auto target = snell::target_of(metadata);
  if (!target) co_return fail(std::move(target.error()));
  koru_common::log::debug(kTarget, fmt::format("snell connecting to {}:{} via {} over existing stream",
                                               target->first, target->second, address_));
  co_return co_await open(std::move(stream), metadata);
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> SnellAdapter::dial_udp(const Metadata& metadata) {
  if (!options_.udp) {
    co_return fail(ProxyError::not_supported("snell UDP is disabled for this proxy (set `udp: true`)"));
  }
  std::optional<std::pair<std::string, std::uint16_t>> fixed;
  const std::string_view host = metadata.host.view();
  if (metadata.network == koru_common::NetworkType::Udp && !metadata.destination_ip && !host.empty()) {
    if (host.size() > 255) co_return fail(ProxyError::not_supported("snell: domain UDP target exceeds the length prefix"));
    fixed.emplace(std::string(host), metadata.destination_port);
  }
  auto opened = co_await dialer_->connect_host(options_.server, options_.port, false);
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  auto stream = co_await session(std::move(*opened));
  if (!stream) co_return fail(std::move(stream.error()));
  const std::array<std::uint8_t, 3> request{0x01, 0x06, 0x00};
  if (options_.version == SnellVersion::V6) {
    if (auto d = (*stream)->defer_request({request.begin(), request.end()}); !d) {
      co_return fail(ProxyError::io(std::move(d.error())));
    }
  } else if (auto w = co_await koru_common::write_all(**stream, request); !w) {
    co_return fail(ProxyError::io(std::move(w.error())));
  }
  if (auto f = co_await (*stream)->flush(); !f) co_return fail(ProxyError::io(std::move(f.error())));
  const bool v3 = options_.version == SnellVersion::V3;
  if (!v3) {
    if (auto r = co_await snell::read_reply(**stream); !r) co_return fail(ProxyError::io(std::move(r.error())));
  }
  co_return snell::make_packet_conn(std::move(*stream), std::move(fixed), v3);
}

}  // namespace koru_proxy
