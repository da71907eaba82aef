// The Xray integrity baseline on real files: first run, match, tampering,
// damaged baselines, rebase and a missing executable.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <koru_common/log.hpp>

#include "pendra_service/integrity.hpp"
#include "support/temp_dir.hpp"

namespace pendra_service {
namespace {

using nlohmann::json;
using pendra_service_test::slurp;
using pendra_service_test::spill;
using pendra_service_test::TempDir;
namespace log = koru_common::log;
namespace stdfs = std::filesystem;
using tarvo_profile::rfc3339::Timestamp;

// SHA-256 of "abc" (FIPS 180-4's example).
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Members are initialised in declaration order, and `xray`, `target` and `baseline` are all built
// from `dir`, so `dir` has to stay first. The executable holds just the bytes "abc", which is why
// its hash can be compared with `kAbc`.
struct Folder {
  TempDir dir{"integrity"};
  stdfs::path xray = dir / "kernel";
  integrity::Target target{.xray_dir = xray, .stats_path = dir / "stats.json"};
  stdfs::path baseline = dir / "integrity.json";
  Folder() {
    stdfs::create_directories(xray);
    spill(xray / "xray", "abc");
  }
};

// nlohmann's default object type keeps its keys sorted, so the expected lists are written in
// alphabetical order, however the answer was put together.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(Integrity, FirstRunRecordsThenMatches) {
  Folder f;
  // 1740816930 seconds is 2025-03-01 08:15:30 UTC. The nanoseconds print with all nine digits,
  // while the whole second used for the second call prints without a fraction.
  const Timestamp t{.seconds = 1740816930, .nanos = 123456700};
  const json first = integrity::status(f.target, t);
  EXPECT_EQ(first, (json{{"status", "first_run"}, {"sha256", kAbc}, {"checked_at", "2025-03-01T08:15:30.123456700+00:00"}}));
  EXPECT_EQ(slurp(f.baseline), std::string(R"({"recorded_at":"2025-03-01T08:15:30.123456700+00:00","sha256":")") + kAbc + "\"}");
  const json second = integrity::status(f.target, {.seconds = 1740816931});
  EXPECT_EQ(second["status"], "ok");
  EXPECT_EQ(second["checked_at"], "2025-03-01T08:15:31+00:00");
  EXPECT_EQ(keys(second), (std::vector<std::string>{"checked_at", "sha256", "status"}));
}

TEST(Integrity, UnusableBaselinesAreRecordedAfresh) {
  // Among these are a hash that is a number, text that is not JSON, an array, and an object
  // without the key. Each must count as no baseline, not as a mismatch or an exception.
  for (const std::string stored : {R"({"sha256": 5})", "garbage", "[]", R"({"other":"x"})", ""}) {
    SCOPED_TRACE(stored);
    Folder f;
    spill(f.baseline, stored);
    EXPECT_EQ(integrity::status(f.target)["status"], "first_run");
    EXPECT_EQ(json::parse(slurp(f.baseline))["sha256"], kAbc);
  }
}

TEST(Integrity, TamperingIsReportedUntilRebase) {
  Folder f;
  (void)integrity::status(f.target);
  const std::string recorded = slurp(f.baseline);
  spill(f.xray / "xray", "abd");
  log::Capture capture;
  // The second pass matters: if a mismatch overwrote the baseline, the second answer would be
  // "ok". Each call also logs its own warning, hence the count of two.
  for (int i = 0; i < 2; ++i) {
    const json answer = integrity::status(f.target);
    EXPECT_EQ(answer["status"], "modified");
    EXPECT_EQ(answer["expected"], kAbc);
    EXPECT_NE(answer["sha256"], kAbc);
    EXPECT_EQ(answer["detail"], "xray 与基线不一致，可能被篡改");
    EXPECT_EQ(keys(answer), (std::vector<std::string>{"checked_at", "detail", "expected", "sha256", "status"}));
  }
  EXPECT_EQ(capture.count(log::Level::Warn, "INTEGRITY MISMATCH"), 2u);
  EXPECT_EQ(slurp(f.baseline), recorded);

  // Rebase accepts the file as it now is, "abd", so the status call after it compares against the
  // new hash and answers "ok".
  const json rebased = integrity::rebase(f.target);
  EXPECT_EQ(keys(rebased), (std::vector<std::string>{"checked_at", "rebased", "sha256", "status"}));
  EXPECT_EQ(rebased["status"], "ok");
  EXPECT_EQ(rebased["rebased"], true);
  EXPECT_EQ(integrity::status(f.target)["status"], "ok");
}

TEST(Integrity, UpperCaseBaselineIsAMismatch) {
  Folder f;
  std::string upper = kAbc;
  // `toupper` is undefined for negative values, and plain `char` may be signed, so the character
  // goes through `unsigned char` first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  spill(f.baseline, json{{"sha256", upper}}.dump());
  EXPECT_EQ(integrity::status(f.target)["status"], "modified");
}

TEST(Integrity, MissingOrUnreadableExecutable) {
  Folder f;
  // This is not a usable baseline, so a call that got as far as recording a hash would replace it.
  // Finding it unchanged after each row shows that neither status nor rebase writes when the
  // executable cannot be read.
  spill(f.baseline, "kept");
  struct Row {
    const char* what;
    std::optional<stdfs::path> dir;
    const char* status;
    const char* detail;
  };
  const stdfs::path other = f.dir / "other";
  stdfs::create_directories(other);
  // The content is right but the name is not: only a file called exactly "xray" counts.
  spill(other / "xray-x86_64-unknown-linux-gnu", "abc");
  stdfs::create_directories(f.dir / "folder" / "xray");
  for (const Row& row : {Row{"none located", std::nullopt, "missing", "未找到 xray"},
                         Row{"only the long name", other, "missing", "xray 不存在"},
                         Row{"a folder named xray", f.dir / "folder", "error", "读取文件失败: "}}) {
    SCOPED_TRACE(row.what);
    for (const json& answer : {integrity::status({row.dir, f.target.stats_path}),
                               integrity::rebase({row.dir, f.target.stats_path})}) {
      EXPECT_EQ(answer["status"], row.status);
      // A prefix is compared because the read error carries further text after its colon.
      EXPECT_TRUE(answer["detail"].get<std::string>().starts_with(row.detail)) << answer["detail"];
      EXPECT_EQ(keys(answer), (std::vector<std::string>{"checked_at", "detail", "status"}));
    }
    EXPECT_EQ(slurp(f.baseline), "kept");
  }
}

TEST(Integrity, BaselineLiesBesideTheStatisticsFile) {
  EXPECT_EQ(integrity::baseline_path("/data/Pendra/stats.json"), stdfs::path("/data/Pendra/integrity.json"));
  // A bare file name has no parent folder, and the result must stay relative too.
  EXPECT_EQ(integrity::baseline_path("stats.json"), stdfs::path("integrity.json"));
}

}  // namespace
}  // namespace pendra_service
