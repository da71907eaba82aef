#include "mux/adapter.hpp"

#include <fmt/format.h>

namespace koru_proxy::mux {

namespace {

// One carrier: a TCP request of the outbound for the reserved destination,
// or the outbound's own mux.cool carrier.
asio::awaitable<ProxyResult> dial_carrier(std::weak_ptr<koru_common::OutboundAdapter> weak,
                                          MuxProtocol protocol, MuxCoolCarrier mux_cool, std::string tag) {
  auto outbound = weak.lock();
  if (!outbound) co_return koru_common::fail(koru_common::ProxyError::proxy("mux: the outbound is gone"));
  if (protocol == MuxProtocol::Muxcool) {
    if (!mux_cool)
      co_return koru_common::fail(koru_common::ProxyError::not_supported(fmt::format(
          "{} mux: protocol 'muxcool' needs a VMess or VLESS node; use protocol: smux, yamux or h2mux",
          tag)));
    auto dialing = mux_cool(*outbound);
    co_return co_await std::move(dialing);
  }
  koru_common::Metadata carrier;
  carrier.network = koru_common::NetworkType::Tcp;
  carrier.host = koru_common::CompactText(kCarrierHost);
  carrier.destination_port = kCarrierPort;
  co_return co_await outbound->dial_tcp(carrier);
}

}  // namespace

MuxAdapter::MuxAdapter(koru_common::AdapterPtr inner, MuxOptions options, std::string tag,
                       std::shared_ptr<koru_common::time::TimeSource> time, MuxCoolCarrier mux_cool)
    : inner_(std::move(inner)), tag_(std::move(tag)) {
  std::weak_ptr<koru_common::OutboundAdapter> weak = inner_;
  CarrierDialer dialer = [weak, protocol = options.protocol, mux_cool = std::move(mux_cool), tag = tag_] {
    return dial_carrier(weak, protocol, mux_cool, tag);
  };
  client_ = MuxClient::create(options, std::move(dialer), std::move(time));
}

asio::awaitable<ProxyResult> MuxAdapter::dial_tcp(const koru_common::Metadata& metadata) {
  return client_->dial_tcp(metadata, tag_);
}

asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>>
MuxAdapter::dial_udp(const koru_common::Metadata& metadata) {
  auto dialing = client_->dial_udp(metadata, tag_);
  auto muxed = co_await std::move(dialing);
  if (!muxed || *muxed) co_return muxed;
  auto own = inner_->dial_udp(metadata);
  co_return co_await std::move(own);
}

void MuxAdapter::reset() {
  client_->reset();
  inner_->reset();
}

koru_common::AdapterPtr with_mux(koru_common::AdapterPtr adapter, const std::optional<MuxOptions>& options,
                                 std::string tag, MuxCoolCarrier mux_cool) {
  if (!options) return adapter;
  return std::make_shared<MuxAdapter>(std::move(adapter), *options, std::move(tag),
                                      koru_common::time::steady_time_source(), std::move(mux_cool));
}

}  // namespace koru_proxy::mux
