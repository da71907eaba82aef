#include "koru_config/dns_block.hpp"

#include "block_extra.hpp"
#include "string_choice.hpp"
#include "block_read.hpp"

namespace koru_config {

using koru_common::fail;
using yaml_tree::NodeKind;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;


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

koru_common::Result<std::optional<NameserverPolicyMap>, TreeError> next_value_nameserver_policy(YamlMapAccess& map) {
  const yaml_tree::SourceMap& source = map.source();
  return detail::next_value_nested<NameserverPolicyMap>(map, NodeKind::Map, "expected mapping start",
                                                [&](const YamlNode& node) {
                                                  YamlMapAccess nested(node, source);
                                                  return read_nameserver_policy_map(nested);
                                                });
}

koru_common::Result<RawNftSet, TreeError> de_nftset_block(YamlMapAccess& map) {
  RawNftSet set;
  detail::SetAsidePairs unknown;
  TreeError err;
  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    bool ok = true;
    if (**key == "ipv4") ok = detail::store(map.next_value_opt_string(), set.ipv4, err);
    else if (**key == "ipv6") ok = detail::store(map.next_value_opt_string(), set.ipv6, err);
    else if (**key == "timeout") ok = detail::store(map.next_value_opt_u64(), set.timeout, err);
    else if (auto kept = unknown.take(map, std::move(**key)); !kept) return fail(std::move(kept.error()));
    if (!ok) return fail(std::move(err));
  }
  auto extra = std::move(unknown).into_extra();
  if (!extra) return fail(std::move(extra.error()));
  set.extra = std::move(*extra);
  return set;
}

koru_common::Result<RawDns, TreeError> de_dns_block(YamlMapAccess& map) {
  RawDns d;
  detail::SetAsidePairs unknown;
  TreeError err;
  const yaml_tree::SourceMap& source = map.source();
  while (true) {
    auto key = map.next_key_string();
    if (!key) return fail(std::move(key.error()));
    if (!*key) break;
    const std::string& k = **key;
    bool ok;
    if (k == "enable") ok = detail::store(map.next_value_opt_bool(), d.enable, err);
    else if (k == "nftset")
      ok = detail::store(detail::next_value_nested<RawNftSet>(map, NodeKind::Map, "expected mapping start",
                                                      [&](const YamlNode& node) {
                                                        YamlMapAccess nested(node, source);
                                                        return de_nftset_block(nested);
                                                      }),
                         d.nftset, err);
    else if (k == "listen") ok = detail::store(map.next_value_opt_string(), d.listen, err);
    else if (k == "enhanced-mode") ok = detail::store(map.next_value_opt_string(), d.enhanced_mode, err);
    else if (k == "fake-ip-range") ok = detail::store(map.next_value_opt_string(), d.fake_ip_range, err);
    else if (k == "fake-ip-range6") ok = detail::store(map.next_value_opt_string(), d.fake_ip_range6, err);
    else if (k == "fake-ip-filter-mode") ok = detail::store(map.next_value_opt_string(), d.fake_ip_filter_mode, err);
    else if (k == "store-fake-ip") ok = detail::store(map.next_value_opt_bool(), d.store_fake_ip, err);
    else if (k == "default-nameserver") ok = detail::store(map.next_value_opt_list(), d.default_nameserver, err);
    else if (k == "nameserver") ok = detail::store(map.next_value_opt_list(), d.nameserver, err);
    else if (k == "fallback") ok = detail::store(map.next_value_opt_list(), d.fallback, err);
    else if (k == "proxy-server-nameserver")
      ok = detail::store(map.next_value_opt_list(), d.proxy_server_nameserver, err);
    else if (k == "proxy-server-nameserver-policy")
      ok = detail::store(next_value_nameserver_policy(map), d.proxy_server_nameserver_policy, err);
    else if (k == "direct-nameserver") ok = detail::store(map.next_value_opt_list(), d.direct_nameserver, err);
    else if (k == "direct-nameserver-follow-policy")
      ok = detail::store(map.next_value_opt_bool(), d.direct_nameserver_follow_policy, err);
    else if (k == "fake-ip-filter") ok = detail::store(map.next_value_opt_list(), d.fake_ip_filter, err);
    else if (k == "use-hosts") ok = detail::store(map.next_value_opt_bool(), d.use_hosts, err);
    else if (k == "use-system-hosts") ok = detail::store(map.next_value_opt_bool(), d.use_system_hosts, err);
    else if (k == "nameserver-policy") ok = detail::store(next_value_nameserver_policy(map), d.nameserver_policy, err);
    else if (k == "response-rules")
      ok = detail::store(detail::next_value_nested<std::vector<RawResponseRule>>(
                             map, NodeKind::Seq, "expected sequence start",
                             [&](const YamlNode& node) { return deserialize_response_rules(node.as_seq(), source); }),
                         d.response_rules, err);
    else if (k == "nameserver-policy-exclusive")
      ok = detail::store(map.next_value_opt_bool(), d.nameserver_policy_exclusive, err);
    else if (k == "fallback-filter")
      ok = detail::store(detail::next_value_nested<RawFallbackFilter>(map, NodeKind::Map, "expected mapping start",
                                                              [&](const YamlNode& node) {
                                                                YamlMapAccess nested(node, source);
                                                                return deserialize_fallback_filter(nested);
                                                              }),
                         d.fallback_filter, err);
    else if (k == "prefer-h3") ok = detail::store(map.next_value_opt_bool(), d.prefer_h3, err);
    else {
      auto kept = unknown.take(map, std::move(**key));
      if (!kept) return fail(std::move(kept.error()));
      ok = true;
    }
    if (!ok) return fail(std::move(err));
  }
  auto extra = std::move(unknown).into_extra();
  if (!extra) return fail(std::move(extra.error()));
  d.extra = std::move(*extra);
  return d;
}

}  // namespace koru_config
