#pragma once
// The "sniffer" block as written, its per-protocol port lists, and the
// sniffer settings the core runs with when a document has no sniffer block.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <koru_common/result.hpp>
#include <koru_config/sniffer_config.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

// At most this many entries in "sniff".
inline constexpr std::size_t kMaxSniffEntries = 32;
// At most this many ports in one port list, repeats included.
inline constexpr std::size_t kMaxSniffPorts = 65536;

// One entry of "sniff": its ports in the order written, ranges expanded in
// ascending order, repeats kept.
struct RawSniffProtocol {
  std::optional<std::vector<std::uint16_t>> ports;
  yaml_tree::Extra extra;
};

struct RawSniffer {
  std::optional<bool> enable;
  std::optional<std::uint64_t> timeout;  // milliseconds
  std::optional<bool> parse_pure_ip;
  std::optional<bool> override_destination;
  std::optional<bool> force_dns_mapping;
  // Entry names exactly as written (case included); no order.
  std::optional<std::unordered_map<std::string, RawSniffProtocol>> sniff;
  std::optional<std::vector<std::string>> force_domain;
  std::optional<std::vector<std::string>> skip_domain;
  yaml_tree::Extra extra;
};

koru_common::Result<RawSniffer, yaml_tree::TreeError> deserialize_sniffer(yaml_tree::YamlMapAccess& map);
koru_common::Result<RawSniffProtocol, yaml_tree::TreeError> deserialize_sniff_protocol(
    yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
