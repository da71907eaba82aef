// The page's settings view and save: the merge table, the refusals and the
// order they come in, what a refusal leaves, a write that fails, and a
// concurrent "last_node_id" write during a save.
#include <filesystem>
#include <functional>
#include <future>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <pendra_service/settings_view.hpp>

#include "support/settings_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_service::AppSettings;
using pendra_service::SProfile;
using pendra_service_test::SettingsService;
namespace log = koru_common::log;

// The flag applies to the whole list, so profiles(2, true) gives two active profiles, which a save
// must refuse. The explicit null snapshot reads back as nullopt.
json profiles(std::size_t count, bool active = false) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i)
    list.push_back({{"n", "p" + std::to_string(i)}, {"active", active}, {"snapshot", nullptr}});
  return list;
}

// A row sets up the record with start, applies changes, and then either names the refusal or edits
// a copy of the starting record through expect. The empty defaults mean no preparation and no
// difference after the save.
struct SaveCase {
  std::string what;
  json changes;
  std::string error;  // "" = saved
  std::function<void(AppSettings&)> expect = [](AppSettings&) {};
  std::function<void(AppSettings&)> start = [](AppSettings&) {};
};

TEST(SettingsSave, MergesValidatesAndRefusesAsThePageExpects) {
  // Not every bad value is refused: "onboarded" as text becomes false, a null "log_to_file"
  // becomes true, and a "sub_ua" that is no text becomes empty. The interval 4294967297 is 2^32 +
  // 1; cut to 32 bits it would be 1 and pass the 1-1440 range, so the range has to be checked on
  // the full value. Where a port and "ipv6" are both wrong, the port's message is the one
  // returned.
  const std::vector<SaveCase> cases = {
      {"empty object", json::object(), ""},
      {"array", json::array(), "设置必须是 JSON 对象"},
      {"text", "x", "设置必须是 JSON 对象"},
      {"port as text", {{"mixed_port", "7890"}}, "混合端口 必须是数字"},
      {"negative port", {{"mixed_port", -1}}, "混合端口 必须是数字"},
      {"fractional port", {{"mixed_port", 7890.5}}, "混合端口 必须是数字"},
      {"null mixed port", {{"mixed_port", nullptr}}, "混合端口 必须是数字"},
      {"port 0", {{"mixed_port", 0}}, "混合端口 必须在 1-65535 之间"},
      {"port 70000", {{"mixed_port", 70000}}, "混合端口 必须在 1-65535 之间"},
      {"api port text", {{"api_port", true}}, "API 端口 必须是数字"},
      {"socks port range", {{"socks_port", 65536}}, "SOCKS5 端口 必须在 1-65535 之间"},
      {"port then ipv6: the port fails first", {{"ipv6", "true"}, {"http_port", "x"}}, "HTTP 端口 必须是数字"},
      {"http port cleared", {{"http_port", nullptr}, {"socks_port", 8080}}, "",
       [](AppSettings& s) {
         // The HTTP inbound held 8080 at the start, and the same save gives that port to SOCKS.
         // Duplicates must therefore be looked for in the merged result, not against the old
         // ports.
         s.http_port.reset();
         s.socks_port = 8080;
       },
       [](AppSettings& s) { s.http_port = 8080; }},
      {"socks port equal to the mixed port", {{"socks_port", 17890}}, "端口 17890 重复，请为每个入站分配不同端口"},
      {"ipv6 as text", {{"ipv6", "true"}}, "ipv6 必须是布尔值"},
      {"onboarded as text", {{"onboarded", "yes"}}, "", [](AppSettings& s) { s.onboarded = false; },
       [](AppSettings& s) { s.onboarded = true; }},
      {"log_to_file null", {{"log_to_file", nullptr}}, "", [](AppSettings& s) { s.log_to_file = true; },
       [](AppSettings& s) { s.log_to_file = false; }},
      {"interval as text", {{"test_interval_minutes", "10"}}, "检测间隔必须在 1-1440 分钟之间"},
      {"interval 1440", {{"test_interval_minutes", 1440}}, "", [](AppSettings& s) { s.test_interval_minutes = 1440; }},
      {"interval 1441", {{"test_interval_minutes", 1441}}, "检测间隔必须在 1-1440 分钟之间"},
      {"interval above 32 bits", {{"test_interval_minutes", 4294967297ULL}}, "检测间隔必须在 1-1440 分钟之间"},
      {"tolerance null", {{"test_tolerance_ms", nullptr}}, "容差必须在 0-2000 毫秒之间"},
      {"tolerance 0", {{"test_tolerance_ms", 0}}, "", [](AppSettings& s) { s.test_tolerance_ms = 0; }},
      {"tolerance 2000", {{"test_tolerance_ms", 2000}}, "", [](AppSettings& s) { s.test_tolerance_ms = 2000; }},
      {"log level upper case", {{"log_level", "INFO"}}, "日志级别必须是 trace/debug/info/warn/error"},
      {"log level with a blank", {{"log_level", " info"}}, "日志级别必须是 trace/debug/info/warn/error"},
      {"log level as number", {{"log_level", 3}}, "日志级别必须是 trace/debug/info/warn/error"},
      {"test url trimmed", {{"test_url", "  http://127.0.0.1/generate_204 \t"}}, "",
       [](AppSettings& s) { s.test_url = "http://127.0.0.1/generate_204"; }},
      {"dns of blanks", {{"dns_nameserver", "   "}}, "DNS 解析器不能为空"},
      {"dns trimmed", {{"dns_nameserver", " 1.1.1.1 "}}, "", [](AppSettings& s) { s.dns_nameserver = "1.1.1.1"; }},
      {"dns with a YAML key behind a line break", {{"dns_nameserver", "1.1.1.1\nmode: global"}},
       "DNS 解析器不能包含控制字符"},
      {"test url with a control character", {{"test_url", "http://a/\x01"}}, "测速 URL 不能包含控制字符"},
      {"sub_ua trimmed", {{"sub_ua", " ua/1 "}}, "", [](AppSettings& s) { s.sub_ua = "ua/1"; }},
      {"sub_ua not a text", {{"sub_ua", 5}}, "", [](AppSettings& s) { s.sub_ua.clear(); },
       [](AppSettings& s) { s.sub_ua = "old"; }},
      {"close action", {{"close_action", "quit"}}, "", [](AppSettings& s) { s.close_action = "quit"; }},
      {"close action unknown", {{"close_action", "minimise"}}, "关闭按钮行为必须是 hide 或 quit"},
      {"update channel not a text", {{"update_channel", 1}}, "更新通道必须是 stable/beta/preview"},
      {"last_node_id ignored", {{"last_node_id", "other"}, {"profile_encryption", 1}}, "",
       [](AppSettings& s) { s.last_node_id = "kept"; }, [](AppSettings& s) { s.last_node_id = "kept"; }},
      {"21 profiles", {{"sprofiles", profiles(21)}}, "Profile 最多 20 个"},
      {"two active profiles", {{"sprofiles", profiles(2, true)}}, "只能有一个激活的 Profile"},
      {"same trimmed name",
       {{"sprofiles", json::array({{{"n", " a "}, {"active", false}}, {{"n", "a"}, {"active", false}}})}},
       "Profile 名称「a」重复"},
      {"profiles unreadable", {{"sprofiles", json::array({{{"n", 1}, {"active", false}}})}},
       "Profile 数据无效: invalid type: integer `1`, expected a string"},
      {"profiles replaced", {{"sprofiles", profiles(2)}}, "",
       [](AppSettings& s) {
         // The page's list replaces the stored one as a whole, and a null snapshot turns into
         // nullopt.
         s.sprofiles = {SProfile{"p0", false, std::nullopt}, SProfile{"p1", false, std::nullopt}};
       }},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsService svc;
    c.start(svc.settings);
    // Copied after start has run, so the row's own preparation counts as the state that a refusal
    // must preserve.
    const AppSettings before = svc.settings;
    log::Capture capture;
    auto r = svc.m.set_app_settings(c.changes);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(svc.settings, before);
      // The fixture was never saved, so a file here would show that values were written before the
      // checks had finished.
      EXPECT_FALSE(std::filesystem::exists(svc.settings_file()));
      EXPECT_FALSE(capture.contains(log::Level::Info, "APP_SETTINGS: saved"));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Starting from the old record means that a field the row does not mention must keep its
    // value. For the empty object nothing differs, yet the save still writes the file and logs.
    AppSettings expected = before;
    c.expect(expected);
    EXPECT_EQ(svc.settings, expected);
    EXPECT_EQ(pendra_service::load_app_settings(svc.data.path()), expected);
    // The call answers with the view of the new record, so the page gets trimmed and defaulted
    // values back, not the ones it sent.
    EXPECT_EQ(*r, pendra_service::settings_view(expected, std::nullopt));
    EXPECT_TRUE(capture.contains(log::Level::Info, "APP_SETTINGS: saved"));
  }
}

TEST(SettingsView, HasTheRecordsKeysInByteOrderAndTheKeyProtection) {
  AppSettings s;
  s.sprofiles = {SProfile{"work", true, json{{"mixed_port", 1}}}, SProfile{"home", false, std::nullopt}};
  const json view = pendra_service::settings_view(s, std::nullopt);
  std::vector<std::string> keys;
  // A nlohmann::json object keeps its keys sorted by default, so this loop yields byte order.
  // Comparing the full list catches an added key as well as a lost one.
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "api_port", "close_action", "connectivity_check_host", "dns_nameserver", "exit_ip_lookup_base",
      "hotkeys_enabled", "http_port", "ipv6", "last_node_id", "log_level", "log_to_file", "minimize_on_start",
      "mixed_port", "net_diag_probe_urls", "onboarded", "profile_encryption", "remember_proxy", "socks_port",
      "sprofiles", "stats_base_url", "stats_local_only", "sub_ua", "test_interval_minutes", "test_tolerance_ms",
      "test_url", "ui_update_base_url", "update_channel", "url_test_enabled", "xray_api_base", "xray_asset_host",
      "xray_download_base"};
  EXPECT_EQ(keys, expected);
  // This key is derived, not stored: it is true while the stats base URL is unset and false once
  // one is given. The earlier view is a separate value, so the change needs a new call.
  EXPECT_EQ(view["stats_local_only"], true);
  s.stats_base_url = "https://stats.example";
  EXPECT_EQ(pendra_service::settings_view(s, std::nullopt)["stats_local_only"], false);
  // Unset optional fields appear as null and are not left out, which keeps the key list the same
  // for every record.
  EXPECT_TRUE(view["http_port"].is_null());
  EXPECT_TRUE(view["last_node_id"].is_null());
  EXPECT_EQ(view["sprofiles"], json::parse(R"([{"n":"work","active":true,"snapshot":{"mixed_port":1}},
                                               {"n":"home","active":false,"snapshot":null}])"));
  // Without a reason the mode is "dpapi" and the reason text is empty. A given reason switches the
  // mode to the plaintext fallback and is passed on unchanged.
  EXPECT_EQ(view["profile_encryption"], json::parse(R"({"mode":"dpapi","reason":""})"));

  EXPECT_EQ(pendra_service::settings_view(s, std::string("no keyring"))["profile_encryption"],
            json::parse(R"({"mode":"plaintext_fallback","reason":"no keyring"})"));
}

TEST(SettingsView, SnapshotKeepsEighteenKeysAsStored) {
  AppSettings s;
  // The blanks are deliberate: trimming belongs to the save, and a snapshot must copy the value as
  // the record holds it.
  s.sub_ua = " ua ";
  s.socks_port = 1080;
  s.last_node_id = "n1";
  s.onboarded = true;
  s.sprofiles = {SProfile{"a", true, std::nullopt}};
  const json snap = pendra_service::settings_snapshot(s);
  // The unset HTTP port is among the 18, stored as null. A new settings field that enters the
  // snapshot changes this count.
  EXPECT_EQ(snap.size(), 18u);
  EXPECT_TRUE(snap["http_port"].is_null());
  EXPECT_EQ(snap["socks_port"], 1080);
  EXPECT_EQ(snap["sub_ua"], " ua ");
  for (const char* absent : {"sprofiles", "last_node_id", "onboarded"}) EXPECT_FALSE(snap.contains(absent)) << absent;
  // Read back, it is the record without those three.
  AppSettings back = *AppSettings::deserialize(snap);
  // Reading the snapshot leaves these three fields at their defaults, so they are filled in by
  // hand. Any other field that the snapshot lost would then break the equality.
  back.sprofiles = s.sprofiles;
  back.last_node_id = s.last_node_id;
  back.onboarded = s.onboarded;
  EXPECT_EQ(back, s);
}

// The save writes while a connect records its node between the page's copy
// and its replacement: both changes are in memory and in the file.
TEST(SettingsSave, ConcurrentLastNodeIdWriteSurvivesThePagesSave) {
  SettingsService svc;
  koru_common::runtime::Runtime rt(2);
  // Two contexts are needed because the hook below blocks the one running the save until work on
  // the other is done.
  const auto contexts = asio::use_service<koru_common::runtime::IoContexts>(rt.context()).first(2);
  ASSERT_EQ(contexts.size(), 2u);

  // The hook runs inside the save and waits for a job that takes the settings lock. The save must
  // therefore not hold that lock when it calls the hook, or both sides would wait forever.
  svc.m.before_replace = [&] {
    std::promise<void> connected;
    asio::post(*contexts[1], [&] {
      {
        // The lock covers the assignment alone and is released at the inner brace, before the
        // record is written out.
        std::lock_guard lock(svc.settings_lock);
        svc.settings.last_node_id = "node-7";
      }
      (void)svc.m.save();
      // Signalled after the write, so the page's save resumes when node-7 is already both in
      // memory and on its way through save().
      connected.set_value();
    });
    connected.get_future().wait();
  };
  std::promise<koru_common::Result<json, std::string>> saved;
  // The save runs on the first context while the test thread waits on the future, which leaves the
  // second context free for the hook's job.
  asio::post(*contexts[0], [&] { saved.set_value(svc.m.set_app_settings({{"mixed_port", 7000}})); });
  auto r = saved.get_future().get();
  ASSERT_TRUE(r) << r.error();
  // The page's copy was taken before node-7 was recorded. Putting that copy back whole would lose
  // the node, so the replacement has to take the current value.
  EXPECT_EQ((*r)["last_node_id"], "node-7");
  EXPECT_EQ((*r)["mixed_port"], 7000);
  // The page's write comes last, so the file shows whether it carried the other change along or
  // overwrote it.
  const AppSettings stored = pendra_service::load_app_settings(svc.data.path());
  EXPECT_EQ(stored.last_node_id, "node-7");
  EXPECT_EQ(stored.mixed_port, 7000);
}

TEST(SettingsSave, FailedWriteIsReportedNotSaved) {
  SettingsService svc;
  svc.break_data_dir();
  log::Capture capture;
  // Port 7000 is valid, so the save passes its checks and fails at the write. That differs from a
  // refusal, which leaves the record in memory unchanged.
  auto r = svc.m.set_app_settings({{"mixed_port", 7000}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("app_settings.json"), std::string::npos) << r.error();
  EXPECT_FALSE(capture.contains(log::Level::Info, "APP_SETTINGS: saved"));
  // The new values live in memory; the next good write stores them.
  EXPECT_EQ(svc.settings.mixed_port, 7000);
  svc.mend_data_dir();
  // No setting is passed again here. The port found in the file afterwards can only come from the
  // value kept in memory since the failed write.
  ASSERT_TRUE(svc.m.save());
  EXPECT_EQ(pendra_service::load_app_settings(svc.data.path()).mixed_port, 7000);
}

}  // namespace
