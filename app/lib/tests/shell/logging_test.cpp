// The log's set-up: the filter grammar of "log_level", the settings it reads,
// the plain line form and the rotation threshold.

#include <fstream>

#include <gtest/gtest.h>

#include <koru_common/log_output.hpp>
#include <koru_test/peer_process.hpp>

#include "shell/logging.hpp"

namespace {

namespace log = koru_common::log;
using log::Level;
using pendra_app::log_filter_from;

// The cases show that the most specific target wins whatever the order: "pendra_lib::service =
// error" holds although "pendra_lib=debug" follows it. A target covers itself and what lies below
// it after "::", so "pendra_library" falls back to the bare level.
TEST(LogFilter, DirectivesAndTheirTargets) {
  struct Probe {
    const char* target;
    // The level in force for the target. With directives but no bare level, a target that none of
    // them names gets Error, whereas an empty text gives Info for all.
    Level want;
  };
  struct Case {
    const char* text;
    std::vector<Probe> probes;
  } cases[] = {
      {"debug,pendra_lib=trace",
       {{"koru_dns::resolver", Level::Debug},
        {"pendra_lib", Level::Trace},
        {"pendra_lib::service", Level::Trace},
        {"pendra_library", Level::Debug}}},
      {"pendra_lib=debug", {{"pendra_lib::service", Level::Debug}, {"koru_core", Level::Error}}},
      {"info, pendra_lib::service = error ,pendra_lib=debug",
       {{"pendra_lib::service", Level::Error}, {"pendra_lib", Level::Debug}, {"tarvo", Level::Info}}},
      {"WARN", {{"pendra_lib", Level::Warn}}},
      {"", {{"pendra_lib", Level::Info}}},
      {"info,,", {{"pendra_lib", Level::Info}}},
      // One directive that does not parse turns the whole text into "warn".
      {"debug,verbose", {{"pendra_lib", Level::Warn}, {"koru_dns", Level::Warn}}},
      {"debug,pendra_lib=loud", {{"pendra_lib", Level::Warn}}},
      {"=debug", {{"pendra_lib", Level::Warn}}},
      {"pendra lib=debug", {{"pendra_lib", Level::Warn}}},
  };
  for (const auto& c : cases)
    for (const auto& p : c.probes)
      EXPECT_EQ(log_filter_from(c.text).level_for(p.target), p.want) << '"' << c.text << "\" " << p.target;
}

// Each key falls back by itself when its type is wrong: the string "false" does not turn the file
// off, and 3 is no level. A top level that is not an object gives both defaults and does not
// throw.
TEST(LogFilter, SettingsKeysOfAnotherTypeKeepTheirDefaults) {
  struct Case {
    const char* json;
    std::string level;
    bool to_file;
  } cases[] = {
      {R"({})", "info", true},
      {R"({"log_level":"debug","log_to_file":false})", "debug", false},
      {R"({"log_level":3,"log_to_file":"false"})", "info", true},
      {R"([1,2])", "info", true},
  };
  for (const auto& c : cases) {
    const auto s = pendra_app::read_log_settings(nlohmann::json::parse(c.json));
    EXPECT_EQ(s.level, c.level) << c.json;
    EXPECT_EQ(s.to_file, c.to_file) << c.json;
  }
}

TEST(LogLine, UtcStampRightAlignedLevelNoTarget) {
  // The small fraction checks the zero padding: 123 microseconds must print as .000123.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1798804800)) +
                  std::chrono::microseconds(123);  // 2027-01-01T12:00:00.000123Z
  const log::Record info{Level::Info,
                         "pendra_lib",
                         "APP_START: Pendra shell initialized",
                         {{"pid", "42"}, {"version", "0.2.0"}}};
  // The level is padded to five characters, hence two spaces before INFO and one before ERROR
  // below. The target, though set in the record, must not appear.
  EXPECT_EQ(log::plain_line(info, at),
            "2027-01-01T12:00:00.000123Z  INFO APP_START: Pendra shell initialized pid=42 version=0.2.0");
  // A field value with a space in it is put in quotes, while plain ones such as 42 stay bare.
  const log::Record error{Level::Error, "pendra_lib::service", "x", {{"error", "a b"}}};
  EXPECT_EQ(log::plain_line(error, at), "2027-01-01T12:00:00.000123Z ERROR x error=\"a b\"");
}

// The limit is 8 * 1024 * 1024 = 8388608 bytes and is exclusive: a file of exactly that size
// stays, one byte more moves it.
TEST(LogRotation, OnlyAFileLargerThanEightMebibytesMoves) {
  struct Case {
    std::uintmax_t size;
    bool moved;
  } cases[] = {{8'388'608, false}, {8'388'609, true}, {0, false}};
  for (const auto& c : cases) {
    koru_test::TempDir dir;
    const auto logs = dir.path() / "logs";
    std::filesystem::create_directories(logs);
    { std::ofstream(logs / "tarvo-runtime.log.1") << "older"; }
    { std::ofstream(logs / "tarvo-runtime.log") << "x"; }
    // Sets the size without writing megabytes. The streams above are closed by their braces first,
    // so no buffered byte arrives after the resize.
    std::filesystem::resize_file(logs / "tarvo-runtime.log", c.size);
    pendra_app::rotate_log(logs);
    EXPECT_EQ(std::filesystem::exists(logs / "tarvo-runtime.log"), !c.moved) << c.size;
    // 5 is the length of "older", showing the earlier file untouched. After a move the size is
    // that of the full log, which has replaced it.
    EXPECT_EQ(std::filesystem::file_size(logs / "tarvo-runtime.log.1"), c.moved ? c.size : 5) << c.size;
  }
  // No logs folder yet: it is made.
  koru_test::TempDir dir;
  pendra_app::rotate_log(dir.path() / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs"));
}

}  // namespace
