#pragma once
// An outbound for the DNS-through-a-proxy tests: it connects straight to the
// destination on loopback (host names are looked up in its own table),
// records every dial's metadata and whether the dial ran inside the DNS
// proxy-dial scope, and can report datagram sources rewritten, as a relay
// that does not tell them would.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "koru_common/adapter.hpp"

namespace dns_test {

class FakeOutbound final : public koru_common::OutboundAdapter {
 public:
  struct Dial {
    koru_common::Metadata metadata;
    bool in_dns_proxy_dial = false;
  };

  std::string_view name() const noexcept override { return "relay"; }
  koru_common::AdapterType adapter_type() const noexcept override { return koru_common::AdapterType::Direct; }
  bool support_udp() const override { return udp; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

  bool udp = true;
  std::optional<koru_common::ProxyError> fail_with;
  std::map<std::string, std::string, std::less<>> hosts;  // name -> IP text
  // Applied to the source of every datagram received (none: reported as is).
  std::function<koru_common::SocketAddr(koru_common::SocketAddr)> rewrite_source;
  std::vector<Dial> dials;

 private:
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

}  // namespace dns_test
