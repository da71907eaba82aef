#include "document/blocks/dns_block.hpp"

#include "document/blocks/block_fields.hpp"
#include "document/string_choice.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;

koru_common::Result<NameserverPolicyMap, TreeError> read_nameserver_policy_map(YamlMapAccess& map) {
  NameserverPolicyMap policy;
  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    auto value = detail::next_value_text_or_texts(map, "data did not match any variant of RawNspValue");
    if (!value) return fail(std::move(value.error()));
    policy.emplace_back(std::move(**key), RawNspValue{std::move(*value)});
  }
  return policy;
}

koru_common::Result<std::optional<NameserverPolicyMap>, TreeError> next_value_nameserver_policy(
    YamlMapAccess& map) {
  return detail::next_value_mapping<&read_nameserver_policy_map>(map);
}

namespace {

using detail::field;
using detail::mapping;
using detail::sequence;
using D = RawDns;
using M = YamlMapAccess;
using N = RawNftSet;

constexpr auto kNftSetFields = detail::fields<detail::UnknownKeys::SetAside>(std::array{
    field<&N::ipv4, &M::next_value_opt_string>("ipv4"),
    field<&N::ipv6, &M::next_value_opt_string>("ipv6"),
    field<&N::timeout, &M::next_value_opt_u64>("timeout"),
});

constexpr auto text = &M::next_value_opt_string;
constexpr auto flag = &M::next_value_opt_bool;
constexpr auto list = &M::next_value_opt_list;
constexpr auto policy = &next_value_nameserver_policy;

constexpr auto kDnsFields = detail::fields<detail::UnknownKeys::SetAside>(std::array{
    field<&D::enable, flag>("enable"),
    field<&D::nftset, mapping<&de_nftset_block>>("nftset"),
    field<&D::listen, text>("listen"),
    field<&D::enhanced_mode, text>("enhanced-mode"),
    field<&D::fake_ip_range, text>("fake-ip-range"),
    field<&D::fake_ip_range6, text>("fake-ip-range6"),
    field<&D::fake_ip_filter_mode, text>("fake-ip-filter-mode"),
    field<&D::store_fake_ip, flag>("store-fake-ip"),
    field<&D::default_nameserver, list>("default-nameserver"),
    field<&D::nameserver, list>("nameserver"),
    field<&D::fallback, list>("fallback"),
    field<&D::proxy_server_nameserver, list>("proxy-server-nameserver"),
    field<&D::proxy_server_nameserver_policy, policy>("proxy-server-nameserver-policy"),
    field<&D::direct_nameserver, list>("direct-nameserver"),
    field<&D::direct_nameserver_follow_policy, flag>("direct-nameserver-follow-policy"),
    field<&D::fake_ip_filter, list>("fake-ip-filter"),
    field<&D::use_hosts, flag>("use-hosts"),
    field<&D::use_system_hosts, flag>("use-system-hosts"),
    field<&D::nameserver_policy, policy>("nameserver-policy"),
    field<&D::response_rules, sequence<&deserialize_response_rules>>("response-rules"),
    field<&D::nameserver_policy_exclusive, flag>("nameserver-policy-exclusive"),
    field<&D::fallback_filter, mapping<&deserialize_fallback_filter>>("fallback-filter"),
    field<&D::prefer_h3, flag>("prefer-h3"),
});

}  // namespace

koru_common::Result<RawNftSet, TreeError> de_nftset_block(YamlMapAccess& map) {
  return detail::read_block(map, kNftSetFields);
}

koru_common::Result<RawDns, TreeError> de_dns_block(YamlMapAccess& map) {
  return detail::read_block(map, kDnsFields);
}

}  // namespace koru_config
