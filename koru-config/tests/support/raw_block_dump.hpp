#pragma once
// Test helpers for the listener, TUN, DNS and hosts readers: read one
// top-level key of a YAML text the way the root reader does, and dump the
// records as JSON so that cases compare against golden texts.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "document/blocks/dns_block.hpp"
#include "settings/hosts_lan.hpp"
#include "document/blocks/listener_entry.hpp"
#include "document/blocks/tun_block.hpp"
#include "document/blocks/wireguard_peer.hpp"
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"

namespace koru_config::testing {

// The outcome of reading one block: its dump (JSON text; "absent" when the
// block is missing or null) or the error's display text.
struct BlockOutcome {
  bool ok = false;
  std::string text;
};

// Reads the value of `key` of the document's root mapping with
// `read(const YamlNode& value, const SourceMap&) -> Result<json, TreeError>`;
// errors get the value's location when they have none and `key` in front.
using NodeReader = koru_common::Result<nlohmann::json, yaml_tree::TreeError> (*)(const yaml_tree::YamlNode&,
                                                                                 const yaml_tree::SourceMap&);
BlockOutcome read_top_key(std::string_view yaml, std::string_view key, NodeReader read);

// Root-reader forms of the blocks: null (or missing) is absent for "tun" and
// "dns", "hosts" null is an empty table; non-mappings "expected mapping start".
BlockOutcome read_tun(std::string_view yaml);
BlockOutcome read_dns(std::string_view yaml);
BlockOutcome read_hosts(std::string_view yaml);
BlockOutcome read_lan(std::string_view yaml, std::string_view key);
// "listeners": the sequence reader over de_listener_entry.
BlockOutcome read_listeners(std::string_view yaml);

nlohmann::json dump(const RawTun& tun);
nlohmann::json dump(const RawListener& l);
nlohmann::json dump(const RawWireguardPeer& p);
nlohmann::json dump(const RawDns& d);
nlohmann::json dump(const HostsMap& hosts);

}  // namespace koru_config::testing
