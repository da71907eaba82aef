#pragma once
// The top-level "dns" block as written, with its "nftset" sub-block and the
// two nameserver-policy mappings. Words, addresses, ranges, nameserver URLs
// and patterns are judged when the DNS section is built.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <koru_common/result.hpp>
#include "document/blocks/section_dns_rules.hpp"
#include "document/yaml_values.hpp"

namespace koru_config {

struct RawNftSet {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::optional<std::uint64_t> timeout;
  yaml_tree::Extra extra;
};

// The value of one policy pattern: one nameserver text, or a list of them
// (possibly empty). The form written is kept.
struct RawNspValue {
  std::variant<std::string, std::vector<std::string>> value;

  bool is_one() const noexcept { return value.index() == 0; }
  const std::string& one() const { return std::get<0>(value); }
  const std::vector<std::string>& many() const { return std::get<1>(value); }
  friend bool operator==(const RawNspValue&, const RawNspValue&) = default;
};

// Pattern text to value, in document order; patterns are distinct.
using NameserverPolicyMap = std::vector<std::pair<std::string, RawNspValue>>;

struct RawDns {
  std::optional<bool> enable;
  std::optional<RawNftSet> nftset;
  std::optional<std::string> listen;
  std::optional<std::string> enhanced_mode;
  std::optional<std::string> fake_ip_range;
  std::optional<std::string> fake_ip_range6;
  std::optional<std::string> fake_ip_filter_mode;
  std::optional<bool> store_fake_ip;
  std::optional<std::vector<std::string>> default_nameserver;
  std::optional<std::vector<std::string>> nameserver;
  std::optional<std::vector<std::string>> fallback;
  std::optional<std::vector<std::string>> proxy_server_nameserver;
  std::optional<NameserverPolicyMap> proxy_server_nameserver_policy;
  std::optional<std::vector<std::string>> direct_nameserver;
  std::optional<bool> direct_nameserver_follow_policy;
  std::optional<std::vector<std::string>> fake_ip_filter;
  std::optional<bool> use_hosts;
  std::optional<bool> use_system_hosts;
  std::optional<NameserverPolicyMap> nameserver_policy;
  std::optional<std::vector<RawResponseRule>> response_rules;
  std::optional<bool> nameserver_policy_exclusive;
  std::optional<RawFallbackFilter> fallback_filter;
  std::optional<bool> prefer_h3;
  yaml_tree::Extra extra;  // keys the block does not know, ordered by key
};

// Reads every pair of the "dns" mapping; the caller puts "dns" in front of an
// error's path.
koru_common::Result<RawDns, yaml_tree::TreeError> de_dns_block(yaml_tree::YamlMapAccess& map);

// Reads every pair of the "nftset" mapping.
koru_common::Result<RawNftSet, yaml_tree::TreeError> de_nftset_block(yaml_tree::YamlMapAccess& map);

// The pending value as an optional policy map: null gives none, a mapping its
// patterns, any other kind "expected mapping start".
koru_common::Result<std::optional<NameserverPolicyMap>, yaml_tree::TreeError> next_value_nameserver_policy(
    yaml_tree::YamlMapAccess& map);

// Every pair of a policy mapping; a value that is neither a string nor a
// sequence of strings fails with "data did not match any variant of RawNspValue".
koru_common::Result<NameserverPolicyMap, yaml_tree::TreeError> read_nameserver_policy_map(
    yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
