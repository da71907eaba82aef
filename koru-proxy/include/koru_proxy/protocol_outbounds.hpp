#pragma once
// Builders of the proxy-protocol outbounds: Shadowsocks ("ss"), Trojan and
// Snell.
// The process-wide registry starts with them.

#include <koru_proxy/outbound_builders.hpp>

namespace koru_proxy {

void register_protocol_outbounds(OutboundBuilderRegistry& registry);

}  // namespace koru_proxy
