#include "document/blocks/dns_block.hpp"

#include "document/blocks/block_read.hpp"
#include "document/string_choice.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;

namespace {

koru_common::Result<std::optional<RawNftSet>, TreeError> next_value_nftset(YamlMapAccess& map) {
  return detail::next_value_block<RawNftSet>(map, de_nftset_block);
}

koru_common::Result<std::optional<RawFallbackFilter>, TreeError> next_value_fallback_filter(
    YamlMapAccess& map) {
  return detail::next_value_block<RawFallbackFilter>(map, deserialize_fallback_filter);
}

koru_common::Result<std::optional<std::vector<RawResponseRule>>, TreeError> next_value_response_rules(
    YamlMapAccess& map) {
  return detail::next_value_list<std::vector<RawResponseRule>>(map, deserialize_response_rules);
}

}  // namespace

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
  return detail::next_value_block<NameserverPolicyMap>(map, read_nameserver_policy_map);
}

koru_common::Result<RawNftSet, TreeError> de_nftset_block(YamlMapAccess& map) {
  using N = RawNftSet;
  using M = YamlMapAccess;
  static const detail::FieldTable<N> kFields{
      {"ipv4", &detail::read_into<N, &N::ipv4, &M::next_value_opt_string>},
      {"ipv6", &detail::read_into<N, &N::ipv6, &M::next_value_opt_string>},
      {"timeout", &detail::read_into<N, &N::timeout, &M::next_value_opt_u64>},
  };
  RawNftSet set;
  if (auto read = detail::read_block(map, set, kFields); !read) return fail(std::move(read.error()));
  return set;
}

koru_common::Result<RawDns, TreeError> de_dns_block(YamlMapAccess& map) {
  using D = RawDns;
  using M = YamlMapAccess;
  using detail::read_into;
  constexpr auto text = &M::next_value_opt_string;
  constexpr auto flag = &M::next_value_opt_bool;
  constexpr auto list = &M::next_value_opt_list;
  constexpr auto policy = &next_value_nameserver_policy;
  static const detail::FieldTable<D> kFields{
      {"enable", &read_into<D, &D::enable, flag>},
      {"nftset", &read_into<D, &D::nftset, &next_value_nftset>},
      {"listen", &read_into<D, &D::listen, text>},
      {"enhanced-mode", &read_into<D, &D::enhanced_mode, text>},
      {"fake-ip-range", &read_into<D, &D::fake_ip_range, text>},
      {"fake-ip-range6", &read_into<D, &D::fake_ip_range6, text>},
      {"fake-ip-filter-mode", &read_into<D, &D::fake_ip_filter_mode, text>},
      {"store-fake-ip", &read_into<D, &D::store_fake_ip, flag>},
      {"default-nameserver", &read_into<D, &D::default_nameserver, list>},
      {"nameserver", &read_into<D, &D::nameserver, list>},
      {"fallback", &read_into<D, &D::fallback, list>},
      {"proxy-server-nameserver", &read_into<D, &D::proxy_server_nameserver, list>},
      {"proxy-server-nameserver-policy", &read_into<D, &D::proxy_server_nameserver_policy, policy>},
      {"direct-nameserver", &read_into<D, &D::direct_nameserver, list>},
      {"direct-nameserver-follow-policy", &read_into<D, &D::direct_nameserver_follow_policy, flag>},
      {"fake-ip-filter", &read_into<D, &D::fake_ip_filter, list>},
      {"use-hosts", &read_into<D, &D::use_hosts, flag>},
      {"use-system-hosts", &read_into<D, &D::use_system_hosts, flag>},
      {"nameserver-policy", &read_into<D, &D::nameserver_policy, policy>},
      {"response-rules", &read_into<D, &D::response_rules, &next_value_response_rules>},
      {"nameserver-policy-exclusive", &read_into<D, &D::nameserver_policy_exclusive, flag>},
      {"fallback-filter", &read_into<D, &D::fallback_filter, &next_value_fallback_filter>},
      {"prefer-h3", &read_into<D, &D::prefer_h3, flag>},
  };
  RawDns dns;
  if (auto read = detail::read_block(map, dns, kFields); !read) return fail(std::move(read.error()));
  return dns;
}

}  // namespace koru_config
