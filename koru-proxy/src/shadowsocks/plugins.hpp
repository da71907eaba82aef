#pragma once
// The built-in WebSocket and KCP plugins of the Shadowsocks outbound
// (v2ray-plugin, gost-plugin, ech-tls-tunnel, kcptun): their state, built
// from a node's option text when the node is built.

#include <string>
#include <string_view>

#include <koru_common/result.hpp>
#include <koru_common/tcp_dialer.hpp>

#include "shadowsocks/adapter.hpp"

namespace koru_proxy::shadowsocks_plugins {

// True for "v2ray-plugin", "gost-plugin", "ech-tls-tunnel" and "kcptun".
bool is_transport_plugin(std::string_view name) noexcept;

// Fills `plugin` for one of those names; the error is the option reader's
// or the layer builder's text.
koru_common::Result<void, std::string> parse(ShadowsocksPlugin& plugin, std::string_view name,
                                             std::string_view options, const std::string& server,
                                             std::uint16_t port, koru_common::DialerPtr dialer,
                                             std::string_view node);

}  // namespace koru_proxy::shadowsocks_plugins
