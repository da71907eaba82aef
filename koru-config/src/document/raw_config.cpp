// The walk of the top-level mapping: every key is matched against the
// top-level key table and its field read once; every other key is set aside
// and becomes `extra` when the mapping ends.

#include <bitset>
#include <functional>
#include "document/raw_config.hpp"
#include <type_traits>
#include <utility>

#include "document/blocks/block_extra.hpp"
#include "document/blocks/block_read.hpp"
#include "document/blocks/keyed_block.hpp"

namespace koru_config {

using koru_common::fail;
using koru_common::Result;
using yaml_tree::NodeKind;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

// Names are 3 to 25 bytes long; a key of any other length is not one of them.
constexpr std::size_t kMaxKeyLength = 25;

// Key indices grouped by length, each group in field order.
struct LengthIndex {
  std::array<std::array<std::int8_t, kTopLevelKeyCount>, kMaxKeyLength + 1> by_length{};
  std::array<std::uint8_t, kMaxKeyLength + 1> count{};
};

constexpr LengthIndex build_length_index() {
  LengthIndex index;
  for (std::size_t i = 0; i < kTopLevelKeyCount; ++i) {
    const std::size_t len = kTopLevelKeys[i].size();
    index.by_length[len][index.count[len]++] = static_cast<std::int8_t>(i);
  }
  return index;
}

constexpr LengthIndex kLengthIndex = build_length_index();

static_assert([] {
  for (auto key : kTopLevelKeys) {
    if (key.size() < 3 || key.size() > kMaxKeyLength) return false;
  }
  return true;
}());

// Reads the pending value of the map access into one field of the record.
using FieldReader = Result<void, TreeError> (*)(YamlMapAccess&, RawConfig&);

using detail::store_field;

// A field read by one of the map access's value readers, which locate their
// errors and put the key in front themselves.
template <auto Member, auto Reader>
Result<void, TreeError> value(YamlMapAccess& map, RawConfig& rec) {
  return store_field(rec.*Member, std::invoke(Reader, map));
}

// A text read leniently: booleans and numbers by their value.
template <auto Member>
Result<void, TreeError> lenient_text(YamlMapAccess& map, RawConfig& rec) {
  return store_field(rec.*Member, map.next_value_with([](const YamlNode& node, const SourceMap&) {
    return yaml_tree::coerce_to_string(node);
  }));
}

// A block: null leaves the field absent, a mapping is read by `Reader` through
// a fresh map access of its own, anything else fails with "expected mapping start".
template <auto Member, auto Reader>
Result<void, TreeError> mapping_block(YamlMapAccess& map, RawConfig& rec) {
  using T = typename std::remove_cvref_t<decltype(rec.*Member)>::value_type;
  return store_field(rec.*Member, detail::next_value_block<T>(map, Reader));
}

// "hosts": a null value is an empty table (present), a mapping goes to the
// table reader, anything else fails with "expected mapping start".
Result<void, TreeError> hosts_block(YamlMapAccess& map, RawConfig& rec) {
  auto taken = map.take_value();
  if (!taken) return fail(std::move(taken.error()));
  const YamlNode& node = **taken;
  auto table = read_hosts_value(node, map.source());
  if (!table) return fail(map.attach(std::move(table.error()), node));
  rec.hosts.emplace(std::move(*table));
  return {};
}

// A list of entries: null leaves the field absent, a sequence hands its
// elements to `Reader`, anything else fails with "expected sequence start".
template <auto Member, auto Reader>
Result<void, TreeError> sequence_block(YamlMapAccess& map, RawConfig& rec) {
  using T = typename std::remove_cvref_t<decltype(rec.*Member)>::value_type;
  return store_field(rec.*Member, detail::next_value_list<T>(map, Reader));
}

Result<void, TreeError> find_process_mode(YamlMapAccess& map, RawConfig& rec) {
  auto read = map.next_value_with(
      [](const YamlNode& node,
         const SourceMap& source) -> Result<std::optional<koru_common::FindProcessMode>, TreeError> {
        if (node.is_null()) return std::optional<koru_common::FindProcessMode>{};
        auto text = yaml_tree::string_from_node(node, source);
        if (!text) return fail(std::move(text.error()));
        auto mode = koru_common::find_process_mode_from_str(*text);
        if (!mode) return fail(yaml_tree::de_error_custom_string(std::move(mode.error())));
        return std::optional<koru_common::FindProcessMode>(*mode);
      });
  return store_field(rec.find_process_mode, std::move(read));
}

// "lan-allowed-ips" and "lan-disallowed-ips": null is refused.
template <auto Member>
Result<void, TreeError> lan_ips(YamlMapAccess& map, RawConfig& rec) {
  return store_field(rec.*Member, map.next_value_with(read_lan_ips));
}

using M = YamlMapAccess;
using R = RawConfig;

// One reader per top-level key, in field order.
constexpr std::array<FieldReader, kTopLevelKeyCount> kReaders{
    &value<&R::port, &M::next_value_opt_u16>,
    &value<&R::socks_port, &M::next_value_opt_u16>,
    &value<&R::mixed_port, &M::next_value_opt_u16>,
    &value<&R::allow_lan, &M::next_value_opt_bool>,
    &value<&R::bind_address, &M::next_value_opt_string>,
    &value<&R::mode, &M::next_value_opt_string>,
    &value<&R::log_level, &M::next_value_opt_string>,
    &value<&R::ipv6, &M::next_value_opt_bool>,
    &value<&R::external_controller, &M::next_value_opt_string>,
    &lenient_text<&R::external_controller_tls>,
    &lenient_text<&R::external_controller_unix>,
    &lenient_text<&R::external_controller_pipe>,
    &mapping_block<&R::external_controller_cors, &deserialize_cors>,
    &mapping_block<&R::tls, &deserialize_controller_tls>,
    &value<&R::external_ui, &M::next_value_opt_string>,
    &value<&R::external_ui_name, &M::next_value_opt_string>,
    &value<&R::external_ui_url, &M::next_value_opt_string>,
    &value<&R::secret, &M::next_value_opt_string>,
    &mapping_block<&R::dns, &de_dns_block>,
    &sequence_block<&R::proxies, &deserialize_proxies>,
    &sequence_block<&R::proxy_groups, &deserialize_proxy_groups>,
    &mapping_block<&R::proxy_providers, &deserialize_proxy_providers>,
    &value<&R::rules, &M::next_value_opt_list>,
    &mapping_block<&R::rule_providers, &deserialize_rule_providers>,
    &mapping_block<&R::sub_rules, &deserialize_sub_rules>,
    &sequence_block<&R::subscriptions, &deserialize_subscriptions>,
    &value<&R::strict, &M::next_value_opt_bool>,
    &value<&R::tproxy_port, &M::next_value_opt_u16>,
    &value<&R::redir_port, &M::next_value_opt_u16>,
    &value<&R::tproxy_sni, &M::next_value_opt_bool>,
    &value<&R::routing_mark, &M::next_value_opt_u32>,
    &value<&R::interface_name, &M::next_value_opt_string>,
    &value<&R::unified_delay, &M::next_value_opt_bool>,
    &value<&R::global_client_fingerprint, &M::next_value_opt_string>,
    &value<&R::global_ua, &M::next_value_opt_string>,
    &value<&R::tcp_connect_timeout, &M::next_value_opt_u64>,
    &value<&R::tcp_concurrent, &M::next_value_opt_bool>,
    &find_process_mode,
    &value<&R::connection_notes, &M::next_value_opt_bool>,
    &mapping_block<&R::logbook, &deserialize_enable_block>,
    &mapping_block<&R::traffic_ledger, &deserialize_enable_hosts_apps>,
    &hosts_block,
    &mapping_block<&R::sniffer, &deserialize_sniffer>,
    &sequence_block<&R::listeners, &deserialize_listeners>,
    &value<&R::authentication, &M::next_value_opt_list>,
    &value<&R::skip_auth_prefixes, &M::next_value_opt_list>,
    &lan_ips<&R::lan_allowed_ips>,
    &lan_ips<&R::lan_disallowed_ips>,
    &mapping_block<&R::geodata, &deserialize_geodata>,
    &mapping_block<&R::geox_url, &deserialize_geox_url>,
    &value<&R::geo_auto_update, &M::next_value_opt_bool>,
    &value<&R::geo_update_interval, &M::next_value_opt_u32>,
    &value<&R::geodata_mode, &M::next_value_opt_bool>,
    &value<&R::geodata_loader, &M::next_value_opt_string>,
    &value<&R::geosite_matcher, &M::next_value_opt_string>,
    &mapping_block<&R::tun, &de_tun_block>,
    &value<&R::max_connections, &M::next_value_opt_u64>,
    &value<&R::tcp_keepalive, &M::next_value_opt_bool>,
    &value<&R::tcp_keepalive_idle, &M::next_value_opt_u64>,
    &value<&R::tcp_keepalive_interval, &M::next_value_opt_u64>,
    &value<&R::tcp_keepalive_probes, &M::next_value_opt_u32>,
    &value<&R::tcp_idle_timeout, &M::next_value_opt_u64>,
    &value<&R::firewall, &M::next_value_opt_json>,
    &value<&R::udp, &M::next_value_opt_json>,
    &value<&R::udp_timeout, &M::next_value_opt_json>,
    &value<&R::keep_alive_idle, &M::next_value_opt_u64>,
    &value<&R::keep_alive_interval, &M::next_value_opt_u64>,
    &value<&R::disable_keep_alive, &M::next_value_opt_bool>,
    &mapping_block<&R::profile, &de_profile_block>,
    &mapping_block<&R::ntp, &de_ntp_block>,
};

}  // namespace

int top_level_key_index(std::string_view key) noexcept {
  if (key.size() > kMaxKeyLength) return -1;
  const std::size_t len = key.size();
  for (std::uint8_t i = 0; i < kLengthIndex.count[len]; ++i) {
    const int index = kLengthIndex.by_length[len][i];
    if (kTopLevelKeys[static_cast<std::size_t>(index)] == key) return index;
  }
  return -1;
}

Result<RawConfig, TreeError> RawConfig::deserialize(YamlMapAccess& map) {
  RawConfig rec;
  std::bitset<kTopLevelKeyCount> seen;
  detail::SetAsidePairs unknown;
  for (;;) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const int index = top_level_key_index(**key);
    if (index < 0) {
      auto kept = unknown.take(map, std::move(**key));
      if (!kept) return fail(std::move(kept.error()));
      continue;
    }
    const auto field = static_cast<std::size_t>(index);
    if (seen.test(field))
      return fail(yaml_tree::de_error_custom("duplicate field `{}`", kTopLevelKeys[field]));
    auto read = kReaders[field](map, rec);
    if (!read) return fail(std::move(read.error()));
    seen.set(field);
  }
  if (auto done = detail::finish_extra(rec, std::move(unknown)); !done) return fail(std::move(done.error()));
  return rec;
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
