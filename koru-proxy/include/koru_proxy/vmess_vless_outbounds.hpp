#pragma once
// Builders of the "vmess" and "vless" outbounds. The process-wide registry
// starts with them.

#include <koru_proxy/outbound_builders.hpp>

namespace koru_proxy {

void register_vmess_vless_outbounds(OutboundBuilderRegistry& registry);

}  // namespace koru_proxy
