#pragma once
// The LAN access lists of the local inbounds: "lan-allowed-ips" and
// "lan-disallowed-ips" at the top level of the document (a listener entry that
// carries them is refused).

#include <string>

#include <koru_common/inbound_access.hpp>
#include <koru_common/result.hpp>
#include "document/raw_config.hpp"

namespace koru_config {

using koru_common::inbound_access::LanAcl;

// "listeners[<name>].<key>: the LAN ACL keys are top-level only — move '<key>'
// to the config root" for the first LAN key among the entry's unknown keys.
koru_common::Result<void, std::string> check_listener_lan_keys(const RawListener& entry);

// The listener entries are screened first; then "lan-allowed-ips" (absent:
// 0.0.0.0/0 and ::/0) and "lan-disallowed-ips" (absent: none), each failure
// as "<key>[<index>]: <message>".
koru_common::Result<LanAcl, std::string> build_lan_ips(const RawConfig& config);

}  // namespace koru_config
