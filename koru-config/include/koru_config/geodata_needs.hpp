#pragma once
// Which geodata files a configuration references: the GeoIP and ASN
// databases, the geosite file.

namespace koru_config {

struct GeodataNeeds {
  bool geoip = false;
  bool asn = false;
  bool geosite = false;
  friend bool operator==(const GeodataNeeds&, const GeodataNeeds&) = default;
};

}  // namespace koru_config
