#include "vless/adapter.hpp"

#include <chrono>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_transport/tls/tls_layer.hpp>

#include "mux/muxcool/session.hpp"
#include "vless/conn.hpp"
#include "vless/encryption/client.hpp"
#include "vless/vision.hpp"

namespace koru_proxy {

using koru_common::fail;
using koru_common::Metadata;
using koru_common::PacketConnPtr;
using koru_common::ProxyError;
using koru_common::ProxyStreamPtr;
using koru_common::Result;

namespace {

constexpr std::string_view kTarget = "koru_proxy::vless_adapter";

bool is_fresh(const Metadata& m) {
  return m.skip_process_lookup || m.inbound_type == koru_common::InboundType::Tunnel;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

VlessAdapter::VlessAdapter(std::string name, std::string server, std::uint16_t port,
                           const std::array<std::uint8_t, 16>& uuid, bool udp, transport_chain::Layers chain,
                           koru_common::TcpDialerPtr dialer, bool vision,
                           std::shared_ptr<const vless::encryption::ClientConfig> encryption)
    : uuid_(uuid),
      dialer_(dialer ? std::move(dialer) : koru_common::make_plain_tcp_dialer()),
      chain_(std::move(chain)),
      encryption_(std::move(encryption)),
      name_(std::move(name)),
      server_(std::move(server)),
      address_(fmt::format("{}:{}", server_, port)),
      health_(std::make_shared<koru_common::AdapterHealth>(10)),
      port_(port),
      udp_(udp),
      vision_(vision) {}

std::optional<std::string> VlessAdapter::tls_server_name() const {
  for (const auto& layer : chain_) {
    if (const auto* tls = layer->as_tls()) return tls->server_name();
  }
  return std::nullopt;
}

void VlessAdapter::reset() {
  if (!chain_.empty()) chain_.back()->reset();
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VlessAdapter::connect_server(bool fresh) const {
  auto opened = co_await dialer_->connect_host(server_, port_, fresh);
  if (!opened) co_return fail(ProxyError::io(std::move(opened.error())));
  auto wrapped = co_await transport_chain::wrap_stream(chain_, std::move(*opened));
  if (!wrapped) co_return fail(std::move(wrapped.error()));
  co_return co_await apply_encryption(std::move(*wrapped));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VlessAdapter::apply_encryption(ProxyStreamPtr stream) const {
  if (!encryption_) co_return std::move(stream);
  co_return co_await vless::encryption::handshake(encryption_, std::move(stream));
}

bool VlessAdapter::raw_capable() const noexcept {
  // Records of the encryption layer sit between Vision and TLS: no raw switch.
  return !encryption_ && !chain_.empty() && chain_.back()->as_tls() != nullptr;
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VlessAdapter::connect_mux_cool_carrier() const {
  auto server = co_await connect_server(false);
  if (!server) co_return fail(std::move(server.error()));
  const vless::Destination none = vless::Domain{};
  if (vision_) {
    auto conn = vless::VlessConn::new_deferred(std::move(*server), uuid_, vless::kVisionFlow, vless::Command::Mux, 0,
                                               none);
    co_return ProxyStreamPtr(std::make_unique<vless::VisionStream>(std::move(conn), uuid_, raw_capable()));
  }
  auto conn = co_await vless::VlessConn::send_header_now(std::move(*server), uuid_, vless::Command::Mux, 0, none);
  if (!conn) co_return fail(ProxyError::io(std::move(conn.error())));
  co_return ProxyStreamPtr(std::move(*conn));
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> VlessAdapter::dial_vision_udp(const Metadata& metadata,
                                                                                 const std::string& dst) const {
  koru_common::log::debug(kTarget, fmt::format("VLESS vision UDP (Mux.Cool) connecting to {} via {}", dst, address_));
  auto carrier = co_await connect_mux_cool_carrier();
  if (!carrier) co_return fail(std::move(carrier.error()));
  auto ex = co_await asio::this_coro::executor;
  auto session = mux::muxcool::Session::create(ex, std::move(*carrier));
  std::string host(metadata.host.view());
  if (host.empty()) host = metadata.destination_ip->to_string();
  const koru_common::SocketAddr source{*metadata.destination_ip, metadata.destination_port};
  auto opened = session->open_packet_conn(std::move(host), metadata.destination_port, source);
  auto conn = co_await std::move(opened);
  if (!conn) co_return fail(ProxyError::io(std::move(conn.error())));
  co_return std::move(*conn);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VlessAdapter::open_stream(ProxyStreamPtr stream,
                                                                              const Metadata& metadata) const {
  auto dest = vless::destination_address(metadata);
  if (!dest) co_return fail(ProxyError::not_supported(std::move(dest.error())));
  if (vision_) {
    // The header leaves with the first Vision frame.
    auto conn = vless::VlessConn::new_deferred(std::move(stream), uuid_, vless::kVisionFlow, vless::Command::Tcp,
                                               metadata.destination_port, *dest);
    co_return ProxyStreamPtr(std::make_unique<vless::VisionStream>(std::move(conn), uuid_, raw_capable()));
  }
  auto conn = co_await vless::VlessConn::send_header_now(std::move(stream), uuid_, vless::Command::Tcp,
                                                         metadata.destination_port, *dest);
  if (!conn) co_return fail(ProxyError::io(std::move(conn.error())));
  co_return ProxyStreamPtr(std::move(*conn));
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VlessAdapter::dial_tcp(const Metadata& metadata) {
  const std::string dst = koru_common::Destination::of(metadata).to_string();
  koru_common::log::debug(kTarget, fmt::format("VLESS connecting to {} via {} flow={}", dst, address_, vision_ ? "XtlsRprxVision" : "none"));
  const auto start = std::chrono::steady_clock::now();
  auto server = co_await connect_server(is_fresh(metadata));
  if (!server) co_return fail(std::move(server.error()));
  const double connect_ms = ms_since(start);
  const auto vless_start = std::chrono::steady_clock::now();
  auto stream = co_await open_stream(std::move(*server), metadata);
  if (!stream) co_return fail(std::move(stream.error()));
  koru_common::log::debug(kTarget, "vless connect breakdown",
                          {{"proxy", name_},
                           {"dst", dst},
                           {"connect_ms", connect_ms},
                           {"vless_ms", ms_since(vless_start)},
                           {"total_ms", ms_since(start)},
                           {"reused", false}});
  co_return std::move(*stream);
}

asio::awaitable<Result<ProxyStreamPtr, ProxyError>> VlessAdapter::connect_over(ProxyStreamPtr stream,
                                                                               const Metadata& metadata) {
  const auto start = std::chrono::steady_clock::now();
  auto chained = co_await transport_chain::wrap_stream(chain_, std::move(stream));
  if (!chained) co_return fail(std::move(chained.error()));
  auto wrapped = co_await apply_encryption(std::move(*chained));
  if (!wrapped) co_return fail(std::move(wrapped.error()));
  const double tls_ms = ms_since(start);
  const auto vless_start = std::chrono::steady_clock::now();
  auto out = co_await open_stream(std::move(*wrapped), metadata);
  if (!out) co_return fail(std::move(out.error()));
  koru_common::log::debug(kTarget, "vless connect breakdown",
                          {{"proxy", name_},
                           {"dst", koru_common::Destination::of(metadata).to_string()},
                           {"tcp_ms", 0.0},
                           {"tls_ms", tls_ms},
                           {"vless_ms", ms_since(vless_start)},
                           {"total_ms", ms_since(start)},
                           {"relay", true}});
  co_return std::move(*out);
}

asio::awaitable<Result<PacketConnPtr, ProxyError>> VlessAdapter::dial_udp(const Metadata& metadata) {
  const std::string dst = koru_common::Destination::of(metadata).to_string();
  if (vision_) {
    // mux.cool carries a named UDP target only together with its address.
    if (metadata.destination_ip) co_return co_await dial_vision_udp(metadata, dst);
    if (!vision_udp_warned_.exchange(true)) {
      koru_common::log::warn(kTarget,
                             "vless: UDP for flow xtls-rprx-vision fell back to a bare Cmd::Udp request (Mux.Cool "
                             "cannot express a domain UDP target): strict servers (xray, sing-box >=1.12) reject it "
                             "as a flow mismatch",
                             {{"proxy", name_}});
    }
  }
  koru_common::log::debug(kTarget, fmt::format("VLESS UDP connecting to {} via {}", dst, address_));
  auto dest = vless::destination_address(metadata);
  if (!dest) co_return fail(ProxyError::not_supported(std::move(dest.error())));
  auto server = co_await connect_server(is_fresh(metadata));
  if (!server) co_return fail(std::move(server.error()));
  std::vector<std::uint8_t> header;
  vless::write_request_header(header, uuid_, std::nullopt, vless::Command::Udp, metadata.destination_port, *dest);
  if (auto w = co_await koru_common::write_all(**server, header); !w) co_return fail(ProxyError::io(std::move(w.error())));
  if (auto f = co_await (*server)->flush(); !f) co_return fail(ProxyError::io(std::move(f.error())));
  koru_common::SocketAddr source{metadata.host.view().empty() && metadata.destination_ip
                                     ? *metadata.destination_ip
                                     : asio::ip::address(asio::ip::address_v4::any()),
                                 metadata.destination_port};
  auto ex = co_await asio::this_coro::executor;
  co_return PacketConnPtr(std::make_shared<vless::VlessPacketConn>(ex, std::move(*server), source));
}

}  // namespace koru_proxy
