#pragma once
// The keys that the "tun" block and a TUN-type listener entry share. Both
// records name the members alike, so one group of fields serves both and a
// value gives the same member and the same error in either place.

#include <array>

#include "document/blocks/tun_block.hpp"
#include "document/yaml_values.hpp"

#include "document/blocks/block_fields.hpp"

namespace koru_config::detail {

// The eighteen shared keys, for a record's table.
template <class Rec>
inline constexpr std::array kSharedTunFields{
    field<&Rec::device, &yaml_tree::YamlMapAccess::next_value_opt_string>("device"),
    field<&Rec::mtu, &yaml_tree::YamlMapAccess::next_value_opt_u16>("mtu"),
    field<&Rec::inet4_address, &yaml_tree::YamlMapAccess::next_value_opt_json>("inet4-address"),
    field<&Rec::auto_route, &next_value_auto_route>("auto-route"),
    field<&Rec::outbound_interface, &yaml_tree::YamlMapAccess::next_value_opt_string>("outbound-interface"),
    field<&Rec::dns_hijack, &yaml_tree::YamlMapAccess::next_value_opt_list>("dns-hijack"),
    field<&Rec::udp_timeout, &yaml_tree::YamlMapAccess::next_value_opt_u64>("udp-timeout"),
    field<&Rec::inet6_address, &yaml_tree::YamlMapAccess::next_value_opt_json>("inet6-address"),
    field<&Rec::stack, &yaml_tree::YamlMapAccess::next_value_opt_json>("stack"),
    field<&Rec::strict_route, &yaml_tree::YamlMapAccess::next_value_opt_json>("strict-route"),
    field<&Rec::auto_detect_interface, &yaml_tree::YamlMapAccess::next_value_opt_json>(
        "auto-detect-interface"),
    field<&Rec::auto_redirect, &yaml_tree::YamlMapAccess::next_value_opt_json>("auto-redirect"),
    field<&Rec::endpoint_independent_nat, &yaml_tree::YamlMapAccess::next_value_opt_json>(
        "endpoint-independent-nat"),
    field<&Rec::mtu_v6, &yaml_tree::YamlMapAccess::next_value_opt_json>("mtu-v6"),
    field<&Rec::route_address, &yaml_tree::YamlMapAccess::next_value_opt_json>("route-address"),
    field<&Rec::route_exclude_address, &yaml_tree::YamlMapAccess::next_value_opt_json>(
        "route-exclude-address"),
    field<&Rec::include_uid, &yaml_tree::YamlMapAccess::next_value_opt_json>("include-uid"),
    field<&Rec::exclude_uid, &yaml_tree::YamlMapAccess::next_value_opt_json>("exclude-uid"),
};

}  // namespace koru_config::detail
