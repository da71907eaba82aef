// The geodata keys resolved into settings, the warnings about keys that are
// read but not acted on, and where the files are looked for.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include "document/raw_config.hpp"
#include "geodata/geodata_paths.hpp"
#include "geodata/geodata_settings.hpp"

namespace {

using namespace koru_config;
using koru_common::log::Capture;
using koru_common::log::Level;
namespace fs = std::filesystem;
namespace gs = geodata_settings;

RawConfig document(const std::string& yaml) {
  auto parsed = yaml_tree::read_document(yaml);
  EXPECT_TRUE(parsed) << yaml;
  return parsed ? std::move(*parsed) : RawConfig{};
}

std::vector<std::string> warnings(const Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == Level::Warn) out.push_back(r.message);
  return out;
}

TEST(GeodataSettings, Resolution) {
  struct Case {
    std::string yaml;
    std::string mmdb_url, asn_url, geosite_url;
    std::uint32_t hours;
    bool auto_update;
    std::vector<std::string> warnings;
  };
  const std::string m = std::string(gs::kDefaultMmdbUrl), a = std::string(gs::kDefaultAsnUrl),
                    g = std::string(gs::kDefaultGeositeUrl);
  const Case cases[] = {
      {"mode: rule\n", m, a, g, 24, false, {}},
      {"geo-auto-update: true\n", m, a, g, 24, true, {}},
      {"geodata: {url: {mmdb: 'http://x/c.mmdb'}}\ngeox-url: {mmdb: 'http://y/c.mmdb', asn: "
       "'http://y/a.mmdb'}\n",
       "http://x/c.mmdb",
       "http://y/a.mmdb",
       g,
       24,
       false,
       {}},
      {"geox-url: {geosite: 'http://y/g.dat', geoip: 'http://y/geoip.dat'}\n",
       m,
       a,
       "http://y/g.dat",
       24,
       false,
       {"geox-url.geoip: koru has no geoip.dat consumer — the key is ignored. To override the GeoIP MMDB "
        "download "
        "URL use `geox-url.mmdb` or `geodata.url.mmdb`"}},
      {"geodata: {auto-update-interval: 100000}\n",
       m,
       a,
       g,
       87600,
       false,
       {"geodata.auto-update-interval 100000h exceeds the 87600h ceiling; clamped"}},
      {"geodata: {auto-update-interval: 87600}\n", m, a, g, 87600, false, {}},
      {"geo-update-interval: 90000\n",
       m,
       a,
       g,
       87600,
       false,
       {"geo-update-interval 90000h exceeds the 87600h ceiling; clamped"}},
      {"geodata: {auto-update: false}\ngeo-update-interval: 6\ngeo-auto-update: true\n",
       m,
       a,
       g,
       6,
       false,
       {}},
      {"geodata: {auto-update-interval: 2}\ngeo-update-interval: 6\n", m, a, g, 2, false, {}},
      {"geodata: {proxy: ' Proxy '}\ngeo-auto-update: true\n", m, a, g, 24, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Capture capture;
    auto settings = gs::resolve_settings(document(c.yaml));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->geoip_url, c.mmdb_url);
    EXPECT_EQ(settings->asn_url, c.asn_url);
    EXPECT_EQ(settings->geosite_url, c.geosite_url);
    EXPECT_EQ(settings->interval_hours, c.hours);
    EXPECT_EQ(settings->update_interval, std::chrono::hours(c.hours));
    EXPECT_EQ(settings->auto_update, c.auto_update);
    EXPECT_EQ(warnings(capture), c.warnings);
  }

  auto with_block = gs::resolve_settings(document(
      "geodata: {mmdb-path: a/C.mmdb, asn-path: /x/A.mmdb, geosite-path: g.dat, proxy: ' Proxy '}\n"));
  ASSERT_TRUE(with_block);
  EXPECT_EQ(with_block->geoip_path, fs::path("a/C.mmdb"));
  EXPECT_EQ(with_block->asn_path, fs::path("/x/A.mmdb"));
  EXPECT_EQ(with_block->geosite_path, fs::path("g.dat"));
  EXPECT_EQ(with_block->download_proxy, " Proxy ");  // trimmed where it is used

  for (const auto& [yaml, error] : std::vector<std::pair<std::string, std::string>>{
           {"geo-update-interval: 0\n", "geo-update-interval must be at least 1 hour (got 0)"},
           {"geodata: {auto-update-interval: 0}\ngeo-update-interval: 5\n",
            "geodata.auto-update-interval must be at least 1 hour (got 0)"},
       }) {
    auto failed = gs::resolve_settings(document(yaml));
    ASSERT_FALSE(failed) << yaml;
    EXPECT_EQ(failed.error(), error);
  }
}

TEST(GeodataSettings, IgnoredModes) {
  struct Case {
    std::string yaml;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"geodata-mode: false\n", {}},
      {"geodata-mode: true\n",
       {"geodata-mode: `true` selects a geoip.dat backend — koru has no geoip.dat consumer and always uses "
        "the "
        "Country MMDB; the value is ignored"}},
      {"geodata: {geodata-mode: null}\ngeodata-mode: true\n",
       {"geodata-mode: `true` selects a geoip.dat backend — koru has no geoip.dat consumer and always uses "
        "the "
        "Country MMDB; the value is ignored"}},
      {"geodata: {geodata-mode: dat}\ngeodata-mode: true\n",
       {"geodata.geodata-mode: unsupported value — koru has no geodata-mode switch and always uses the "
        "Country "
        "MMDB; the value is ignored"}},
      {"geodata: {geodata-mode: false}\ngeodata-mode: true\n", {}},
      {"geodata-loader: standard\ngeosite-matcher: succinct\n",
       {"geodata-loader: value \"standard\" selects a DAT loader — koru always uses its own loader and the "
        "key is "
        "ignored",
        "geosite-matcher: value \"succinct\" selects a geosite matcher — koru always uses its own matchers "
        "and the "
        "key is ignored"}},
      {"geodata: {geodata-loader: [a, 1], geosite-matcher: {x: true}}\n",
       {"geodata.geodata-loader: value [\"a\",1] selects a DAT loader — koru always uses its own loader and "
        "the key "
        "is ignored",
        "geodata.geosite-matcher: value {\"x\":true} selects a geosite matcher — koru always uses its own "
        "matchers "
        "and the key is ignored"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const RawConfig config = document(c.yaml);
    Capture capture;
    gs::check_ignored_modes(config, config.geodata ? &*config.geodata : nullptr);
    EXPECT_EQ(warnings(capture), c.warnings);
  }
}

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "koru-geodata-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    geodata_paths::set_home_dir_override(dir_);
  }
  void TearDown() override {
    geodata_paths::set_home_dir_override(std::nullopt);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

TEST_F(DataFolder, FindFileAndMissingFiles) {
  const GeodataNeeds all{true, true, true};
  providers::GeodataSettings settings;
  settings.geoip_url = "http://h/c";
  settings.asn_url = "http://h/a";
  settings.geosite_url = "http://h/g";
  // An empty folder: the default names, everything missing.
  EXPECT_EQ(gs::missing_files(settings, all),
            (std::vector<gs::MissingGeodataFile>{
                {gs::MissingGeodataFile::Kind::Country, "http://h/c", dir_ / "Country.mmdb"},
                {gs::MissingGeodataFile::Kind::Asn, "http://h/a", dir_ / "GeoLite2-ASN.mmdb"},
                {gs::MissingGeodataFile::Kind::Geosite, "http://h/g", dir_ / "geosite.dat"}}));
  EXPECT_TRUE(gs::missing_files(settings, GeodataNeeds{}).empty());

  touch("country.MMDB");
  touch("ASN.mmdb");
  touch("geolite2-asn.mmdb");
  EXPECT_EQ(gs::country_mmdb_path(), dir_ / "country.MMDB");
  EXPECT_EQ(gs::asn_mmdb_path(), dir_ / "geolite2-asn.mmdb");  // the first candidate wins over listing order
  EXPECT_EQ(gs::missing_files(settings, all),
            (std::vector<gs::MissingGeodataFile>{
                {gs::MissingGeodataFile::Kind::Geosite, "http://h/g", dir_ / "geosite.dat"}}));
  touch("geosite.dat");
  EXPECT_TRUE(gs::missing_files(settings, all).empty());

  // Overrides are the targets, and only they are tested.
  settings.geoip_path = dir_ / "sub" / "C.mmdb";
  settings.geosite_path = dir_ / "sub" / "g.dat";
  EXPECT_EQ(gs::missing_files(settings, all),
            (std::vector<gs::MissingGeodataFile>{
                {gs::MissingGeodataFile::Kind::Country, "http://h/c", dir_ / "sub" / "C.mmdb"},
                {gs::MissingGeodataFile::Kind::Geosite, "http://h/g", dir_ / "sub" / "g.dat"}}));
  EXPECT_FALSE(gs::geosite_exists(settings));

  // A folder that does not exist gives the default names joined to it.
  EXPECT_EQ(gs::find_file(dir_ / "none", gs::kAsnMmdbNames), dir_ / "none" / "GeoLite2-ASN.mmdb");
}

}  // namespace
