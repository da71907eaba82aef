#include <koru_proxy/outbound_builders.hpp>

#include <mutex>

namespace koru_proxy {

// Each protocol registers its own builders, in its folder's builder.cpp
// (the nodes without a socket of their own in builtin_builders.cpp).
void register_builtin_nodes(OutboundBuilderRegistry& registry);
void register_direct(OutboundBuilderRegistry& registry);
void register_http(OutboundBuilderRegistry& registry);
void register_socks5(OutboundBuilderRegistry& registry);
void register_shadowsocks(OutboundBuilderRegistry& registry);
void register_trojan(OutboundBuilderRegistry& registry);
void register_anytls(OutboundBuilderRegistry& registry);
void register_snell(OutboundBuilderRegistry& registry);
void register_vmess(OutboundBuilderRegistry& registry);
void register_vless(OutboundBuilderRegistry& registry);
void register_hysteria2(OutboundBuilderRegistry& registry);

namespace {

// The protocols compiled into this build: a new protocol adds its line here.
constexpr void (*const kProtocols[])(OutboundBuilderRegistry&) = {
    register_builtin_nodes,
    register_direct,
    register_http,
    register_socks5,
    register_shadowsocks,
    register_trojan,
    register_anytls,
    register_snell,
    register_vmess,
    register_vless,
    register_hysteria2,
};

}  // namespace

void register_builtin_outbounds(OutboundBuilderRegistry& registry) {
  for (auto register_protocol : kProtocols) register_protocol(registry);
}

void OutboundBuilderRegistry::set(koru_common::AdapterType kind, OutboundBuilder builder) {
  std::unique_lock lock(mu_);
  builders_[static_cast<std::size_t>(kind)] = std::move(builder);
}

OutboundBuilder OutboundBuilderRegistry::find(koru_common::AdapterType kind) const {
  std::shared_lock lock(mu_);
  return builders_[static_cast<std::size_t>(kind)];
}

OutboundBuilderRegistry& OutboundBuilderRegistry::global() {
  static OutboundBuilderRegistry& registry = []() -> OutboundBuilderRegistry& {
    static OutboundBuilderRegistry r;
    register_builtin_outbounds(r);
    return r;
  }();
  return registry;
}

}  // namespace koru_proxy
