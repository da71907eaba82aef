#pragma once
// Network texts of the configuration build: "addr/len" into an IpNet with the
// address kept as written, and the text form back.

#include <string>
#include <string_view>

#include <koru_common/inbound_access.hpp>
#include <koru_common/result.hpp>

namespace koru_config {

// The whole text must be an IPv4 address, "/" and a length of 0 to 32, or an
// IPv6 address, "/" and a length of 0 to 128: no blanks, brackets or signs.
// Any failure reads "invalid IP address syntax".
koru_common::Result<koru_common::inbound_access::IpNet, std::string> parse_ip_net(std::string_view text);

// "10.0.0.5/24", "fd00::/8".
std::string to_string(const koru_common::inbound_access::IpNet& net);

}  // namespace koru_config
