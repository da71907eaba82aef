#pragma once
// The "vless" outbound: the VLESS request over the entry's transport chain,
// TCP and bare UDP associations.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_common/tcp_dialer.hpp>
#include "first_flight.hpp"

#include "vless/encryption/config.hpp"

namespace koru_proxy {

class VlessAdapter final : public koru_common::OutboundAdapter {
 public:
  VlessAdapter(std::string name, std::string server, std::uint16_t port, const std::array<std::uint8_t, 16>& uuid,
               bool udp, transport_chain::Layers chain, koru_common::TcpDialerPtr dialer, bool vision = false,
               std::shared_ptr<const vless::encryption::ClientConfig> encryption = nullptr);

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Vless; }
  std::string detail_text() const override { return address_; }
  bool support_udp() const override { return udp_; }
  bool vision() const noexcept { return vision_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  void reset() override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<std::string> tls_server_name() const override;
  // A new carrier for a mux.cool session: the Mux command (no destination)
  // over the entry's transport, under Vision with that flow.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_mux_cool_carrier()
      const;

 private:
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_server(
      bool fresh) const;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> apply_encryption(
      koru_common::ProxyStreamPtr stream) const;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> open_stream(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) const;
  bool raw_capable() const noexcept;
  // Vision's UDP: one mux.cool session of its own per association.
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_vision_udp(
      const koru_common::Metadata& metadata, const std::string& dst) const;

  std::array<std::uint8_t, 16> uuid_;
  koru_common::TcpDialerPtr dialer_;
  transport_chain::Layers chain_;
  std::shared_ptr<const vless::encryption::ClientConfig> encryption_;
  std::string name_;
  std::string server_;
  std::string address_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
  std::uint16_t port_;
  bool udp_;
  bool vision_;
  mutable std::atomic<bool> vision_udp_warned_{false};
};

}  // namespace koru_proxy
