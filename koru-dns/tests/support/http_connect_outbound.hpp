/*
 * Presents an HTTP proxy as an outbound adapter. The proxy's address is fixed at construction, and
 * each TCP dial opens its own connection to it, so dials share no socket. UDP is reported as
 * unsupported, and dialing it anyway returns an error.
 */
#pragma once
// A minimal HTTP CONNECT outbound (no UDP) for reaching nameservers through a
// loopback HTTP proxy in the tests.

#include <memory>

#include "koru_common/adapter.hpp"

namespace dns_test {

class HttpConnectOutbound final : public koru_common::OutboundAdapter {
 public:
  explicit HttpConnectOutbound(koru_common::SocketAddr server) : server_(server) {}

  std::string_view name() const noexcept override { return "http"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Http; }
  bool support_udp() const override { return false; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  koru_common::SocketAddr server_;
  // Created once per outbound and shared with every caller of health_state(); the dials themselves
  // do not update it.
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

}  // namespace dns_test
