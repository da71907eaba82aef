// Readers of the "geodata", "geodata.url" and "geox-url" blocks.

#include "document/blocks/section_geodata.hpp"

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using detail::field;
using detail::fields;
using detail::mapping;
using detail::read_block;
using detail::UnknownKeys;
using koru_common::fail;
using koru_common::Result;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

using M = YamlMapAccess;
using G = RawGeodata;
using GU = RawGeodataUrl;
using X = RawGeoxUrl;

constexpr auto kGeodataFields = fields<UnknownKeys::Extra>(std::array{
    field<&G::mmdb_path, &M::next_value_opt_string>("mmdb-path"),
    field<&G::asn_path, &M::next_value_opt_string>("asn-path"),
    field<&G::geosite_path, &M::next_value_opt_string>("geosite-path"),
    field<&G::auto_update, &M::next_value_opt_bool>("auto-update"),
    field<&G::auto_update_interval, &M::next_value_opt_u32>("auto-update-interval"),
    field<&G::url, mapping<&deserialize_geodata_url>>("url"),
    field<&G::proxy, &M::next_value_opt_string>("proxy"),
    field<&G::geodata_mode, &M::next_value_opt_json>("geodata-mode"),
    field<&G::geodata_loader, &M::next_value_opt_json>("geodata-loader"),
    field<&G::geoip_matcher, &M::next_value_opt_json>("geoip-matcher"),
    field<&G::geosite_matcher, &M::next_value_opt_json>("geosite-matcher"),
});

constexpr auto kGeodataUrlFields = fields<UnknownKeys::Extra>(std::array{
    field<&GU::mmdb, &M::next_value_opt_string>("mmdb"),
    field<&GU::asn, &M::next_value_opt_string>("asn"),
    field<&GU::geosite, &M::next_value_opt_string>("geosite"),
});

constexpr auto kGeoxUrlFields = fields<UnknownKeys::Extra>(std::array{
    field<&X::mmdb, &M::next_value_opt_string>("mmdb"),
    field<&X::asn, &M::next_value_opt_string>("asn"),
    field<&X::geosite, &M::next_value_opt_string>("geosite"),
    field<&X::geoip, &M::next_value_opt_string>("geoip"),
});

}  // namespace

Result<RawGeodata, TreeError> deserialize_geodata(YamlMapAccess& map) {
  return read_block(map, kGeodataFields);
}

Result<RawGeodataUrl, TreeError> deserialize_geodata_url(YamlMapAccess& map) {
  return read_block(map, kGeodataUrlFields);
}

Result<RawGeoxUrl, TreeError> deserialize_geox_url(YamlMapAccess& map) {
  return read_block(map, kGeoxUrlFields);
}

}  // namespace koru_config
