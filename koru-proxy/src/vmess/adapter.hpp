#pragma once
// The "vmess" outbound: AEAD request header, body records over the entry's
// transport chain, and native UDP (one association per connection).

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_common/tcp_dialer.hpp>
#include "first_flight.hpp"

#include "vmess/header.hpp"

namespace koru_proxy {

enum class VmessSecurity : std::uint8_t { Aes128Gcm = 0, Chacha20Poly1305 = 1, None = 2 };

class VmessAdapter final : public koru_common::OutboundAdapter {
 public:
  VmessAdapter(std::string name, std::string server, std::uint16_t port, const std::array<std::uint8_t, 16>& uuid,
               VmessSecurity security, bool udp, transport_chain::Layers chain, koru_common::TcpDialerPtr dialer);

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Vmess; }
  std::string detail_text() const override { return address_; }
  bool support_udp() const override { return udp_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_over(
      koru_common::ProxyStreamPtr stream, const koru_common::Metadata& metadata) override;
  void reset() override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }
  std::optional<std::string> tls_server_name() const override;

  const vmess::Key16& command_key() const noexcept { return cmd_key_; }
  // A new carrier for a mux.cool session: the Mux command, which names no
  // destination, over the entry's transport.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> connect_mux_cool_carrier()
      const;

 private:
  // Dial, transport chain and the request header write.
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> establish(
      const vmess::RequestHeader& header, bool fresh) const;
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> transport_and_send(
      koru_common::ProxyStreamPtr stream, const vmess::RequestHeader& header) const;

  vmess::Key16 cmd_key_;
  koru_common::TcpDialerPtr dialer_;
  transport_chain::Layers chain_;
  std::string name_;
  std::string server_;
  std::string address_;
  std::shared_ptr<koru_common::AdapterHealth> health_;
  std::uint16_t port_;
  VmessSecurity security_;
  bool udp_;
};

}  // namespace koru_proxy
