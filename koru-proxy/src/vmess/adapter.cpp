#include "vmess/adapter.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "vmess/body.hpp"

namespace koru_proxy {

using koru_common::fail;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyErrorKind;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::vmess";

bool is_fresh(const Metadata& m) {
  return m.skip_process_lookup || m.inbound_type == koru_common::InboundType::Tunnel;
}

}  // namespace

VmessAdapter::VmessAdapter(std::string name, std::string server, std::uint16_t port,
                           const std::array<std::uint8_t, 16>& uuid, VmessSecurity security, bool udp,
                           transport_chain::Layers chain, koru_common::TcpDialerPtr dialer)
    : cmd_key_(vmess::command_key(uuid)),
      dialer_(dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer()),
      chain_(std::move(chain)),
      name_(std::move(name)),
      server_(std::move(server)),
      address_(fmt::format("{}:{}", server_, port)),
      health_(std::make_shared<koru_common::AdapterHealth>(10)),
      port_(port),
      security_(security),
      udp_(udp) {
  if (security_ == VmessSecurity::None) {
    koru_common::log::warn(kTarget, "vmess: cipher none: body records travel unencrypted (only the outer "
                                    "TLS layer, if any, protects them)",
                           {{"proxy", name_}});
  }
}

std::optional<std::string> VmessAdapter::tls_server_name() const {
  for (const auto& layer : chain_) {
    if (const auto* tls = layer->as_tls()) return tls->server_name();
  }
  return std::nullopt;
}

void VmessAdapter::reset() {
  if (!chain_.empty()) chain_.back()->reset();
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VmessAdapter::transport_and_send(
    ProxyStreamPtr stream, const vmess::RequestHeader& header) const {
  auto wrapped = co_await transport_chain::wrap_stream(chain_, std::move(stream));
  if (!wrapped) {
    const auto kind = wrapped.error().kind();
    if (kind == ProxyErrorKind::Io || kind == ProxyErrorKind::RelayHop) co_return fail(std::move(wrapped.error()));
    co_return fail(ProxyError::proxy(fmt::format("vmess transport: {}", wrapped.error().message())));
  }
  ProxyStreamPtr out = std::move(*wrapped);
  if (auto w = co_await koru_common::write_all(*out, header.header); !w) {
    co_return fail(ProxyError::io(std::move(w.error())));
  }
  co_return out;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VmessAdapter::establish(const vmess::RequestHeader& header,
                                                                            bool fresh) const {
  auto opened = co_await dialer_->connect_host(server_, port_, fresh);
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  auto sent = co_await transport_and_send(std::move(*opened), header);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return ProxyStreamPtr(
      std::make_unique<vmess::VmessConn>(std::move(*sent), header, static_cast<std::uint8_t>(security_)));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VmessAdapter::dial_tcp(const Metadata& metadata) {
  const std::string dst = koru_common::Destination::of(metadata).to_string();
  koru_common::log::debug(kTarget, fmt::format("VMess connecting to {} via {}", dst, address_));
  auto header = vmess::seal_request_header(cmd_key_, static_cast<std::uint8_t>(security_), vmess::Command::Tcp,
                                           metadata);
  if (!header) co_return fail(ProxyError::proxy(std::move(header.error())));
  co_return co_await establish(*header, is_fresh(metadata));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VmessAdapter::connect_over(ProxyStreamPtr stream,
                                                                               const Metadata& metadata) {
  auto header = vmess::seal_request_header(cmd_key_, static_cast<std::uint8_t>(security_), vmess::Command::Tcp,
                                           metadata);
  if (!header) co_return fail(ProxyError::proxy(std::move(header.error())));
  auto sent = co_await transport_and_send(std::move(stream), *header);
  if (!sent) co_return fail(std::move(sent.error()));
  co_return ProxyStreamPtr(
      std::make_unique<vmess::VmessConn>(std::move(*sent), *header, static_cast<std::uint8_t>(security_)));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VmessAdapter::connect_mux_cool_carrier() const {
  auto header = vmess::seal_request_header(cmd_key_, static_cast<std::uint8_t>(security_), vmess::Command::Mux,
                                           Metadata{});
  if (!header) co_return fail(ProxyError::proxy(std::move(header.error())));
  co_return co_await establish(*header, false);
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> VmessAdapter::dial_udp(const Metadata& metadata) {
  if (!udp_) co_return fail(ProxyError::not_supported("vmess UDP is disabled for this proxy (set `udp: true`)"));
  const std::string dst = koru_common::Destination::of(metadata).to_string();
  koru_common::log::debug(kTarget, fmt::format("VMess native UDP to {} via {}", dst, address_));
  auto header = vmess::seal_request_header(cmd_key_, static_cast<std::uint8_t>(security_), vmess::Command::Udp,
                                           metadata);
  if (!header) co_return fail(ProxyError::proxy(std::move(header.error())));
  koru_common::SocketAddr peer{metadata.destination_ip.value_or(asio::ip::address_v4::any()),
                               metadata.destination_port};
  auto opened = co_await dialer_->connect_host(server_, port_, is_fresh(metadata));
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  auto sent = co_await transport_and_send(std::move(*opened), *header);
  if (!sent) co_return fail(std::move(sent.error()));
  auto ex = co_await asio::this_coro::executor;
  co_return PacketConnPtr(std::make_shared<vmess::VmessPacketConn>(ex, std::move(*sent), *header,
                                                                   static_cast<std::uint8_t>(security_), peer));
}

}  // namespace koru_proxy
