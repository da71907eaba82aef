// Every state file of the data folder, its writer killed with SIGKILL in the
// middle of its writes: what is left on disk is always the whole old content
// or the whole new one, and it reads back.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pendra_service/conn_history.hpp>
#include <pendra_service/integrity.hpp>
#include <pendra_service/lan_files.hpp>
#include <pendra_service/stats_state.hpp>
#include <pendra_service/user_rules.hpp>

#include "support/kill_during.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pendra_service;
using pendra_service_test::slurp;
using pendra_service_test::spill;
using pendra_service_test::TempDir;

// Two versions of one state file: `save(v)` writes version v (0 or 1),
// `reads()` tells whether the file reads back as a usable state.
struct StateFile {
  std::string name;  // file name in the data folder
  std::function<void(const fs::path& dir, unsigned v)> save;
  std::function<bool(const fs::path& dir)> reads;
};

std::vector<ConnStat> history(unsigned v) {
  std::vector<ConnStat> out;
  for (unsigned i = 0; i < 500; ++i)
    out.push_back({"host-" + std::to_string(i) + ".example", "198.51.100." + std::to_string(i % 250), "MATCH",
                   v ? "PROXY" : "DIRECT", 1000ULL * i + v, 2000ULL * i, i, 1'700'000'000ULL + i, (i + v) % 2 == 0});
  return out;
}

std::vector<UserRule> rules(unsigned v) {
  std::vector<UserRule> out;
  for (unsigned i = 0; i < 2000; ++i)
    out.push_back({"DOMAIN-SUFFIX", "site" + std::to_string(i) + ".example", v ? "PROXY" : "DIRECT"});
  return out;
}

TEST(StateFilesCrash, KilledWritersLeaveTheOldOrTheNewFile) {
  TempDir data("crash");
  const fs::path dir = data.path();
  // Two executables for the integrity baseline to alternate between.
  for (const char* v : {"xa", "xb"}) {
    fs::create_directories(dir / v);
    spill(dir / v / "xray", std::string(1 << 20, v[1]));
  }
  const auto stamp = *tarvo_profile::rfc3339::parse("2026-05-01T10:00:00Z");
  const std::vector<StateFile> files = {
      {"stats.json",
       [](const fs::path& d, unsigned v) {
         (void)save_stats_state(d, {std::string(16, v ? 'b' : 'a'), v == 1, "2026-01-01T00:00:00+00:00",
                                    std::string("2026-02-0") + (v ? "2" : "1") + "T00:00:00+00:00", v});
       },
       [](const fs::path& d) { return read_stats_state(d).has_value(); }},
      {"conn_history.json", [](const fs::path& d, unsigned v) { (void)save_conn_history(d, history(v)); },
       [](const fs::path& d) { return read_conn_history(d).has_value(); }},
      {"user_rules.json", [](const fs::path& d, unsigned v) { (void)save_user_rules(d, rules(v)); },
       [](const fs::path& d) { return read_user_rules(d).has_value(); }},
      {"lan.json", [](const fs::path& d, unsigned v) { (void)save_lan_enabled(d / "lan_auth.bin", v == 1); },
       [](const fs::path& d) { return fs::exists(d / "lan.json"); }},
      {"integrity.json",
       [&](const fs::path& d, unsigned v) {
         (void)integrity::rebase({d / (v ? "xb" : "xa"), d / "stats.json"}, stamp);
       },
       [](const fs::path& d) { return fs::exists(d / "integrity.json"); }},
  };
  for (const StateFile& f : files) {
    SCOPED_TRACE(f.name);
    // The two complete contents, as each writer leaves them.
    std::string whole[2];
    for (unsigned v : {0U, 1U}) {
      f.save(dir, v);
      whole[v] = slurp(dir / f.name);
      ASSERT_FALSE(whole[v].empty());
    }
    ASSERT_NE(whole[0], whole[1]);
    pendra_service_test::kill_during_writes(
        20, [&](unsigned i) { f.save(dir, i % 2); },
        [&](int round) {
          const std::string now = slurp(dir / f.name);
          EXPECT_TRUE(now == whole[0] || now == whole[1]) << "round " << round << ": " << now.size() << " bytes";
          EXPECT_TRUE(f.reads(dir)) << "round " << round;
        });
  }
}

}  // namespace
