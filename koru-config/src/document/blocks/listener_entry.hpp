#pragma once
// One element of the top-level "listeners" sequence, as written: one inbound
// of the kind its "type" names. Every key is read on an entry of any type and
// only its form is checked; what fits which type is the listener build's
// business.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <koru_common/result.hpp>
#include "document/blocks/section_collections.hpp"
#include "document/blocks/tun_block.hpp"
#include "document/blocks/wireguard_peer.hpp"
#include "document/yaml_values.hpp"

namespace koru_config {

// "simple-obfs" of a listener entry.
struct RawSimpleObfs {
  bool enable = false;  // strict boolean; false when missing, null refused
  std::optional<std::string> mode;
  yaml_tree::Extra extra;
};

struct RawListener {
  std::string name;  // required
  std::string type;  // required
  std::optional<std::uint16_t> port;
  std::optional<std::string> listen;
  std::optional<bool> tproxy_sni;
  std::optional<bool> firewall;
  std::optional<std::uint64_t> udp_timeout;  // seconds
  std::optional<std::uint64_t> max_connections;
  std::optional<std::string> proxy;
  std::optional<std::string> rule;
  std::optional<std::uint32_t> routing_mark;
  std::optional<std::string> cipher;
  std::optional<std::string> password;
  std::optional<bool> udp;
  std::optional<RawSimpleObfs> simple_obfs;
  std::optional<bool> transparent;
  std::optional<std::string> private_key;
  std::optional<std::uint16_t> mtu;
  std::optional<std::vector<RawWireguardPeer>> peers;
  std::optional<std::string> device;
  std::optional<yaml_tree::Json> stack;
  std::optional<std::vector<std::string>> dns_hijack;
  std::optional<RawAutoRoute> auto_route;
  std::optional<std::string> outbound_interface;
  std::optional<yaml_tree::Json> inet4_address;
  std::optional<yaml_tree::Json> inet6_address;
  std::optional<yaml_tree::Json> dns_mode;
  std::optional<yaml_tree::Json> strict_route;
  std::optional<yaml_tree::Json> auto_detect_interface;
  std::optional<yaml_tree::Json> auto_redirect;
  std::optional<yaml_tree::Json> endpoint_independent_nat;
  std::optional<yaml_tree::Json> mtu_v6;
  std::optional<yaml_tree::Json> route_address;
  std::optional<yaml_tree::Json> route_exclude_address;
  std::optional<yaml_tree::Json> include_uid;
  std::optional<yaml_tree::Json> exclude_uid;
  std::optional<yaml_tree::Json> gso;
  std::optional<yaml_tree::Json> file_descriptor;
  std::optional<PairList> users;  // (user name, password) in document order
  std::optional<std::string> certificate;
  std::optional<std::string> client_auth_type;
  std::optional<std::string> client_auth_cert;
  std::optional<std::string> ech_key;
  std::optional<bool> allow_insecure;
  std::optional<std::string> padding_scheme;
  std::optional<bool> enable;
  std::optional<yaml_tree::Json> shadow_tls;
  std::optional<yaml_tree::Json> res_tls;
  std::optional<yaml_tree::Json> jls_config;
  std::optional<yaml_tree::Json> kcp_tun;
  std::optional<yaml_tree::Json> mux_option;
  yaml_tree::Extra extra;  // keys the entry does not know, ordered by key
};

// Reads every pair of one listener mapping (no pairs for a null element).
// "missing field `name`" / "missing field `type`" carry no location: the
// sequence reader gives them the entry's.
koru_common::Result<RawListener, yaml_tree::TreeError> de_listener_entry(yaml_tree::YamlMapAccess& map);

// Reads every pair of a "simple-obfs" mapping.
koru_common::Result<RawSimpleObfs, yaml_tree::TreeError> de_simple_obfs_block(yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
