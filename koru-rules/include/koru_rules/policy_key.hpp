#pragma once
// Checks of the domain patterns written in the DNS section and the other
// domain lists of the configuration (hosts, fallback-filter.domain,
// nameserver-policy, fake-ip-filter, sniffer lists), the split of a
// nameserver-policy key into its entries, and the warning for a policy key
// that an earlier key already covers. Warnings go to koru_config::dns_parser.

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "koru_common/result.hpp"

namespace koru_rules::policy_key {

// Success (also after a warning) or, in strict mode, the error text.
koru_common::Result<void, std::string> check_domain_pattern(std::string_view field, std::string_view pattern,
                                                            bool strict);

// The entries of a key: "geosite:<code>", "rule-set:<name>" or domain patterns.
std::vector<std::string> parse_policy_key(std::string_view key);

// One nameserver text or a list of them.
using PolicyValue = std::variant<std::string, std::vector<std::string>>;

struct EarlierKey {
  std::string key;
  PolicyValue value;
  std::function<bool(std::string_view)> matcher;  // whether the key covers a name
};

// Logs at most one warning when an earlier key with another value already
// covers this key's name.
void check_policy_key_order(std::string_view key, const PolicyValue& value,
                            const std::vector<EarlierKey>& earlier);

}  // namespace koru_rules::policy_key
