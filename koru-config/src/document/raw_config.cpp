// The reader of the top-level mapping: every key is read into its member by
// the top-level table; every other key is set aside and becomes `extra` when
// the mapping ends.

#include "document/raw_config.hpp"

#include <utility>

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using koru_common::fail;
using koru_common::Result;
using yaml_tree::NodeKind;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

using detail::field;
using detail::mapping;
using detail::sequence;

// "find-process-mode": null gives none, a text names the mode.
Result<std::optional<koru_common::FindProcessMode>, TreeError> read_find_process_mode(
    const YamlNode& node, const SourceMap& source) {
  if (node.is_null()) return std::optional<koru_common::FindProcessMode>{};
  auto text = yaml_tree::string_from_node(node, source);
  if (!text) return fail(std::move(text.error()));
  auto mode = koru_common::find_process_mode_from_str(*text);
  if (!mode) return fail(yaml_tree::de_error_custom_string(std::move(mode.error())));
  return std::optional<koru_common::FindProcessMode>(*mode);
}

using M = YamlMapAccess;
using R = RawConfig;

// The top-level keys, in member order (kTopLevelKeys lists them so). Texts
// ("external-controller-tls" and the other two) take booleans and numbers by
// their value; "hosts" reads null as an empty table; "lan-allowed-ips" and
// "lan-disallowed-ips" refuse null.
constexpr auto kTopLevelFields = detail::fields<detail::UnknownKeys::SetAside>(std::array{
    field<&R::port, &M::next_value_opt_u16>("port"),
    field<&R::socks_port, &M::next_value_opt_u16>("socks-port"),
    field<&R::mixed_port, &M::next_value_opt_u16>("mixed-port"),
    field<&R::allow_lan, &M::next_value_opt_bool>("allow-lan"),
    field<&R::bind_address, &M::next_value_opt_string>("bind-address"),
    field<&R::mode, &M::next_value_opt_string>("mode"),
    field<&R::log_level, &M::next_value_opt_string>("log-level"),
    field<&R::ipv6, &M::next_value_opt_bool>("ipv6"),
    field<&R::external_controller, &M::next_value_opt_string>("external-controller"),
    field<&R::external_controller_tls, &yaml_tree::coerce_to_string>("external-controller-tls"),
    field<&R::external_controller_unix, &yaml_tree::coerce_to_string>("external-controller-unix"),
    field<&R::external_controller_pipe, &yaml_tree::coerce_to_string>("external-controller-pipe"),
    field<&R::external_controller_cors, mapping<&deserialize_cors>>("external-controller-cors"),
    field<&R::tls, mapping<&deserialize_controller_tls>>("tls"),
    field<&R::external_ui, &M::next_value_opt_string>("external-ui"),
    field<&R::external_ui_name, &M::next_value_opt_string>("external-ui-name"),
    field<&R::external_ui_url, &M::next_value_opt_string>("external-ui-url"),
    field<&R::secret, &M::next_value_opt_string>("secret"),
    field<&R::dns, mapping<&de_dns_block>>("dns"),
    field<&R::proxies, sequence<&deserialize_proxies>>("proxies"),
    field<&R::proxy_groups, sequence<&deserialize_proxy_groups>>("proxy-groups"),
    field<&R::proxy_providers, mapping<&deserialize_proxy_providers>>("proxy-providers"),
    field<&R::rules, &M::next_value_opt_list>("rules"),
    field<&R::rule_providers, mapping<&deserialize_rule_providers>>("rule-providers"),
    field<&R::sub_rules, mapping<&deserialize_sub_rules>>("sub-rules"),
    field<&R::subscriptions, sequence<&deserialize_subscriptions>>("subscriptions"),
    field<&R::strict, &M::next_value_opt_bool>("strict"),
    field<&R::tproxy_port, &M::next_value_opt_u16>("tproxy-port"),
    field<&R::redir_port, &M::next_value_opt_u16>("redir-port"),
    field<&R::tproxy_sni, &M::next_value_opt_bool>("tproxy-sni"),
    field<&R::routing_mark, &M::next_value_opt_u32>("routing-mark"),
    field<&R::interface_name, &M::next_value_opt_string>("interface-name"),
    field<&R::unified_delay, &M::next_value_opt_bool>("unified-delay"),
    field<&R::global_client_fingerprint, &M::next_value_opt_string>("global-client-fingerprint"),
    field<&R::global_ua, &M::next_value_opt_string>("global-ua"),
    field<&R::tcp_connect_timeout, &M::next_value_opt_u64>("tcp-connect-timeout"),
    field<&R::tcp_concurrent, &M::next_value_opt_bool>("tcp-concurrent"),
    field<&R::find_process_mode, &read_find_process_mode>("find-process-mode"),
    field<&R::connection_notes, &M::next_value_opt_bool>("connection-notes"),
    field<&R::logbook, mapping<&deserialize_enable_block>>("logbook"),
    field<&R::traffic_ledger, mapping<&deserialize_enable_hosts_apps>>("traffic-ledger"),
    field<&R::hosts, &read_hosts_value>("hosts"),
    field<&R::sniffer, mapping<&deserialize_sniffer>>("sniffer"),
    field<&R::listeners, sequence<&deserialize_listeners>>("listeners"),
    field<&R::authentication, &M::next_value_opt_list>("authentication"),
    field<&R::skip_auth_prefixes, &M::next_value_opt_list>("skip-auth-prefixes"),
    field<&R::lan_allowed_ips, &read_lan_ips>("lan-allowed-ips"),
    field<&R::lan_disallowed_ips, &read_lan_ips>("lan-disallowed-ips"),
    field<&R::geodata, mapping<&deserialize_geodata>>("geodata"),
    field<&R::geox_url, mapping<&deserialize_geox_url>>("geox-url"),
    field<&R::geo_auto_update, &M::next_value_opt_bool>("geo-auto-update"),
    field<&R::geo_update_interval, &M::next_value_opt_u32>("geo-update-interval"),
    field<&R::geodata_mode, &M::next_value_opt_bool>("geodata-mode"),
    field<&R::geodata_loader, &M::next_value_opt_string>("geodata-loader"),
    field<&R::geosite_matcher, &M::next_value_opt_string>("geosite-matcher"),
    field<&R::tun, mapping<&de_tun_block>>("tun"),
    field<&R::max_connections, &M::next_value_opt_u64>("max-connections"),
    field<&R::tcp_keepalive, &M::next_value_opt_bool>("tcp-keepalive"),
    field<&R::tcp_keepalive_idle, &M::next_value_opt_u64>("tcp-keepalive-idle"),
    field<&R::tcp_keepalive_interval, &M::next_value_opt_u64>("tcp-keepalive-interval"),
    field<&R::tcp_keepalive_probes, &M::next_value_opt_u32>("tcp-keepalive-probes"),
    field<&R::tcp_idle_timeout, &M::next_value_opt_u64>("tcp-idle-timeout"),
    field<&R::firewall, &M::next_value_opt_json>("firewall"),
    field<&R::udp, &M::next_value_opt_json>("udp"),
    field<&R::udp_timeout, &M::next_value_opt_json>("udp-timeout"),
    field<&R::keep_alive_idle, &M::next_value_opt_u64>("keep-alive-idle"),
    field<&R::keep_alive_interval, &M::next_value_opt_u64>("keep-alive-interval"),
    field<&R::disable_keep_alive, &M::next_value_opt_bool>("disable-keep-alive"),
    field<&R::profile, mapping<&de_profile_block>>("profile"),
    field<&R::ntp, mapping<&de_ntp_block>>("ntp"),
});
static_assert(kTopLevelFields.keys.size() == kTopLevelKeyCount);

}  // namespace

const std::array<std::string_view, kTopLevelKeyCount> kTopLevelKeys = kTopLevelFields.keys;

int top_level_key_index(std::string_view key) noexcept { return kTopLevelFields.index_of(key); }

Result<RawConfig, TreeError> RawConfig::deserialize(YamlMapAccess& map) {
  return detail::read_block(map, kTopLevelFields);
}

namespace yaml_tree {

Result<RawConfig, TreeError> read_document(std::string_view text) {
  auto doc = parse_tree(text);
  if (!doc) return fail(std::move(doc.error()));
  const YamlNode& root = doc->root;
  if (!root.is_null() && root.kind() != NodeKind::Map) {
    TreeError err = TreeError::custom("expected mapping start");
    err.locate(root.referenced);
    return fail(std::move(err));
  }
  YamlMapAccess map(root, doc->source);
  auto rec = RawConfig::deserialize(map);
  if (!rec) {
    rec.error().locate(root.referenced);
    return fail(std::move(rec.error()));
  }
  return rec;
}

}  // namespace yaml_tree

}  // namespace koru_config
