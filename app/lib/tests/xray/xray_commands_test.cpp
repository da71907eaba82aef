// The integrity and Xray update commands through the table on a real
// service: the baseline recorded, kept and rebased for the executable the
// service locates, and an update from a local release site (nginx with a
// test CA) installed into the data folder and recognised afterwards.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <koru_common/log.hpp>
#include <tarvo_subscription/update.hpp>

#include "koru_test/require_peer.hpp"
#include "support/service_commands.hpp"
#include "support/files.hpp"
#include "support/xray_release.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::Commands;
using tarvo_profile_test::slurp;
using tarvo_profile_test::spill;
namespace stdfs = std::filesystem;

std::string sha256_of(const stdfs::path& p) { return tarvo_subscription::sha256_hex(std::string_view(slurp(p))); }

TEST(IntegrityCommands, BaselineRecordedKeptAndRebased) {
  Commands c;
  std::optional<stdfs::path> located;
  c.build([&](pendra_service::ServiceInputs& in) { in.locate_xray = [&] { return located; }; });
  const auto baseline = c.data / "integrity.json";

  // No Xray folder known: both answer "missing" and write nothing.
  for (const char* command : {"pendra_integrity_status", "pendra_integrity_rebase"}) {
    const json report = c.ok(command);
    EXPECT_EQ(report["status"], "missing") << command;
    EXPECT_EQ(report["detail"], "未找到 xray") << command;
    EXPECT_FALSE(stdfs::exists(baseline));
  }
  const auto folder = c.base.path() / "xray-bin";
  stdfs::create_directories(folder);
  located = folder;
  EXPECT_EQ(c.ok("pendra_integrity_status")["status"], "missing");  // the folder without the executable

  spill(folder / "xray", "first build");
  const std::string first = sha256_of(folder / "xray");
  koru_common::log::Capture capture;
  struct Step {
    std::string replace_with;  // empty: the file stays
    const char* command;
    json expect;               // the report's keys besides "checked_at"
  };
  const std::string second_text = "second build";
  const std::string second = tarvo_subscription::sha256_hex(std::string_view(second_text));
  const Step steps[] = {
      {"", "pendra_integrity_status", {{"status", "first_run"}, {"sha256", first}}},
      {"", "pendra_integrity_status", {{"status", "ok"}, {"sha256", first}}},
      {second_text, "pendra_integrity_status",
       {{"status", "modified"}, {"sha256", second}, {"expected", first}, {"detail", "xray 与基线不一致，可能被篡改"}}},
      {"", "pendra_integrity_rebase", {{"status", "ok"}, {"sha256", second}, {"rebased", true}}},
      {"", "pendra_integrity_status", {{"status", "ok"}, {"sha256", second}}},
  };
  for (const Step& s : steps) {
    if (!s.replace_with.empty()) spill(folder / "xray", s.replace_with);
    json report = c.ok(s.command);
    EXPECT_TRUE(report["checked_at"].get<std::string>().ends_with("+00:00")) << report.dump();
    report.erase("checked_at");
    EXPECT_EQ(report, s.expect) << s.command;
  }
  EXPECT_EQ(json::parse(slurp(baseline))["sha256"], second);
  std::size_t mismatches = 0;
  for (const auto& r : capture.records()) mismatches += r.message.starts_with("INTEGRITY MISMATCH");
  EXPECT_EQ(mismatches, 1u);

  // A baseline that does not hold a digest text counts as none.
  for (const char* damaged : {"[]", R"({"sha256":5})", "not json"}) {
    spill(baseline, damaged);
    EXPECT_EQ(c.ok("pendra_integrity_status")["status"], "first_run") << damaged;
    EXPECT_EQ(json::parse(slurp(baseline))["sha256"], second);
  }
}

// The data folder under APPDATA with Xray 1.8.4 active, found through the
// service's default locator.
struct XrayData {
  Commands c;
  stdfs::path kernels = c.data / "kernels" / "xray";
  explicit XrayData(const pendra_service_test::XrayReleaseServer& server) {
    stdfs::create_directories(kernels / "1.8.4");
    spill(kernels / "1.8.4" / "xray", pendra_service_test::stand_in("1.8.4"));
    ::chmod((kernels / "1.8.4" / "xray").c_str(), 0755);
    spill(kernels / "current.txt", "1.8.4");
    ::setenv("APPDATA", c.base.path().c_str(), 1);
    ::unsetenv("XRAY_BIN_DIR");
    c.build([&](pendra_service::ServiceInputs& in) {
      in.xray_endpoints = {.api_base = server.base(),
                           .download_base = server.base(),
                           .asset_host = "127.0.0.1",
                           .extra_ca_file = server.certs->ca_pem.string()};
    });
  }
  ~XrayData() { ::unsetenv("APPDATA"); }
};

// The release site with 1.8.24 published (its digest file left to the test)
// and the data folder with 1.8.4 active.
struct XrayCommands : ::testing::Test {
  pendra_service_test::XrayReleaseServer server;
  std::optional<XrayData> x;
  std::string sha;

  void SetUp() override {
    KORU_REQUIRE_PEER(koru_test::have_python_modules("zipfile"), "python3 with zipfile is missing");
    KORU_REQUIRE_PEER(server.start(), "nginx or openssl is missing");
    x.emplace(server);
    sha = pendra_service_test::publish(server, "1.8.24");
  }
  void digest(std::string_view text) {
    spill(server.asset_dir("1.8.24") / std::string(pendra_service::kXrayAssetDigest), text);
  }
};

TEST_F(XrayCommands, CheckApplyAndTheInstalledVersionAfterwards) {
  digest("SHA2-256= " + sha + "\n");
  spill(server.www / "list.json", R"([{"tag_name":"v25.1.1-pre"},{"tag_name":"v1.8.24"}])");

  EXPECT_EQ(x->c.ok("pendra_xray_update_check"),
            (json{{"local_version", "1.8.4"}, {"latest_version", "1.8.24"}, {"available", true}}));
  // The channel is the settings' at the time of the call.
  ASSERT_TRUE(x->c.call("pendra_app_settings_set", {{"settings", {{"update_channel", "beta"}}}}));
  EXPECT_EQ(x->c.ok("pendra_xray_update_check")["latest_version"], "25.1.1-pre");
  ASSERT_TRUE(x->c.call("pendra_app_settings_set", {{"settings", {{"update_channel", "stable"}}}}));

  EXPECT_EQ(x->c.ok("pendra_xray_update_apply"), "1.8.24");
  EXPECT_EQ(slurp(x->kernels / "current.txt"), "1.8.24");
  EXPECT_FALSE(stdfs::exists(x->kernels / ".tmp-1.8.24"));
  // The installed executable answers for itself and is the new baseline.
  EXPECT_EQ(x->c.ok("pendra_xray_update_check"),
            (json{{"local_version", "1.8.24"}, {"latest_version", "1.8.24"}, {"available", false}}));
  EXPECT_EQ(x->c.error("pendra_xray_update_apply"), "已是最新 (local=1.8.24)");
  const json report = x->c.ok("pendra_integrity_status");
  EXPECT_EQ(report["status"], "ok");
  EXPECT_EQ(report["sha256"], sha256_of(x->kernels / "1.8.24" / "xray"));
}

TEST_F(XrayCommands, FailuresOfTheReleaseSiteReachThePage) {
  digest("");
  EXPECT_EQ(x->c.error("pendra_xray_update_apply"), "dgst 文件为空");
  EXPECT_EQ(slurp(x->kernels / "current.txt"), "1.8.4");
  spill(server.www / "latest.json", R"({"tag_name":"v..\\x"})");
  EXPECT_EQ(x->c.error("pendra_xray_update_check"), "tag_name 不合法");
  stdfs::remove(server.www / "latest.json");
  EXPECT_EQ(x->c.error("pendra_xray_update_apply"), "GitHub HTTP 错误: 404");
}

}  // namespace
