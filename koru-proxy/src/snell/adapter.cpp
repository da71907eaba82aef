#include "koru_proxy/snell/adapter.hpp"

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_transport/simple_obfs.hpp>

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

}  // namespace

namespace snell {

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
  auto stream = std::make_unique<snell::SnellStream>(std::move(transport), options_.psk, framing);
  auto w = co_await koru_common::write_all(*stream, *header);
  if (!w) co_return fail(ProxyError::io(std::move(w.error())));
  co_return snell::make_tunnel(std::move(stream));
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

asio::awaitable<Result<PacketConnPtr, ProxyError>> SnellAdapter::dial_udp(const Metadata&) {
  co_return fail(ProxyError::not_supported("snell udp: UDP through Snell is not available in this build yet"));
}

}  // namespace koru_proxy
