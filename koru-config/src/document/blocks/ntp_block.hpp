#pragma once
// The top-level "ntp" block as written: the time client's switch, server,
// port, interval (minutes) and dialer proxy. Ranges and the values that stand
// in for missing keys belong to the configuration build.

#include <cstdint>
#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"
#include <optional>
#include <string>
#include <string_view>

namespace koru_config {

struct RawNtp {
  std::optional<bool> enable;
  std::optional<std::string> server;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> interval;  // minutes
  std::optional<std::string> dialer_proxy;
  std::optional<bool> write_to_system;
  yaml_tree::Extra extra;  // keys the block does not know, ordered by key
};

// The warning of the section checks for "write-to-system: true": the measured
// offset only corrects protocol timestamps.
inline constexpr std::string_view kNtpWriteToSystemIgnored =
    "ntp.write-to-system: ignored \u2014 koru never writes the system clock; the offset adjusts "
    "VMess/REALITY protocol timestamps only";

// Reads every pair of the "ntp" mapping; the caller puts "ntp" in front of an
// error's path.
koru_common::Result<RawNtp, yaml_tree::TreeError> de_ntp_block(yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
