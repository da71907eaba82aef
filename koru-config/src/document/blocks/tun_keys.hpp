#pragma once
// The keys that the "tun" block and a TUN-type listener entry share. Both
// records name the fields alike, so one table serves both and a value gives
// the same field and the same error in either place.

#include "document/blocks/tun_block.hpp"
#include "document/yaml_values.hpp"

#include "document/blocks/block_read.hpp"

namespace koru_config::detail {

// Adds the eighteen shared keys to a block's table.
template <class Rec>
void add_shared_tun_keys(FieldTable<Rec>& table) {
  using M = yaml_tree::YamlMapAccess;
  constexpr auto json = &M::next_value_opt_json;
  table.insert({
      {"device", &read_into<Rec, &Rec::device, &M::next_value_opt_string>},
      {"mtu", &read_into<Rec, &Rec::mtu, &M::next_value_opt_u16>},
      {"inet4-address", &read_into<Rec, &Rec::inet4_address, json>},
      {"auto-route", &read_into<Rec, &Rec::auto_route, &next_value_auto_route>},
      {"outbound-interface", &read_into<Rec, &Rec::outbound_interface, &M::next_value_opt_string>},
      {"dns-hijack", &read_into<Rec, &Rec::dns_hijack, &M::next_value_opt_list>},
      {"udp-timeout", &read_into<Rec, &Rec::udp_timeout, &M::next_value_opt_u64>},
      {"inet6-address", &read_into<Rec, &Rec::inet6_address, json>},
      {"stack", &read_into<Rec, &Rec::stack, json>},
      {"strict-route", &read_into<Rec, &Rec::strict_route, json>},
      {"auto-detect-interface", &read_into<Rec, &Rec::auto_detect_interface, json>},
      {"auto-redirect", &read_into<Rec, &Rec::auto_redirect, json>},
      {"endpoint-independent-nat", &read_into<Rec, &Rec::endpoint_independent_nat, json>},
      {"mtu-v6", &read_into<Rec, &Rec::mtu_v6, json>},
      {"route-address", &read_into<Rec, &Rec::route_address, json>},
      {"route-exclude-address", &read_into<Rec, &Rec::route_exclude_address, json>},
      {"include-uid", &read_into<Rec, &Rec::include_uid, json>},
      {"exclude-uid", &read_into<Rec, &Rec::exclude_uid, json>},
  });
}

}  // namespace koru_config::detail
