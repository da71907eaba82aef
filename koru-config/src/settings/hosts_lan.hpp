#pragma once
// The top-level "hosts" table and the "lan-allowed-ips" / "lan-disallowed-ips"
// lists, as written: names, addresses and ranges are kept as texts.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

// One host entry: one address text, or a list of them (possibly empty). The
// form written is kept.
struct HostsValue {
  std::variant<std::string, std::vector<std::string>> value;

  bool is_one() const noexcept { return value.index() == 0; }
  const std::string& one() const { return std::get<0>(value); }
  const std::vector<std::string>& many() const { return std::get<1>(value); }
  friend bool operator==(const HostsValue&, const HostsValue&) = default;
};

// The host table in document order; keys are distinct.
using HostsMap = std::vector<std::pair<std::string, HostsValue>>;

// Reads every pair of the "hosts" mapping (no pairs for a null value).
koru_common::Result<HostsMap, yaml_tree::TreeError> read_hosts_map(yaml_tree::YamlMapAccess& map);

// The value of "hosts" as the root document reads it: a mapping is read by
// read_hosts_map, null gives an empty table, any other kind fails with
// "expected mapping start" at the value.
koru_common::Result<HostsMap, yaml_tree::TreeError> read_hosts_value(const yaml_tree::YamlNode& node,
                                                                     const yaml_tree::SourceMap& source);

// The value node of a LAN key: a sequence of texts. Null fails with
// "lan-*-ips must be a list of CIDRs, not null; remove the key or supply []".
koru_common::Result<std::vector<std::string>, yaml_tree::TreeError> read_lan_ips(
    const yaml_tree::YamlNode& node, const yaml_tree::SourceMap& source);

}  // namespace koru_config
