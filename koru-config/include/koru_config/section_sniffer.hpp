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
#include <koru_config/yaml_values.hpp>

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

// The sniffer settings of a running core. Default-constructed it holds the
// settings used without a "sniffer" block (see defaults()).
struct SnifferConfig {
  bool enable = false;
  std::vector<std::uint16_t> tls_ports{443, 8443};
  std::vector<std::uint16_t> http_ports{80, 8080, 8880};
  std::vector<std::uint16_t> quic_ports;
  // A destination that is already a domain is sniffed only when listed here.
  std::set<std::string> force_domain;
  // A sniffed name listed here is ignored.
  std::set<std::string> skip_domain;
  std::chrono::nanoseconds timeout = std::chrono::milliseconds(100);
  bool parse_pure_ip = true;
  bool override_destination = false;

  // Sniffing off; TLS on 443 and 8443, HTTP on 80, 8080 and 8880, no QUIC
  // ports; 100 ms for the first bytes; pure-IP parsing on, no destination override.
  static SnifferConfig defaults() { return SnifferConfig{}; }
};

}  // namespace koru_config
