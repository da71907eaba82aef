// The traffic configuration file: what each file reads as, the exact text a
// save writes, and the runtime record that start-up builds from it.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "koru_test/env_var.hpp"
#include "koru_test/peer_process.hpp"
#include "tarvo_runtime/traffic.hpp"
#include "tarvo_runtime/traffic_config.hpp"

namespace stdfs = std::filesystem;
using namespace tarvo_runtime;

namespace {

std::string read(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TrafficConfig, EachFileReadsAsItsRecordOrItsMessage) {
  struct Case {
    std::string text;
    std::optional<TrafficConfig> config;
    std::string error;  // the display text when there is no config
  };
  const std::string u = "unknown field or enum value: ";
  const std::vector<Case> cases = {
      {R"({"schema_version": 1, "traffic_mode": "tun", "proxy_strategy": "global"})",
       TrafficConfig{1, TrafficMode::Tun, ProxyStrategy::Global}, ""},
      {R"({"schema_version": 0, "traffic_mode": "system_proxy", "proxy_strategy": "direct"})",
       TrafficConfig{0, TrafficMode::SystemProxy, ProxyStrategy::Direct}, ""},
      {R"({"proxy_strategy": "rule", "later": [1, {"x": null}], "traffic_mode": "tun", "schema_version": 1})",
       TrafficConfig{1, TrafficMode::Tun, ProxyStrategy::Rule}, ""},
      {R"([1, "tun", "global"])", TrafficConfig{1, TrafficMode::Tun, ProxyStrategy::Global}, ""},
      {" \t\r\n[1, \"tun\", \"global\"]\n\n", TrafficConfig{1, TrafficMode::Tun, ProxyStrategy::Global}, ""},
      {R"({"schema_version": 1, "traffic_mode": "tun", "traffic_mode": "system_proxy", "proxy_strategy": "rule"})", {},
       u + "duplicate field `traffic_mode` at line 1 column 59"},
      {R"({"traffic_mode": "tun", "schema_version": 1, "proxy_strategy": "rule", "schema_version": 1})", {},
       u + "duplicate field `schema_version` at line 1 column 87"},
      {R"({"schema_version": 2, "traffic_mode": "tun", "proxy_strategy": "rule"})", {},
       "unsupported schema version 2"},
      {R"({"schema_version": 4294967296})", {}, "unsupported schema version 4294967296"},
      {R"({"schema_version": 1, "traffic_mode": "SYSTEM_PROXY", "proxy_strategy": "rule"})", {},
       u + "unknown traffic mode: SYSTEM_PROXY"},
      {R"({"schema_version": 1, "traffic_mode": "tun", "proxy_strategy": " rule"})", {},
       u + "unknown proxy strategy:  rule"},
      {R"({"schema_version": 1, "traffic_mode": "tun"})", {}, u + "missing field `proxy_strategy`"},
      {R"({})", {}, u + "missing field `schema_version`"},
      {R"({"schema_version": -1, "traffic_mode": "tun", "proxy_strategy": "rule"})", {},
       u + "invalid value: integer `-1`, expected a 32-bit unsigned integer"},
      {R"({"schema_version": "1", "traffic_mode": "tun", "proxy_strategy": "rule"})", {},
       u + "invalid type: string \"1\", expected a 32-bit unsigned integer"},
      {R"({"schema_version": 1, "traffic_mode": 1, "proxy_strategy": "rule"})", {},
       u + "invalid type: integer `1`, expected a string"},
      {R"([1, "tun"])", {}, u + "invalid length 2, expected struct TrafficConfig with 3 elements"},
      {R"([1, "tun", "rule", "extra"])", {}, u + "invalid length 4, expected fewer elements in array"},
      {R"("tun")", {}, u + "invalid type: string \"tun\", expected struct TrafficConfig"},
      {"", {}, "corrupted json: EOF while parsing a value at line 1 column 0"},
      {"{\"schema_version\": 1, \"traffic_mode\": \"tun\", \"proxy_strategy\": \"rule\"} x", {},
       "corrupted json: trailing characters at line 1 column 72"},
      {"{\"schema_version\": 1, \"traffic_mode\": \"tu", {},
       "corrupted json: EOF while parsing a string at line 1 column 41"},
  };
  koru_test::TempDir dir;
  const auto file = dir.path() / "traffic_config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    auto loaded = TrafficConfig::load_from(file);
    if (c.config) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(*loaded, *c.config);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().kind, TrafficError::Kind::InvalidConfig);
      EXPECT_EQ(loaded.error().to_string(), "invalid traffic config: " + c.error);
    }
    EXPECT_EQ(read(file), c.text) << "loading never changes the file";
  }
}

TEST(TrafficConfig, NoFileGivesTheDefaultsAndCreatesNothing) {
  koru_test::TempDir dir;
  koru_test::EnvVar appdata("APPDATA", dir.path().string());
  auto loaded = TrafficConfig::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (TrafficConfig{1, TrafficMode::SystemProxy, ProxyStrategy::Rule}));
  EXPECT_TRUE(stdfs::is_empty(dir.path()));

  auto unreadable = TrafficConfig::load_from(dir.path());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("unable to read " + dir.path().string() + ": "))
      << unreadable.error().message;
}

TEST(TrafficConfig, SaveWritesFiveLinesThroughATemporaryFile) {
  koru_test::TempDir dir;
  koru_test::EnvVar appdata("APPDATA", dir.path().string());
  const auto file = dir.path() / "Pendra" / "traffic_config.json";
  std::ofstream(dir.path() / "elsewhere.json") << R"({"schema_version": 1, "traffic_mode": "tun", "proxy_strategy": "rule", "old": 1})";
  auto kept = TrafficConfig::load_from(dir.path() / "elsewhere.json");
  ASSERT_TRUE(kept);
  kept->proxy_strategy = ProxyStrategy::Direct;
  ASSERT_TRUE(kept->save());
  EXPECT_EQ(read(file),
            "{\n  \"schema_version\": 1,\n  \"traffic_mode\": \"tun\",\n  \"proxy_strategy\": \"direct\"\n}");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"traffic_config.json"});
  EXPECT_EQ(*TrafficConfig::load(), (TrafficConfig{1, TrafficMode::Tun, ProxyStrategy::Direct}));

  // A save that cannot replace the file leaves it whole and no temporary file.
  const auto blocked = dir.path() / "blocked";
  stdfs::create_directories(blocked / "traffic_config.json" / "inside");
  auto failed = TrafficConfig{}.save_to(blocked / "traffic_config.json");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("write failed: ")) << failed.error().message;
  EXPECT_EQ(names_in(blocked), std::vector<std::string>{"traffic_config.json"});

  std::ofstream(dir.path() / "a-file") << "x";
  auto no_dir = TrafficConfig{}.save_to(dir.path() / "a-file" / "traffic_config.json");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().message.starts_with("unable to create dir " + (dir.path() / "a-file").string() + ": "))
      << no_dir.error().message;
}

TEST(TrafficConfig, ModesAndStrategiesAreTheirExactTexts) {
  EXPECT_EQ(*parse_traffic_mode("system_proxy"), TrafficMode::SystemProxy);
  EXPECT_EQ(*parse_traffic_mode("tun"), TrafficMode::Tun);
  EXPECT_EQ(parse_traffic_mode("Tun").error().message, "unknown traffic mode: Tun");
  EXPECT_EQ(*parse_proxy_strategy("rule"), ProxyStrategy::Rule);
  EXPECT_EQ(*parse_proxy_strategy("global"), ProxyStrategy::Global);
  EXPECT_EQ(*parse_proxy_strategy("direct"), ProxyStrategy::Direct);
  EXPECT_EQ(parse_proxy_strategy("direct ").error().to_string(), "invalid traffic config: unknown proxy strategy: direct ");
}

TEST(TrafficRuntime, StartsFromTheFileOrItsDefaults) {
  koru_test::TempDir dir;
  koru_test::EnvVar appdata("APPDATA", dir.path().string());
  const auto file = dir.path() / "Pendra" / "traffic_config.json";
  stdfs::create_directories(file.parent_path());
  auto app_state = std::make_shared<int>(7);
  struct Case {
    std::string text;
    TrafficMode mode;
    ProxyStrategy strategy;
  };
  const std::vector<Case> cases = {
      {R"([1, "tun", "global"])", TrafficMode::Tun, ProxyStrategy::Global},
      {R"({"schema_version": 2, "traffic_mode": "tun", "proxy_strategy": "global"})", TrafficMode::SystemProxy,
       ProxyStrategy::Rule},
      {R"({"schema_version": 1, "traffic_mode": "tun")", TrafficMode::SystemProxy, ProxyStrategy::Rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    auto runtime = TrafficRuntime::make(nullptr, nullptr, app_state);
    EXPECT_EQ(runtime.traffic_mode, c.mode);
    EXPECT_EQ(runtime.proxy_strategy, c.strategy);
    EXPECT_EQ(runtime.tun_selected, c.mode == TrafficMode::Tun);
    EXPECT_EQ(runtime.proxy_addr, "127.0.0.1:17890");
    EXPECT_EQ(runtime.config_path, file);
    EXPECT_EQ(runtime.app_state, app_state);
    EXPECT_EQ(read(file), c.text) << "a damaged file stays as it is";
  }
  // A program with a data folder of its own reads that folder's file.
  const auto own = dir.path() / "own" / "traffic_config.json";
  stdfs::create_directories(own.parent_path());
  std::ofstream(own, std::ios::binary) << R"([1, "tun", "direct"])";
  auto runtime = TrafficRuntime::make(nullptr, nullptr, app_state, own);
  EXPECT_EQ(runtime.config_path, own);
  EXPECT_EQ(runtime.proxy_strategy, ProxyStrategy::Direct);
  EXPECT_TRUE(runtime.tun_selected);
}

}  // namespace
