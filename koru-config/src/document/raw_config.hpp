#pragma once
// The configuration document as written: one optional field per top-level key
// (in the order of kTopLevelKeys) and `extra` for every key the core does not
// know. The record says what the document says and nothing more: no defaults,
// no relations between keys. The configuration build gives the values their
// meaning and reports the keys of every `extra`.
//
//   auto raw = koru_config::yaml_tree::read_document(text);
//   if (!raw) return error(raw.error().to_string());  // "line 3 column 13: mixed-port: invalid u16"
//   if (raw->mixed_port) ...

#include <array>
#include <cstdint>
#include <koru_common/enums.hpp>
#include <koru_common/result.hpp>
#include "document/blocks/dns_block.hpp"
#include "settings/hosts_lan.hpp"
#include "document/blocks/listener_entry.hpp"
#include "document/blocks/ntp_block.hpp"
#include "document/blocks/profile_block.hpp"
#include "document/blocks/sections.hpp"
#include "document/blocks/tun_block.hpp"
#include "document/yaml_tree.hpp"
#include "document/yaml_values.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace koru_config {

// The top-level keys, in field order (the texts of the reader's table).
inline constexpr std::size_t kTopLevelKeyCount = 70;
extern const std::array<std::string_view, kTopLevelKeyCount> kTopLevelKeys;

// The field index of a top-level key (exact, case-sensitive match), or -1.
int top_level_key_index(std::string_view key) noexcept;

struct RawConfig {
  // Inbounds, mode and logging.
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> socks_port;
  std::optional<std::uint16_t> mixed_port;
  std::optional<bool> allow_lan;
  std::optional<std::string> bind_address;
  std::optional<std::string> mode;       // as written; parsed by the build
  std::optional<std::string> log_level;  // as written
  std::optional<bool> ipv6;

  // Controller and web UI.
  std::optional<std::string> external_controller;
  std::optional<std::string> external_controller_tls;   // booleans and numbers as text
  std::optional<std::string> external_controller_unix;  // booleans and numbers as text
  std::optional<std::string> external_controller_pipe;  // booleans and numbers as text
  std::optional<RawControllerCors> external_controller_cors;
  std::optional<RawControllerTls> tls;
  std::optional<std::string> external_ui;
  std::optional<std::string> external_ui_name;
  std::optional<std::string> external_ui_url;
  std::optional<std::string> secret;

  // Sections.
  std::optional<RawDns> dns;
  std::optional<std::vector<RawProxy>> proxies;
  std::optional<std::vector<RawProxyGroup>> proxy_groups;
  std::optional<RawProxyProviders> proxy_providers;  // no order of names
  std::optional<std::vector<std::string>> rules;
  std::optional<RawRuleProviders> rule_providers;  // no order of names
  std::optional<SubRules> sub_rules;               // no order of names
  std::optional<std::vector<RawSubscription>> subscriptions;

  // General behaviour.
  std::optional<bool> strict;
  std::optional<std::uint16_t> tproxy_port;
  std::optional<std::uint16_t> redir_port;
  std::optional<bool> tproxy_sni;
  std::optional<std::uint32_t> routing_mark;
  std::optional<std::string> interface_name;
  std::optional<bool> unified_delay;
  std::optional<std::string> global_client_fingerprint;
  std::optional<std::string> global_ua;
  std::optional<std::uint64_t> tcp_connect_timeout;  // seconds
  std::optional<bool> tcp_concurrent;
  std::optional<koru_common::FindProcessMode> find_process_mode;
  std::optional<bool> connection_notes;
  std::optional<RawLogbook> logbook;
  std::optional<RawTrafficLedger> traffic_ledger;

  // Hosts, sniffer, listeners, authentication and LAN.
  std::optional<HostsMap> hosts;  // document order
  std::optional<RawSniffer> sniffer;
  std::optional<std::vector<RawListener>> listeners;
  std::optional<std::vector<std::string>> authentication;
  std::optional<std::vector<std::string>> skip_auth_prefixes;
  std::optional<std::vector<std::string>> lan_allowed_ips;     // null refused: absent means missing
  std::optional<std::vector<std::string>> lan_disallowed_ips;  // null refused: absent means missing

  // Geodata.
  std::optional<RawGeodata> geodata;
  std::optional<RawGeoxUrl> geox_url;
  std::optional<bool> geo_auto_update;
  std::optional<std::uint32_t> geo_update_interval;
  std::optional<bool> geodata_mode;
  std::optional<std::string> geodata_loader;
  std::optional<std::string> geosite_matcher;

  // TUN, connection limit, keep-alive and timeouts.
  std::optional<RawTun> tun;
  std::optional<std::uint64_t> max_connections;
  std::optional<bool> tcp_keepalive;
  std::optional<std::uint64_t> tcp_keepalive_idle;      // seconds
  std::optional<std::uint64_t> tcp_keepalive_interval;  // seconds
  std::optional<std::uint32_t> tcp_keepalive_probes;
  std::optional<std::uint64_t> tcp_idle_timeout;     // seconds
  std::optional<yaml_tree::Json> firewall;           // no effect at the top level
  std::optional<yaml_tree::Json> udp;                // no effect at the top level
  std::optional<yaml_tree::Json> udp_timeout;        // no effect at the top level
  std::optional<std::uint64_t> keep_alive_idle;      // seconds
  std::optional<std::uint64_t> keep_alive_interval;  // seconds
  std::optional<bool> disable_keep_alive;

  // Small blocks.
  std::optional<RawProfile> profile;
  std::optional<RawNtp> ntp;

  // Keys the core does not know, ordered by key text; never absent.
  yaml_tree::Extra extra;

  // Walks the pairs of the top-level mapping once, in document order, and
  // consumes the map access. Errors that carry no location are given the
  // root's by read_document.
  static koru_common::Result<RawConfig, yaml_tree::TreeError> deserialize(yaml_tree::YamlMapAccess& map);
};

namespace yaml_tree {

// The document entry: parses the text, requires a mapping at the top (a null
// document reads as an empty mapping; anything else fails with "expected
// mapping start") and reads it into a RawConfig. An error without a location
// gets the root's. Runs on the calling thread; a text that nests deeply
// belongs on koru_config::yaml::parse_with_big_stack's thread.
koru_common::Result<RawConfig, TreeError> read_document(std::string_view text);

}  // namespace yaml_tree

}  // namespace koru_config
