#include <koru_proxy/outbound_builders.hpp>

#include <mutex>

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
  static OutboundBuilderRegistry registry;
  return registry;
}

}  // namespace koru_proxy
