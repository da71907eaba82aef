/*
 * Turns the geodata keys of a document into one settings record and, from that record, works out
 * which file each database is read from and which needed ones are absent. Where a key exists both
 * in the geodata block and at the top level, the block wins key by key, and built-in defaults come
 * last. The path helpers build on each other: a file override is used first, then the load's own
 * data folder, then the process-wide one. Nothing is downloaded here; the result names a URL and a
 * target for each absent file.
 */
#include "geodata/geodata_settings.hpp"

#include <system_error>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_rules/geosite.hpp>
#include "geodata/geodata_paths.hpp"

namespace koru_config::geodata_settings {
namespace {

constexpr std::string_view kTarget = "koru_config::geodata";

using koru_common::fail;
namespace log = koru_common::log;

// Uses the error_code overload, so a path that cannot be examined counts as absent instead of
// throwing. Links are followed, which makes a dangling link absent too.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

// A value of a "geodata" key as compact JSON (texts in double quotes).
std::string compact(const yaml_tree::Json& value) {
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw, and a mere warning must not abort the load.
  return value.dump(-1, ' ', false, yaml_tree::Json::error_handler_t::replace);
}

// Top-level keys hold plain strings, so they go through a JSON value to get the same quotes and
// escapes as values from the block.
std::string json_quoted(std::string_view text) { return compact(yaml_tree::Json(std::string(text))); }

}  // namespace

koru_common::Result<providers::GeodataSettings, std::string> resolve_settings(const RawConfig& config) {
  const RawGeodata* block = config.geodata ? &*config.geodata : nullptr;
  const RawGeoxUrl* geox = config.geox_url ? &*config.geox_url : nullptr;
  if (geox && geox->geoip)
    log::warn(
        kTarget,
        "geox-url.geoip: koru has no geoip.dat consumer — the key is ignored. To override the GeoIP MMDB "
        "download URL use `geox-url.mmdb` or `geodata.url.mmdb`");

  // The key's name travels with its value so that the error and the warning point at the key the
  // user wrote. The block's interval hides the top-level one entirely: a 0 in the block fails even
  // if the top-level value is valid.
  std::optional<std::uint32_t> interval;
  std::string_view interval_name;
  if (block && block->auto_update_interval) {
    interval = block->auto_update_interval;
    interval_name = "geodata.auto-update-interval";
  } else if (config.geo_update_interval) {
    interval = config.geo_update_interval;
    interval_name = "geo-update-interval";
  }
  std::uint32_t hours = 24;
  // Zero is an error but too large a value is merely lowered: 100000 is logged and becomes 87600,
  // while 87600 itself passes silently. Without either key the interval stays at 24 hours.
  if (interval) {
    if (*interval == 0) return fail(fmt::format("{} must be at least 1 hour (got 0)", interval_name));
    if (*interval > kIntervalCeilingHours)
      log::warn(kTarget, fmt::format("{} {}h exceeds the {}h ceiling; clamped", interval_name, *interval,
                                     kIntervalCeilingHours));
    hours = std::min(*interval, kIntervalCeilingHours);
  }

  providers::GeodataSettings out;
  out.interval_hours = hours;
  out.update_interval = std::chrono::hours(hours);
  // An explicit false in the block beats a top-level true, because presence is tested before the
  // value.
  out.auto_update =
      block && block->auto_update ? *block->auto_update : config.geo_auto_update.value_or(false);
  if (block) {
    if (block->mmdb_path) out.geoip_path = *block->mmdb_path;
    if (block->asn_path) out.asn_path = *block->asn_path;
    if (block->geosite_path) out.geosite_path = *block->geosite_path;
    out.download_proxy = block->proxy;
  }
  const RawGeodataUrl* url = block && block->url ? &*block->url : nullptr;
  // Takes pointers to optionals so that an absent section (null) and an absent key (empty
  // optional) both fall through to the next source. Each URL is chosen on its own: with only mmdb
  // in the geodata url section and only asn in geox-url, the first comes from the block, the
  // second from geox-url, and geosite gets its default.
  const auto pick = [&](const std::optional<std::string>* first, const std::optional<std::string>* second,
                        std::string_view fallback) {
    if (first && *first) return **first;
    if (second && *second) return **second;
    return std::string(fallback);
  };
  out.geoip_url = pick(url ? &url->mmdb : nullptr, geox ? &geox->mmdb : nullptr, kDefaultMmdbUrl);
  out.asn_url = pick(url ? &url->asn : nullptr, geox ? &geox->asn : nullptr, kDefaultAsnUrl);
  out.geosite_url = pick(url ? &url->geosite : nullptr, geox ? &geox->geosite : nullptr, kDefaultGeositeUrl);
  return out;
}

// Only logs; neither the configuration nor the settings change, and no value is rejected.
void check_ignored_modes(const RawConfig& config, const RawGeodata* block) {
  // A JSON null in the block counts as not set, so the top-level key is then consulted.
  const auto inner = [&](const std::optional<yaml_tree::Json>& v) { return v && !v->is_null(); };

  if (block && inner(block->geodata_mode)) {
    const auto& v = *block->geodata_mode;
    // A false asks for nothing that differs from the fixed behaviour, so it is silent. It also
    // ends the search: with false in the block, a top-level true is not reported.
    if (v.is_boolean()) {
      if (v.get<bool>())
        log::warn(
            kTarget,
            "geodata.geodata-mode: `true` selects a geoip.dat backend — koru has no geoip.dat consumer and "
            "always uses the Country MMDB; the value is ignored");
    } else {
      log::warn(
          kTarget,
          "geodata.geodata-mode: unsupported value — koru has no geodata-mode switch and always uses the "
          "Country MMDB; the value is ignored");
    }
  } else if (config.geodata_mode && *config.geodata_mode) {
    log::warn(kTarget,
              "geodata-mode: `true` selects a geoip.dat backend — koru has no geoip.dat consumer and always "
              "uses the Country MMDB; the value is ignored");
  }

  const auto loader = [](std::string_view name, const std::string& value) {
    log::warn(kTarget,
              fmt::format("{}: value {} selects a DAT loader — koru always uses its own loader and the "
                          "key is ignored",
                          name, value));
  };
  // Block values may be of any JSON type and are printed as written, so a number appears bare and
  // a text in quotes. At most one of the two keys is reported.
  if (block && inner(block->geodata_loader))
    loader("geodata.geodata-loader", compact(*block->geodata_loader));
  else if (config.geodata_loader)
    loader("geodata-loader", json_quoted(*config.geodata_loader));

  const auto matcher = [](std::string_view name, const std::string& value) {
    log::warn(kTarget,
              fmt::format("{}: value {} selects a geosite matcher — koru always uses its own matchers "
                          "and the key is ignored",
                          name, value));
  };
  if (block && inner(block->geosite_matcher))
    matcher("geodata.geosite-matcher", compact(*block->geosite_matcher));
  else if (config.geosite_matcher)
    matcher("geosite-matcher", json_quoted(*config.geosite_matcher));
}

std::filesystem::path find_file(const std::filesystem::path& folder,
                                std::span<const std::string_view> names) {
  return geodata_paths::resolve_data_file(folder, std::vector<std::string_view>(names.begin(), names.end()));
}

std::filesystem::path country_mmdb_path() { return find_file(geodata_paths::data_dir(), kCountryMmdbNames); }
std::filesystem::path asn_mmdb_path() { return find_file(geodata_paths::data_dir(), kAsnMmdbNames); }
std::filesystem::path geosite_path() { return geodata_paths::data_dir() / "geosite.dat"; }

std::filesystem::path data_folder_of(const providers::GeodataSettings& settings) {
  return settings.data_folder ? *settings.data_folder : geodata_paths::data_dir();
}

// Unlike data_folder_of, this may return none, which leaves the choice of folders to
// default_geosite_path.
std::optional<std::filesystem::path> geosite_home_of(const providers::GeodataSettings& settings) {
  return settings.data_folder ? settings.data_folder : geodata_paths::home_dir_override();
}

std::filesystem::path country_path_of(const providers::GeodataSettings& settings) {
  return settings.geoip_path ? *settings.geoip_path : find_file(data_folder_of(settings), kCountryMmdbNames);
}

std::filesystem::path asn_path_of(const providers::GeodataSettings& settings) {
  return settings.asn_path ? *settings.asn_path : find_file(data_folder_of(settings), kAsnMmdbNames);
}

// A single path to write to, whereas the existence test may accept a file at any of several
// candidates.
std::filesystem::path geosite_target_of(const providers::GeodataSettings& settings) {
  return settings.geosite_path ? *settings.geosite_path : data_folder_of(settings) / "geosite.dat";
}

// An override is tested alone: if that file is absent, a geosite file in a default location does
// not make up for it.
bool geosite_exists(const providers::GeodataSettings& settings) {
  if (settings.geosite_path) return metadata_readable(*settings.geosite_path);
  for (const auto& candidate : koru_rules::geodata::default_geosite_path(geosite_home_of(settings)))
    if (metadata_readable(candidate)) return true;
  return false;
}

// Tests the disk at the moment of the call, so the answer can change between two calls with the
// same settings. Files that are not needed are not looked at.
std::vector<MissingGeodataFile> missing_files(const providers::GeodataSettings& settings,
                                              const GeodataNeeds& needs) {
  std::vector<MissingGeodataFile> out;
  // Records from resolve_settings have all three URLs set; the fallback serves a record built
  // without them.
  const auto url_of = [](const std::optional<std::string>& url, std::string_view fallback) {
    return url ? *url : std::string(fallback);
  };
  if (needs.geoip) {
    auto path = country_path_of(settings);
    // The path tested is the one moved into the result, so the download target is the file the
    // test found absent. For the ASN database with no override and no matching entry in the
    // folder, that is the first name, GeoLite2-ASN.mmdb.
    if (!metadata_readable(path))
      out.push_back(
          {MissingGeodataFile::Kind::Country, url_of(settings.geoip_url, kDefaultMmdbUrl), std::move(path)});
  }
  if (needs.asn) {
    auto path = asn_path_of(settings);
    if (!metadata_readable(path))
      out.push_back(
          {MissingGeodataFile::Kind::Asn, url_of(settings.asn_url, kDefaultAsnUrl), std::move(path)});
  }
  if (needs.geosite && !geosite_exists(settings)) {
    out.push_back({MissingGeodataFile::Kind::Geosite, url_of(settings.geosite_url, kDefaultGeositeUrl),
                   geosite_target_of(settings)});
  }
  return out;
}

}  // namespace koru_config::geodata_settings
