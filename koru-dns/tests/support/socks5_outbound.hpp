#pragma once
// A minimal SOCKS5 outbound (no authentication; CONNECT and UDP ASSOCIATE)
// for reaching nameservers through a loopback SOCKS5 peer in the tests.

#include <memory>

#include "koru_common/adapter.hpp"

namespace dns_test {

class Socks5Outbound final : public koru_common::OutboundAdapter {
 public:
  explicit Socks5Outbound(koru_common::SocketAddr server) : server_(server) {}

  std::string_view name() const noexcept override { return "socks"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Socks5; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  koru_common::SocketAddr server_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

}  // namespace dns_test
