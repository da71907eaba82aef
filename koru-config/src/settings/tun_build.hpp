#pragma once
// The TUN settings from the top-level "tun" block or a `type: tun` listener.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <koru_common/inbound_access.hpp>
#include <koru_common/result.hpp>
#include "document/blocks/listener_entry.hpp"
#include "document/blocks/tun_block.hpp"
#include <koru_config/tun_settings.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

// UDP sessions and timeouts are bounded by this many seconds (3650 days).
inline constexpr std::uint64_t kTimeoutCeilingSecs = 315360000;
// The smallest MTU the userspace stack works with.
inline constexpr std::uint16_t kMinTunMtu = 1280;

// The device address the fake-IP range implies: the range (an IPv4 network of
// prefix 29 or shorter, else 198.18.0.1/16) with its host bits cleared, plus
// one, as a /30.
koru_common::inbound_access::IpNet fake_ip_device_address(const std::optional<std::string>& fake_ip_range);

// None, the CIDR text (the first of a list, with a warning for more), or an
// error naming `key`. `family` is "IPv4" or "IPv6".
koru_common::Result<std::optional<std::string>, std::string> read_cidr_or_list(
    std::string_view key, std::string_view family, const std::optional<yaml_tree::Json>& value);

// (auto_route, route_all_traffic): absent gives (fallback, true), a boolean
// (b, true), "fake-ip" (true, false), "global" (true, true); any other text
// "<key>: unknown value '<text>' (expected true, false, fake-ip, or global)".
koru_common::Result<std::pair<bool, bool>, std::string> resolve_auto_route(
    const std::optional<RawAutoRoute>& value, bool fallback, std::string_view key);

// The top-level block (none: the defaults, off). `max_connections` is the
// top-level value, `fake_ip_range` the DNS section's "fake-ip-range".
koru_common::Result<TunSettings, std::string> build_tun(const RawTun* tun,
                                                        const std::optional<std::uint64_t>& max_connections,
                                                        const std::optional<std::string>& fake_ip_range);

// A `type: tun` listener entry: always on, MTU 9000 and UDP timeout 300 s by
// default, auto-route off by default, an unknown stack is an error.
koru_common::Result<TunSettings, std::string> build_tun_listener(
    const RawListener& entry, std::uint64_t default_max_connections,
    const std::optional<std::string>& fake_ip_range);

// The diagnostic form of a raw value: Null, Bool(true), Number(5),
// String("x"), Array [..], Object {..}.
std::string json_debug(const yaml_tree::Json& value);

}  // namespace koru_config
