#pragma once
// DnsProxyAdapter: stands for the proxy of one name in the DNS section (a
// "?proxy=" nameserver and the proxy checks) and finds that proxy in the
// load's proxy registry at every use, so a reloaded configuration is noticed.

#include <memory>
#include <optional>
#include <string>

#include <koru_common/adapter.hpp>
#include <koru_common/proxy_registry.hpp>

namespace koru_config {

class DnsProxyAdapter final : public koru_common::OutboundAdapter {
 public:
  DnsProxyAdapter(std::string name, koru_common::AdapterType type,
                  std::weak_ptr<const koru_common::ProxyRegistry> registry);

  std::string_view name() const noexcept override { return name_; }
  koru_common::AdapterType adapter_type() const noexcept override { return type_; }
  asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>> dial_tcp(
      const koru_common::Metadata& metadata) override;
  asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>> dial_udp(
      const koru_common::Metadata& metadata) override;
  // The target's answers; empty, none or false without a target.
  std::string detail_text() const override;
  koru_common::AdapterPtr inner_for(const koru_common::Metadata& metadata) const override;
  std::optional<std::string> dial_chain() const override;
  std::shared_ptr<koru_common::AdapterHealth> health_state() const override { return health_; }

 private:
  std::string name_;
  koru_common::AdapterType type_;
  std::weak_ptr<const koru_common::ProxyRegistry> registry_;
  std::shared_ptr<koru_common::AdapterHealth> health_ = std::make_shared<koru_common::AdapterHealth>();
};

}  // namespace koru_config
