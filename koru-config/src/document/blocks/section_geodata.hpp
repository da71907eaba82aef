#pragma once
// The "geodata" block (with its nested "url" block) and the "geox-url" block
// as written.

#include <cstdint>
#include <optional>
#include <string>

#include <koru_common/result.hpp>
#include "document/yaml_values.hpp"

namespace koru_config {

struct RawGeodataUrl {
  std::optional<std::string> mmdb;
  std::optional<std::string> asn;
  std::optional<std::string> geosite;
  yaml_tree::Extra extra;
};

struct RawGeodata {
  std::optional<std::string> mmdb_path;
  std::optional<std::string> asn_path;
  std::optional<std::string> geosite_path;
  std::optional<bool> auto_update;
  std::optional<std::uint32_t> auto_update_interval;  // hours
  std::optional<RawGeodataUrl> url;
  std::optional<std::string> proxy;
  std::optional<yaml_tree::Json> geodata_mode;
  std::optional<yaml_tree::Json> geodata_loader;
  std::optional<yaml_tree::Json> geoip_matcher;
  std::optional<yaml_tree::Json> geosite_matcher;
  yaml_tree::Extra extra;
};

struct RawGeoxUrl {
  std::optional<std::string> mmdb;
  std::optional<std::string> asn;
  std::optional<std::string> geosite;
  std::optional<std::string> geoip;
  yaml_tree::Extra extra;
};

koru_common::Result<RawGeodata, yaml_tree::TreeError> deserialize_geodata(yaml_tree::YamlMapAccess& map);
koru_common::Result<RawGeodataUrl, yaml_tree::TreeError> deserialize_geodata_url(
    yaml_tree::YamlMapAccess& map);
koru_common::Result<RawGeoxUrl, yaml_tree::TreeError> deserialize_geox_url(yaml_tree::YamlMapAccess& map);

}  // namespace koru_config
