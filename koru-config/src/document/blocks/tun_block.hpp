#pragma once
// The top-level "tun" block as written: the TUN inbound's switch, device,
// MTU, address prefixes, stack, route capture, DNS hijacking and UDP timeout.
// Only forms are checked here; the configuration build judges the values.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

// "auto-route": a YAML boolean, or a YAML string kept as written (a quoted
// "true" is the text true, not the boolean).
struct RawAutoRoute {
  std::variant<bool, std::string> value;

  bool is_bool() const noexcept { return value.index() == 0; }
  bool as_bool() const { return std::get<bool>(value); }
  const std::string& as_text() const { return std::get<std::string>(value); }
  friend bool operator==(const RawAutoRoute&, const RawAutoRoute&) = default;
};

struct RawTun {
  bool enable = false;
  std::optional<std::string> device;
  std::optional<std::uint16_t> mtu;
  std::optional<yaml_tree::Json> inet4_address;
  std::optional<RawAutoRoute> auto_route;
  std::optional<std::string> outbound_interface;
  std::optional<std::vector<std::string>> dns_hijack;
  std::optional<std::uint64_t> udp_timeout;  // seconds
  std::optional<yaml_tree::Json> inet6_address;
  std::optional<yaml_tree::Json> stack;
  std::optional<yaml_tree::Json> strict_route;
  std::optional<yaml_tree::Json> auto_detect_interface;
  std::optional<yaml_tree::Json> auto_redirect;
  std::optional<yaml_tree::Json> endpoint_independent_nat;
  std::optional<yaml_tree::Json> mtu_v6;
  std::optional<yaml_tree::Json> route_address;
  std::optional<yaml_tree::Json> route_exclude_address;
  std::optional<yaml_tree::Json> include_uid;
  std::optional<yaml_tree::Json> exclude_uid;
  yaml_tree::Extra extra;  // keys the block does not know, ordered by key
};

// Reads every pair of the "tun" mapping. Called only for a mapping value; the
// caller puts "tun" in front of an error's path.
koru_common::Result<RawTun, yaml_tree::TreeError> de_tun_block(yaml_tree::YamlMapAccess& map);

// The pending value as an optional RawAutoRoute: null gives none; anything
// but a boolean or a string fails with
// "data did not match any variant of RawAutoRoute".
koru_common::Result<std::optional<RawAutoRoute>, yaml_tree::TreeError> next_value_auto_route(
    yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
