#pragma once
// The geodata keys of a document resolved into one settings record (download
// URLs, file overrides, download proxy, auto-update switch and interval), the
// warnings about keys that are read but not acted on, and where each geodata
// file lies.
//
//   auto settings = geodata_settings::resolve_settings(config);
//   auto missing = geodata_settings::missing_files(*settings, needs);

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>
#include <koru_config/geodata_needs.hpp>
#include <koru_config/providers.hpp>
#include "document/raw_config.hpp"

namespace koru_config::geodata_settings {

inline constexpr std::string_view kDefaultMmdbUrl =
    "https://github.com/pendra-net/koru-rules-data/releases/latest/download/country.mmdb";
inline constexpr std::string_view kDefaultAsnUrl =
    "https://github.com/P3TERX/GeoLite.mmdb/releases/latest/download/GeoLite2-ASN.mmdb";
inline constexpr std::string_view kDefaultGeositeUrl =
    "https://github.com/pendra-net/koru-rules-data/releases/latest/download/geosite.dat";

inline constexpr std::array<std::string_view, 1> kCountryMmdbNames{"Country.mmdb"};
inline constexpr std::array<std::string_view, 2> kAsnMmdbNames{"GeoLite2-ASN.mmdb", "ASN.mmdb"};
inline constexpr std::uint32_t kIntervalCeilingHours = 87600;

// One file to download: where from and where to.
struct MissingGeodataFile {
  enum class Kind { Country, Asn, Geosite };
  Kind kind = Kind::Country;
  std::string url;
  std::filesystem::path target;
  friend bool operator==(const MissingGeodataFile&, const MissingGeodataFile&) = default;
};

// The settings, or "<key> must be at least 1 hour (got 0)". Logs the
// geox-url.geoip warning and the interval clamp warning.
koru_common::Result<providers::GeodataSettings, std::string> resolve_settings(const RawConfig& config);

// Warns about the geodata-mode, geodata-loader and geosite-matcher keys (the
// one inside `block` when it is there and not null, else the top-level one).
void check_ignored_modes(const RawConfig& config, const RawGeodata* block);

// The folder's entry that equals a candidate (in candidate order; exact bytes
// first, then ASCII case ignored), else the folder joined with the first
// candidate. Never fails.
std::filesystem::path find_file(const std::filesystem::path& folder, std::span<const std::string_view> names);

// The default locations in the process-wide data folder.
std::filesystem::path country_mmdb_path();
std::filesystem::path asn_mmdb_path();
std::filesystem::path geosite_path();

// The data folder of a load: the one it was given, else the process-wide one.
std::filesystem::path data_folder_of(const providers::GeodataSettings& settings);
// The folder the geosite candidates are looked for in: the load's data folder
// when it was given one, else the process-wide override (if any).
std::optional<std::filesystem::path> geosite_home_of(const providers::GeodataSettings& settings);

// The paths a load uses: the override, else the default location in the
// load's data folder.
std::filesystem::path country_path_of(const providers::GeodataSettings& settings);
std::filesystem::path asn_path_of(const providers::GeodataSettings& settings);
std::filesystem::path geosite_target_of(const providers::GeodataSettings& settings);

// With "geosite-path", whether that file's metadata can be read; otherwise
// whether any of the default candidates exists.
bool geosite_exists(const providers::GeodataSettings& settings);

// The needed files (country, ASN, geosite, in that order) whose existence test
// fails.
std::vector<MissingGeodataFile> missing_files(const providers::GeodataSettings& settings,
                                              const GeodataNeeds& needs);

}  // namespace koru_config::geodata_settings
