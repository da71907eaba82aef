#include "koru_proxy/snell/adapter.hpp"

#include <fmt/format.h>

#include <atomic>

#include <asio/this_coro.hpp>

#include <koru_common/log.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_transport/simple_obfs.hpp>

#include "async_lock.hpp"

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

class SnellTunnel final : public koru_common::ProxyStream {
 public:
  explicit SnellTunnel(std::unique_ptr<snell::SnellStream> stream) : stream_(std::move(stream)) {}

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (done_ || buf.empty()) co_return std::size_t{0};
    if (!reply_consumed_) {
      std::array<std::uint8_t, 1> reply{};
      auto n = co_await stream_->read(reply);
      if (!n) co_return fail(end_or(std::move(n.error())));
      if (*n == 0) co_return fail(IoError(IoErrorKind::UnexpectedEof, "snell: EOF before reply byte"));
      if (reply[0] == 0x02) {
        co_return fail(IoError(IoErrorKind::Other, "snell: server returned error response (use read_reply for details)"));
      }
      if (reply[0] > 0x02) {
        co_return fail(IoError(IoErrorKind::InvalidData, fmt::format("snell: unknown response code 0x{:x}", reply[0])));
      }
      reply_consumed_ = true;
    }
    auto n = co_await stream_->read(buf);
    if (!n && snell::is_zero_chunk(n.error())) {
      done_ = true;
      co_return std::size_t{0};
    }
    co_return n;
  }

  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    if (data.empty()) co_return std::size_t{0};
    co_return co_await stream_->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { return stream_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override {
    if (!ended_) {
      ended_ = true;
      auto w = co_await stream_->write({});
      if (!w) co_return fail(std::move(w.error()));
    }
    co_return co_await stream_->flush();
  }

 private:
  // A zero chunk before the reply byte reads as a missing reply.
  static IoError end_or(IoError e) {
    if (snell::is_zero_chunk(e)) return IoError(IoErrorKind::UnexpectedEof, "snell: EOF before reply byte");
    return e;
  }

  std::unique_ptr<snell::SnellStream> stream_;
  bool reply_consumed_ = false;
  bool done_ = false;
  bool ended_ = false;
};

constexpr std::string_view kDesynced = "udp-over-tcp: connection desynced by an earlier incomplete frame";

class SnellPacketConn final : public koru_common::PacketConn {
 public:
  SnellPacketConn(std::unique_ptr<snell::SnellStream> stream,
                  std::optional<std::pair<std::string, std::uint16_t>> fixed, asio::any_io_executor executor,
                  bool reply_pending)
      : stream_(std::move(stream)),
        fixed_(std::move(fixed)),
        send_lock_(executor),
        recv_lock_(executor),
        reply_pending_(reply_pending) {}

  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data,
                                                           koru_common::SocketAddr target) override {
    if (!co_await send_lock_.lock()) co_return fail(ProxyError::io(IoError::from_kind(IoErrorKind::Interrupted)));
    AsyncLockGuard guard(send_lock_);
    if (desynced_.load()) co_return fail(ProxyError::proxy(std::string(kDesynced)));
    const auto frame = fixed_ ? snell::encode_domain_frame(fixed_->first, fixed_->second, data)
                              : snell::encode_ip_frame(target, data);
    if (frame.size() > 16383) {
      co_return fail(ProxyError::io(IoError(IoErrorKind::InvalidInput, "snell: packet frame too large")));
    }
    desynced_.store(true);
    auto w = co_await stream_->write_record(frame);
    if (!w) co_return fail(ProxyError::io(std::move(w.error())));
    desynced_.store(false);
    co_return data.size();
  }

  asio::awaitable<Result<koru_common::Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    if (!co_await recv_lock_.lock()) co_return fail(ProxyError::io(IoError::from_kind(IoErrorKind::Interrupted)));
    AsyncLockGuard guard(recv_lock_);
    if (desynced_.load()) co_return fail(ProxyError::proxy(std::string(kDesynced)));
    std::vector<std::uint8_t> record;
    for (;;) {
      auto r = co_await stream_->read_record();
      if (!r) {
        if (snell::is_zero_chunk(r.error())) break;
        co_return fail(ProxyError::io(std::move(r.error())));
      }
      record = std::move(*r);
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
      break;
    }
    auto got = snell::decode_response(record, buf);
    if (!got) co_return fail(ProxyError::io(std::move(got.error())));
    co_return *got;
  }

  koru_common::IoResult<koru_common::SocketAddr> local_addr() const override {
    return koru_common::SocketAddr{asio::ip::address_v4::any(), 0};
  }

 private:
  std::unique_ptr<snell::SnellStream> stream_;
  std::optional<std::pair<std::string, std::uint16_t>> fixed_;
  AsyncLock send_lock_;
  AsyncLock recv_lock_;
  std::atomic<bool> desynced_{false};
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
  std::vector<std::uint8_t> out{0x01, static_cast<std::uint8_t>(host.size())};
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
  return std::make_unique<SnellTunnel>(std::move(stream));
}

}  // namespace snell

SnellAdapter::SnellAdapter(std::string name, SnellOptions options, koru_common::TcpDialerPtr dialer)
    : name_(std::move(name)),
      address_(fmt::format("{}:{}", options.server, options.port)),
      options_(std::move(options)),
      dialer_(dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer()),
      health_(std::make_shared<koru_common::AdapterHealth>(10)) {}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> SnellAdapter::open(ProxyStreamPtr transport,
                                                                       const Metadata& metadata) const {
  auto target = snell::target_of(metadata);
  if (!target) co_return fail(std::move(target.error()));
  auto header = snell::request_header(target->first, target->second, false);
  if (!header) co_return fail(ProxyError::io(std::move(header.error())));
  auto stream = co_await session(std::move(transport));
  if (!stream) co_return fail(std::move(stream.error()));
  auto w = co_await koru_common::write_all(**stream, *header);
  if (!w) co_return fail(ProxyError::io(std::move(w.error())));
  co_return snell::make_tunnel(std::move(*stream));
}

asio::awaitable<Result<std::unique_ptr<snell::SnellStream>, ProxyError>> SnellAdapter::session(
    ProxyStreamPtr transport) const {
  namespace obfs = koru_transport::simple_obfs;
  if (options_.obfs.mode == SnellObfsMode::Http) {
    auto http = obfs::validate_host(std::move(transport), options_.obfs.host, options_.port);
    if (!http) co_return fail(ProxyError::config("snell obfs: " + http.error().message()));
    transport = std::move(*http);
  } else if (options_.obfs.mode == SnellObfsMode::Tls) {
    auto tls = obfs::TlsObfsStream::create(std::move(transport), options_.obfs.host);
    if (!tls) co_return fail(ProxyError::config("snell obfs: " + tls.error().message()));
    transport = std::move(*tls);
  }
  const auto framing = options_.version == SnellVersion::V3 ? snell::Framing::V3 : snell::Framing::V4;
  co_return std::make_unique<snell::SnellStream>(std::move(transport), options_.psk, framing);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> SnellAdapter::dial_tcp(const Metadata& metadata) {
  auto target = snell::target_of(metadata);
  if (!target) co_return fail(std::move(target.error()));
  koru_common::log::debug(kTarget, fmt::format("snell connecting to {}:{} via {}", target->first, target->second,
                                               address_));
  auto opened = co_await dialer_->connect_host(options_.server, options_.port, false);
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  co_return co_await open(std::move(*opened), metadata);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> SnellAdapter::connect_over(ProxyStreamPtr stream,
                                                                               const Metadata& metadata) {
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
  if (auto w = co_await koru_common::write_all(**stream, request); !w) co_return fail(ProxyError::io(std::move(w.error())));
  if (auto f = co_await (*stream)->flush(); !f) co_return fail(ProxyError::io(std::move(f.error())));
  const bool v3 = options_.version == SnellVersion::V3;
  if (!v3) {
    if (auto r = co_await snell::read_reply(**stream); !r) co_return fail(ProxyError::io(std::move(r.error())));
  }
  auto executor = co_await asio::this_coro::executor;
  co_return PacketConnPtr(std::make_shared<SnellPacketConn>(std::move(*stream), std::move(fixed), executor, v3));
}

}  // namespace koru_proxy
