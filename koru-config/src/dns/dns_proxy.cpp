#include "dns/dns_proxy.hpp"

namespace koru_config {

using koru_common::fail;

DnsProxyAdapter::DnsProxyAdapter(std::string name, koru_common::AdapterType type,
                                 std::weak_ptr<const koru_common::ProxyRegistry> registry)
    : name_(std::move(name)), type_(type), registry_(std::move(registry)) {}

asio::awaitable<koru_common::Result<koru_common::ProxyStreamPtr, koru_common::ProxyError>>
DnsProxyAdapter::dial_tcp(const koru_common::Metadata& metadata) {
  auto target = koru_common::proxy_registry_lookup(registry_, name_);
  if (!target) co_return fail(std::move(target.error()));
  koru_common::AdapterPtr adapter = std::move(*target);
  auto stream = co_await adapter->dial_tcp(metadata);
  co_return stream;
}

asio::awaitable<koru_common::Result<koru_common::PacketConnPtr, koru_common::ProxyError>>
DnsProxyAdapter::dial_udp(const koru_common::Metadata& metadata) {
  auto target = koru_common::proxy_registry_lookup(registry_, name_);
  if (!target) co_return fail(std::move(target.error()));
  koru_common::AdapterPtr adapter = std::move(*target);
  auto conn = co_await adapter->dial_udp(metadata);
  co_return conn;
}

std::string DnsProxyAdapter::detail_text() const {
  auto target = koru_common::proxy_registry_lookup(registry_, name_);
  return target ? (*target)->detail_text() : std::string();
}

koru_common::AdapterPtr DnsProxyAdapter::inner_for(const koru_common::Metadata& metadata) const {
  auto target = koru_common::proxy_registry_lookup(registry_, name_);
  return target ? (*target)->inner_for(metadata) : nullptr;
}

std::optional<std::string> DnsProxyAdapter::dial_chain() const {
  auto target = koru_common::proxy_registry_lookup(registry_, name_);
  return target ? (*target)->dial_chain() : std::nullopt;
}

}  // namespace koru_config
