// Readers of the "geodata", "geodata.url" and "geox-url" blocks.

#include "document/blocks/section_geodata.hpp"

#include "document/blocks/section_support.hpp"

namespace koru_config {

using namespace section_detail;

namespace {

constexpr KeyTable<11> kGeodataKeys{
    "mmdb-path", "asn-path",     "geosite-path",   "auto-update",   "auto-update-interval", "url",
    "proxy",     "geodata-mode", "geodata-loader", "geoip-matcher", "geosite-matcher",
};
constexpr KeyTable<3> kGeodataUrlKeys{"mmdb", "asn", "geosite"};
constexpr KeyTable<4> kGeoxUrlKeys{"mmdb", "asn", "geosite", "geoip"};

Result<std::optional<RawGeodataUrl>, TreeError> read_url_block(const YamlNode& node, const SourceMap& source) {
  return read_nested_block<RawGeodataUrl>(node, source, deserialize_geodata_url);
}

}  // namespace

Result<RawGeodata, TreeError> deserialize_geodata(YamlMapAccess& map) {
  RawGeodata g;
  auto walked = walk_block(map, kGeodataKeys, &g.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(g.mmdb_path, map.next_value_opt_string());
      case 1: return store(g.asn_path, map.next_value_opt_string());
      case 2: return store(g.geosite_path, map.next_value_opt_string());
      case 3: return store(g.auto_update, map.next_value_opt_bool());
      case 4: return store(g.auto_update_interval, map.next_value_opt_u32());
      case 5: return store(g.url, map.next_value_with(read_url_block));
      case 6: return store(g.proxy, map.next_value_opt_string());
      case 7: return store(g.geodata_mode, map.next_value_opt_json());
      case 8: return store(g.geodata_loader, map.next_value_opt_json());
      case 9: return store(g.geoip_matcher, map.next_value_opt_json());
      default: return store(g.geosite_matcher, map.next_value_opt_json());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  return g;
}

Result<RawGeodataUrl, TreeError> deserialize_geodata_url(YamlMapAccess& map) {
  RawGeodataUrl u;
  auto walked = walk_block(map, kGeodataUrlKeys, &u.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(u.mmdb, map.next_value_opt_string());
      case 1: return store(u.asn, map.next_value_opt_string());
      default: return store(u.geosite, map.next_value_opt_string());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  return u;
}

Result<RawGeoxUrl, TreeError> deserialize_geox_url(YamlMapAccess& map) {
  RawGeoxUrl u;
  auto walked = walk_block(map, kGeoxUrlKeys, &u.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(u.mmdb, map.next_value_opt_string());
      case 1: return store(u.asn, map.next_value_opt_string());
      case 2: return store(u.geosite, map.next_value_opt_string());
      default: return store(u.geoip, map.next_value_opt_string());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  return u;
}

}  // namespace koru_config
