#pragma once
// An outbound with multiplexing on: its TCP and UDP dials go to its
// MuxClient, whose carriers the outbound itself dials: TCP connections to
// the reserved carrier destination for the sing-mux protocols, its own
// mux.cool carrier (the VMess and VLESS Mux command) for mux.cool.
// Everything else is the outbound's own.

#include <memory>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_proxy/mux_options.hpp>

#include "mux/client.hpp"

namespace koru_proxy::mux {

// Opens a mux.cool carrier through the given outbound (a VMess or VLESS node).
using MuxCoolCarrier = std::function<asio::awaitable<ProxyResult>(koru_common::OutboundAdapter&)>;

class MuxAdapter final : public koru_common::OutboundAdapter {
 public:
  // `tag` is the protocol's short name in error texts ("ss", "trojan", ...);
  // a node without `mux_cool` cannot carry `protocol: muxcool`.
  MuxAdapter(koru_common::AdapterPtr inner, MuxOptions options, std::string tag,
             std::shared_ptr<koru_common::time::TimeSource> time = koru_common::time::steady_time_source(),
             MuxCoolCarrier mux_cool = {});

  std::string_view name() const noexcept override { return inner_->name(); }
  koru_common::AdapterType adapter_type() const noexcept override { return inner_->adapter_type(); }
  std::string detail_text() const override { return inner_->detail_text(); }
  bool support_udp() const override { return inner_->support_udp(); }
  asio::awaitable<ProxyResult> dial_tcp(const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<ProxyResult> connect_over(koru_common::ProxyStreamPtr stream,
                                            const koru_common::Metadata& metadata) override {
    return inner_->connect_over(std::move(stream), metadata);
  }
  bool udp_fail_closed(bool requested) const override { return inner_->udp_fail_closed(requested); }
  void reset() override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return inner_->health_state(); }
  std::optional<std::string> tls_server_name() const override { return inner_->tls_server_name(); }

  const MuxClientPtr& client() const noexcept { return client_; }

 private:
  koru_common::AdapterPtr inner_;
  std::string tag_;
  MuxClientPtr client_;
};

// `adapter` itself without a mux block, else wrapped.
koru_common::AdapterPtr with_mux(koru_common::AdapterPtr adapter, const std::optional<MuxOptions>& options,
                                 std::string tag, MuxCoolCarrier mux_cool = {});

}  // namespace koru_proxy::mux
