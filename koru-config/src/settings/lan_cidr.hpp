#pragma once
// One entry of "lan-allowed-ips" / "lan-disallowed-ips": "addr/prefix" into a
// network whose host bits are cleared (10.1.2.3/8 is stored as 10.0.0.0/8).

#include <string>
#include <string_view>

#include <koru_common/inbound_access.hpp>
#include <koru_common/result.hpp>

namespace koru_config {

// The entry is used as written (no trimming). Errors:
//   "'<entry>' is not a CIDR (expected 'addr/prefix')"
//   "'<entry>': bad address (<reason>)"
//   "'<entry>': bad prefix length '<prefix>'"
koru_common::Result<koru_common::inbound_access::IpNet, std::string> parse_lan_cidr_entry(
    std::string_view entry);

}  // namespace koru_config
