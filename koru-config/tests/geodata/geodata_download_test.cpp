// The download of missing geodata files from a scripted loopback server: a
// body is checked before it replaces anything, stale temporary files go, and
// a rejecting route fetches nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_rules/ip_set.hpp>
#include "document/raw_config.hpp"
#include "geodata/geo_matchers.hpp"
#include "geodata/geodata_download.hpp"
#include "support/mmdb_writer.hpp"
#include "support/scripted_http_server.hpp"

namespace {

using namespace koru_config;
using koru_common::log::Capture;
using koru_common::log::Level;
namespace fs = std::filesystem;

class GeodataDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a mutable buffer that ends
    // in them.
    std::string pattern = (fs::temp_directory_path() / "koru-geodl-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "served");
    test_support::write_db(dir_ / "served" / "good.mmdb", 6, {"1.0.0.0/24 country CN"});
    // The server is given the served directory, so it starts after that directory and its database
    // exist.
    server_.emplace((dir_ / "served").string());
    ASSERT_NE(server_->port(), 0);
  }
  void TearDown() override {
    // Stops the server before its files are deleted.
    server_.reset();
    // With an error code, remove_all reports a failure without throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs one update to its end. The config and settings stay in the fixture because the update
  // points to them and a test can go on using them afterwards. A failed ASSERT in here leaves this
  // function only, not the calling test.
  void run(const std::string& yaml, const std::string& mmdb_url) {
    auto parsed = yaml_tree::read_document(yaml);
    ASSERT_TRUE(parsed);
    config_ = std::move(*parsed);
    settings_.geoip_url = mmdb_url;
    settings_.data_folder = dir_ / "data";
    providers::GeodataUpdate update;
    update.config = &config_;
    update.settings = &settings_;
    if (config_.rules) update.rule_lines.assign(config_.rules->begin(), config_.rules->end());
    asio::io_context io;
    // Set only when the task returns normally. A detached coroutine drops its exception, so this
    // flag is what reveals a throw as well as a timeout.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await geodata_download::auto_update_task(update);
          done = true;
        },
        asio::detached);
    // Returns as soon as no work is left. The 20 seconds only limit a download that hangs.
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(done);
  }

  fs::path dir_;
  // Optional so that the server can start late in SetUp and be stopped by hand in TearDown.
  std::optional<test_support::ScriptedServer> server_;
  RawConfig config_;
  providers::GeodataSettings settings_;
};

// The steps build on each other: the failed downloads must leave the file missing for the good one
// to install it, and the last run needs it installed.
TEST_F(GeodataDownload, ABadBodyLeavesTheFileMissingAndAGoodOneInstallsIt) {
  const std::string yaml = "mode: rule\nrules: ['GEOIP,CN,DIRECT', 'MATCH,DIRECT']\n";
  const fs::path target = dir_ / "data" / "Country.mmdb";
  {
    // Each step has its own capture, so a message from an earlier run cannot satisfy a later
    // check.
    Capture capture;
    run(yaml, server_->url("/html"));
    EXPECT_FALSE(fs::exists(target));
    // The refused body's temporary file went with it.
    EXPECT_TRUE(fs::is_empty(target.parent_path()));
    EXPECT_TRUE(capture.contains(
        Level::Info, fmt::format("geodata: downloading {} to {}", server_->url("/html"), target.string())));
    EXPECT_TRUE(
        capture.contains(Level::Warn, fmt::format("geodata: failed to download {} — the body is not a "
                                                  "MaxMind DB database: The MaxMind DB file contains "
                                                  "invalid metadata",
                                                  server_->url("/html"))));
  }
  {
    Capture capture;
    run(yaml, server_->url("/status/404"));
    EXPECT_TRUE(
        capture.contains(Level::Warn, fmt::format("geodata: failed to download {0} — fetching {0}: HTTP 404",
                                                  server_->url("/status/404"))));
  }
  // Left-overs of earlier downloads: the old one goes, the recent one stays.
  fs::create_directories(target.parent_path());
  // Both names have the same form, so age alone decides which one goes. The limit lies somewhere
  // between 10 minutes and 2 hours.
  const fs::path old_temp = target.string() + ".11.1.tmp", new_temp = target.string() + ".11.2.tmp";
  std::ofstream(old_temp) << "x";
  std::ofstream(new_temp) << "x";
  fs::last_write_time(old_temp, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(new_temp, fs::file_time_type::clock::now() - std::chrono::minutes(10));
  Capture capture;
  run(yaml, server_->url("/static/good.mmdb"));
  ASSERT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), fs::file_size(dir_ / "served" / "good.mmdb"));
  // The installed file is readable and writable by its owner alone (mode 0600). The mask leaves
  // the set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(new_temp));
  EXPECT_TRUE(capture.contains(Level::Info, fmt::format("auto-update: {} updated ({} bytes)", target.string(),
                                                        fs::file_size(target))));
  // The installed file serves the matchers.
  auto matchers = geo_matchers::load_matchers(config_, settings_, {});
  ASSERT_TRUE(matchers) << matchers.error();
  EXPECT_TRUE(matchers->geoip_index->ranges_for("CN")->contains(asio::ip::make_address("1.0.0.1")));

  // Present now: a later run fetches nothing and logs nothing.
  Capture quiet;
  // The same URL gave a warning in the first step, so an empty log shows that it was not requested
  // again.
  run(yaml, server_->url("/html"));
  EXPECT_TRUE(quiet.records().empty());
}

TEST_F(GeodataDownload, ARejectingRouteFetchesNothing) {
  Capture capture;
  // The GEOIP rule makes the database necessary and the URL serves a good file, so only the REJECT
  // target can keep the file from appearing. The mode is matched without regard to case.
  run("mode: Rule\nrules: ['GEOIP,CN,DIRECT', 'MATCH,REJECT']\n", server_->url("/static/good.mmdb"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "Country.mmdb"));
  EXPECT_TRUE(capture.contains(
      Level::Warn,
      fmt::format("geodata: failed to download {0} — not fetching {0}: the config routes geodata "
                  "downloads to REJECT",
                  server_->url("/static/good.mmdb"))));
}

TEST(GeodataEgressChoice, Routes) {
  struct Case {
    std::string yaml;
    std::string expected;  // "direct", "blocked REJECT", "adapter <name> <fallback>"
    std::string warning;
  };
  // Targets match in any case, mode direct overrides the rules, and an unknown mode acts like rule
  // mode. The fallback to the first named proxy ends in a direct route here because the document
  // has no proxies. A proxy name is trimmed before use, so ' ghost ' is reported as 'ghost'.
  const Case cases[] = {
      {"rules: ['MATCH,direct']\n", "direct", ""},
      {"mode: direct\nrules: ['MATCH,REJECT']\n", "direct", ""},
      {"mode: nonsense\nrules: ['MATCH,REJECT-DROP']\n", "blocked REJECT-DROP", ""},
      {"rules: ['MATCH,nowhere']\n", "direct",
       "geodata download: MATCH target 'nowhere' is not a known proxy or group; falling back to the first "
       "named "
       "proxy"},
      {"geodata: {proxy: '  '}\nrules: ['MATCH,REJECT']\n", "blocked REJECT",
       "geodata.proxy: blank value ignored; using the default egress"},
      {"geodata: {proxy: ' ghost '}\nmode: direct\n", "direct",
       "geodata.proxy 'ghost' is not a known proxy or group; falling back to the default egress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto parsed = yaml_tree::read_document(c.yaml);
    ASSERT_TRUE(parsed);
    providers::GeodataSettings settings;
    // choose_egress gets the download proxy through the settings, so it is copied there from the
    // parsed document.
    if (parsed->geodata) settings.download_proxy = parsed->geodata->proxy;
    Capture capture;
    auto route = geodata_download::choose_egress(*parsed, settings, {});
    // Stays "direct" when the route holds neither of the alternatives tested below.
    std::string got = "direct";
    if (auto* b = std::get_if<geodata_download::Blocked>(&route)) got = "blocked " + b->target;
    if (std::get_if<geodata_download::ThroughAdapter>(&route)) got = "adapter";
    EXPECT_EQ(got, c.expected);
    if (!c.warning.empty())
      EXPECT_TRUE(capture.contains(Level::Warn, c.warning));
    else
      EXPECT_FALSE(capture.contains(Level::Warn, ""));
  }
}

}  // namespace
