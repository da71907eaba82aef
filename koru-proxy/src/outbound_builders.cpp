#include <koru_proxy/outbound_builders.hpp>

#include <mutex>

#include <koru_proxy/basic_outbounds.hpp>
#include <koru_proxy/protocol_outbounds.hpp>
#include <koru_proxy/vmess_vless_outbounds.hpp>

namespace koru_proxy {

void OutboundBuilderRegistry::set(koru_common::AdapterType kind, OutboundBuilder builder) {
  std::unique_lock lock(mu_);
  builders_[static_cast<std::size_t>(kind)] = std::move(builder);
}

OutboundBuilder OutboundBuilderRegistry::find(koru_common::AdapterType kind) const {
  std::shared_lock lock(mu_);
  return builders_[static_cast<std::size_t>(kind)];
}

OutboundBuilderRegistry& OutboundBuilderRegistry::global() {
  static OutboundBuilderRegistry& registry = [] () -> OutboundBuilderRegistry& {
    static OutboundBuilderRegistry r;
    register_basic_outbounds(r);
    register_protocol_outbounds(r);
    register_vmess_vless_outbounds(r);
    return r;
  }();
  return registry;
}

}  // namespace koru_proxy
