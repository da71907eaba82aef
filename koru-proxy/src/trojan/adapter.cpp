#include "trojan/adapter.hpp"

#include <array>

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include <koru_common/log.hpp>

#include "socks_addr.hpp"

namespace koru_proxy {

using koru_common::fail;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;
using koru_common::SocketAddr;

namespace {

constexpr std::string_view kTarget = "koru_proxy::trojan";

bool dial_lookup_exempt(const Metadata& m) {
  return m.skip_process_lookup || m.inbound_type == koru_common::InboundType::Tunnel;
}

}  // namespace

namespace trojan {

std::string password_hash(std::string_view password) {
  std::array<std::uint8_t, SHA224_DIGEST_LENGTH> digest{};
  SHA224(reinterpret_cast<const std::uint8_t*>(password.data()), password.size(), digest.data());
  std::string out;
  out.reserve(56);
  for (std::uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}

Result<std::vector<std::uint8_t>, ProxyError> write_request_header(std::string_view hash, std::uint8_t command,
                                                                   const Metadata& metadata) {
  std::vector<std::uint8_t> out;
  out.reserve(320);
  out.insert(out.end(), hash.begin(), hash.end());
  out.push_back(0x0D);
  out.push_back(0x0A);
  out.push_back(command);
  const std::string_view host = metadata.host.view();
  if (!host.empty()) {
    if (host.size() > 255) {
      return fail(ProxyError::proxy(fmt::format("trojan: domain name too long ({} > {})", host.size(), 255)));
    }
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    socks_addr::append_port(out, metadata.destination_port);
  } else {
    const auto ip = metadata.destination_ip.value_or(koru_common::IpAddr(asio::ip::address_v4::any()));
    socks_addr::append(out, SocketAddr{ip, metadata.destination_port});
  }
  out.push_back(0x0D);
  out.push_back(0x0A);
  return out;
}

}  // namespace trojan

Result<std::shared_ptr<TrojanAdapter>, std::string> TrojanAdapter::create(
    std::string name, std::string server, std::uint16_t port, std::string_view password, std::string sni,
    bool skip_cert_verify, bool udp, koru_common::TcpDialerPtr dialer,
    std::vector<std::vector<std::uint8_t>> extra_roots) {
  koru_transport::tls::TlsOptions options;
  options.sni = sni.empty() ? server : sni;
  options.skip_cert_verify = skip_cert_verify;
  options.additional_roots = std::move(extra_roots);
  auto layer = koru_transport::tls::TlsLayer::create(options);
  if (!layer) return fail(std::string("TrojanAdapter: failed to build TlsLayer — check SNI/cert config"));
  std::shared_ptr<TrojanAdapter> adapter(new TrojanAdapter());
  adapter->name_ = std::move(name);
  adapter->address_ = fmt::format("{}:{}", server, port);
  adapter->server_ = std::move(server);
  adapter->hash_ = trojan::password_hash(password);
  adapter->tls_ = std::move(*layer);
  adapter->dialer_ = dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer();
  adapter->health_ = std::make_shared<koru_common::AdapterHealth>(10);
  adapter->port_ = port;
  adapter->udp_ = udp;
  return adapter;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> TrojanAdapter::handshake(ProxyStreamPtr stream,
                                                                             const Metadata& metadata,
                                                                             std::uint8_t command) const {
  auto header = trojan::write_request_header(hash_, command, metadata);
  if (!header) co_return fail(std::move(header.error()));
  auto tls = co_await tls_->connect(std::move(stream));
  if (!tls) co_return fail(tls.error().into_proxy_error());
  auto w = co_await koru_common::write_all(**tls, *header);
  if (!w) co_return fail(ProxyError::io(std::move(w.error())));
  co_return std::move(*tls);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> TrojanAdapter::connect(const Metadata& metadata,
                                                                           std::uint8_t command) const {
  auto opened = co_await dialer_->connect_host(server_, port_, dial_lookup_exempt(metadata));
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  co_return co_await handshake(std::move(*opened), metadata, command);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> TrojanAdapter::dial_tcp(const Metadata& metadata) {
  koru_common::log::debug(kTarget, fmt::format("Trojan connecting to {} via {}",
                                               koru_common::Destination::of(metadata).to_string(), address_));
  co_return co_await connect(metadata, trojan::kConnect);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> TrojanAdapter::connect_over(ProxyStreamPtr stream,
                                                                                const Metadata& metadata) {
  co_return co_await handshake(std::move(stream), metadata, trojan::kConnect);
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> TrojanAdapter::dial_udp(const Metadata& metadata) {
  if (!udp_) co_return fail(ProxyError::not_supported("Trojan UDP is disabled for this proxy (set `udp: true`)"));
  const std::string destination = koru_common::Destination::of(metadata).to_string();
  koru_common::log::debug(kTarget, fmt::format("Trojan UDP-associating for {} via {}", destination, address_));
  std::optional<std::pair<std::string, std::uint16_t>> fixed;
  const std::string_view host = metadata.host.view();
  if (metadata.network == koru_common::NetworkType::Udp && !metadata.destination_ip && !host.empty()) {
    if (host.size() >= 256)
      co_return fail(ProxyError::not_supported("trojan: domain UDP target exceeds ATYP_DOMAIN length"));
    fixed.emplace(std::string(host), metadata.destination_port);
  }
  auto stream = co_await connect(metadata, trojan::kUdpAssociate);
  if (!stream) co_return fail(std::move(stream.error()));
  co_return trojan::make_packet_conn(std::move(*stream), std::move(fixed));
}

}  // namespace koru_proxy
