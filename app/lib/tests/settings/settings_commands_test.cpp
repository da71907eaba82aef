// The settings, settings-profile and backup commands through the table on a
// real service: what each accepts and refuses, what reaches the record the
// connect flow reads and "app_settings.json", and the backup's round trip.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pendra_service/app_settings.hpp>
#include <pendra_service/rooms/settings.hpp>
#include <pendra_service/user_rules.hpp>

#include "support/service_commands.hpp"
#include "support/files.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::Commands;
using pendra_service::AppSettings;

// Drives the settings, profile and backup commands against a service built afresh for each test,
// and checks three places that must agree: the command's answer, the record the service holds in
// memory, and the file it writes. Accepted changes must show in all of these; refused ones must
// leave the view, and where it is compared the file, as they were. Steps within a test build on
// one another, so their order matters. The backup test adds a second service to receive the first
// one's export.
struct SettingsCommands : ::testing::Test {
  Commands c;
  void SetUp() override {
    // The planted last node lets later tests prove that neither a settings change nor a profile
    // switch can overwrite it; with an empty start value a lost node would look the same as a kept
    // one.
    c.build([](pendra_service::ServiceInputs& in) { in.settings.last_node_id = "n1"; });
  }
  // Loads the file anew at every call, so comparing it with the in-memory record shows that a
  // change was really written.
  AppSettings on_disk() const { return pendra_service::load_app_settings(c.data); }
};

// Runs the rows against one service without a reset, so what an accepted row stores is the
// starting state of the rows after it.
TEST_F(SettingsCommands, ChangesReachTheRecordAndTheFileRefusalsChangeNothing) {
  struct Case {
    json settings;
    std::string error;  // empty: accepted
    // Called for accepted rows alone. A row may leave it out: an empty std::function tests false
    // and is skipped, where calling it would throw.
    std::function<void(const AppSettings&)> check = {};
  };
  // Keep the row order in mind when adding cases. The row with socks_port 17890 is refused as a
  // duplicate although no row sets that port, so the clash is with a port the settings already
  // hold; an earlier row that changed that port would break it.
  const Case cases[] = {
      {{{"http_port", 8081}, {"ipv6", true}, {"test_url", "  http://127.0.0.1/generate_204 "}}, "",
       [](const AppSettings& s) {
         EXPECT_EQ(s.http_port, 8081);
         EXPECT_TRUE(s.ipv6);
         EXPECT_EQ(s.test_url, "http://127.0.0.1/generate_204");
       }},
      {{{"http_port", nullptr}, {"last_node_id", "other"}}, "",
       [](const AppSettings& s) {
         // The row before stored 8081, so null is seen to clear a port rather than to mean
         // "unchanged".
         EXPECT_EQ(s.http_port, std::nullopt);
         // A last_node_id sent by the page is dropped without an error, and the node planted in
         // SetUp stays.
         EXPECT_EQ(s.last_node_id, "n1");
       }},
      {json::object(), ""},
      {{{"mixed_port", "7890"}}, "混合端口 必须是数字"},
      {{{"mixed_port", 70000}}, "混合端口 必须在 1-65535 之间"},
      {{{"socks_port", -1}}, "SOCKS5 端口 必须是数字"},
      {{{"socks_port", 17890}}, "端口 17890 重复，请为每个入站分配不同端口"},
      {{{"ipv6", "true"}}, "ipv6 必须是布尔值"},
      {{{"log_level", 5}}, "日志级别必须是 trace/debug/info/warn/error"},
      {{{"test_tolerance_ms", "10"}}, "容差必须在 0-2000 毫秒之间"},
      {{{"dns_nameserver", "   "}}, "DNS 解析器不能为空"},
      {{{"sprofiles", 3}}, ""},  // filled below: the reader's message
      {json::array(), "设置必须是 JSON 对象"},
      {"text", "设置必须是 JSON 对象"},
      // The remote services: trimmed, checked, kept.
      {{{"stats_base_url", " https://stats.example "},
        {"ui_update_base_url", "https://ui.example"},
        {"connectivity_check_host", "127.0.0.1:8080"},
        {"net_diag_probe_urls", {"https://a.example/"}}},
       "",
       [](const AppSettings& s) {
         EXPECT_EQ(s.stats_base_url, "https://stats.example");
         EXPECT_EQ(s.ui_update_base_url, "https://ui.example");
         EXPECT_EQ(s.connectivity_check_host, "127.0.0.1:8080");
         EXPECT_EQ(s.net_diag_probe_urls, std::vector<std::string>{"https://a.example/"});
       }},
      {{{"ui_update_base_url", "http://ui.example"}}, "界面更新地址必须是 https 地址"},
      {{{"net_diag_probe_urls", "https://a.example/"}}, "网络诊断地址必须是列表"},
      {{{"net_diag_probe_urls", {7}}}, "网络诊断地址必须以 http:// 或 https:// 开头"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.settings.dump());
    // Taken again for each row, since accepted rows before it have moved the baseline.
    const json before = c.ok("pendra_app_settings");
    const std::string file_before = tarvo_profile_test::slurp(c.data / "app_settings.json");
    auto answer = c.call("pendra_app_settings_set", {{"settings", k.settings}});
    // Must be tested before the error text: this row's error is empty, which would otherwise count
    // as accepted. Only the start of the message is compared, as the rest comes from the reader.
    // On the array and text rows contains() is simply false.
    if (k.settings.contains("sprofiles")) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().starts_with("Profile 数据无效: ")) << answer.error();
    } else if (!k.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), k.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      // The answer to a change is the whole new view, the same as a separate read gives.
      EXPECT_EQ(*answer, c.ok("pendra_app_settings"));
      // The service's own record (what the connect flow reads) and the file.
      EXPECT_EQ(c.svc->rooms().settings.snapshot(), on_disk());
      if (k.check) k.check(c.svc->rooms().settings.snapshot());
      // Skips the "nothing changed" checks below, which hold for refusals only.
      continue;
    }
    // A refusal must leave no partial change behind, in the view or in the bytes of the file.
    EXPECT_EQ(c.ok("pendra_app_settings"), before);
    EXPECT_EQ(tarvo_profile_test::slurp(c.data / "app_settings.json"), file_before);
  }
}

TEST_F(SettingsCommands, TheViewShowsHowTheProfileKeyIsKept) {
  const json view = c.ok("pendra_app_settings");
  EXPECT_EQ(view["profile_encryption"], (json{{"mode", "dpapi"}, {"reason", ""}}));
  EXPECT_EQ(view["last_node_id"], "n1");
  // The remote services are the user's to see: none for the updates and the
  // statistics, which then stay on this machine.
  EXPECT_EQ(view["ui_update_base_url"], "");
  EXPECT_EQ(view["stats_base_url"], "");
  EXPECT_EQ(view["stats_local_only"], true);
  EXPECT_EQ(view["xray_api_base"], "https://api.github.com");
  EXPECT_FALSE(view.contains("ui_update_ca_file"));
  // Pins the number of keys in the view, so a setting added to or dropped from it has to be
  // reflected here.
  EXPECT_EQ(view.size(), 31u);

  // The fallback reason is an input given at build time, so the other mode needs a service of its
  // own. The reason reaches the view word for word.
  Commands fallback;
  fallback.build([](pendra_service::ServiceInputs& in) { in.profile_key_fallback = "profile.key 无法解密"; });
  EXPECT_EQ(fallback.ok("pendra_app_settings")["profile_encryption"],
            (json{{"mode", "plaintext_fallback"}, {"reason", "profile.key 无法解密"}}));
}

// A record that cannot be written is reported, never answered as saved.
TEST_F(SettingsCommands, AFailedWriteIsReported) {
  // A directory under the file's own name makes the write fail whatever rights the test runs with,
  // which a read-only file would not do for root.
  std::filesystem::create_directories(c.data / "app_settings.json");
  const std::string error = c.error("pendra_app_settings_set", {{"settings", {{"ipv6", true}}}});
  EXPECT_NE(error.find("app_settings.json"), std::string::npos) << error;
  EXPECT_FALSE(error.starts_with("answered")) << error;
}

TEST_F(SettingsCommands, ProfilesSaveSwitchAndDelete) {
  auto profiles = [&] { return c.ok("pendra_app_settings")["sprofiles"]; };
  // Names with their active flags in stored order, so one comparison covers the order, the
  // trimming and which profile is active.
  auto names_active = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& p : profiles()) out.emplace_back(p["n"], p["active"]);
    return out;
  };
  ASSERT_TRUE(c.call("pendra_app_settings_set", {{"settings", {{"mixed_port", 7001}}}}));
  c.ok("pendra_profile_save", {{"name", "  home "}});
  EXPECT_EQ(names_active(), (std::vector<std::pair<std::string, bool>>{{"home", true}}));
  EXPECT_EQ(profiles()[0]["snapshot"]["mixed_port"], 7001);
  // Because the snapshot leaves the node out, a later switch has nothing to overwrite the current
  // one with.
  EXPECT_FALSE(profiles()[0]["snapshot"].contains("last_node_id"));

  // Both values differ from what the switch below must give: 7002 has to go back to 7001, and
  // "onboarded" has to be true for its clearing to be visible.
  ASSERT_TRUE(c.call("pendra_app_settings_set", {{"settings", {{"mixed_port", 7002}, {"onboarded", true}}}}));
  c.ok("pendra_profile_save", {{"name", "work"}});
  EXPECT_EQ(names_active(), (std::vector<std::pair<std::string, bool>>{{"home", false}, {"work", true}}));

  // The switch takes the snapshot's values, keeps the list and the last
  // node, and clears "onboarded", which snapshots do not hold.
  const json view = c.ok("pendra_profile_switch", {{"name", " home"}});
  EXPECT_EQ(view["mixed_port"], 7001);
  EXPECT_EQ(view["last_node_id"], "n1");
  EXPECT_EQ(view["onboarded"], false);
  EXPECT_EQ(c.svc->rooms().settings.snapshot().mixed_port, 7001);
  EXPECT_EQ(on_disk().mixed_port, 7001);
  EXPECT_EQ(names_active(), (std::vector<std::pair<std::string, bool>>{{"home", true}, {"work", false}}));

  // Saving an existing name replaces its snapshot in place.
  ASSERT_TRUE(c.call("pendra_app_settings_set", {{"settings", {{"mixed_port", 7003}}}}));
  c.ok("pendra_profile_save", {{"name", "home"}});
  EXPECT_EQ(profiles().size(), 2u);
  EXPECT_EQ(profiles()[0]["snapshot"]["mixed_port"], 7003);

  // With "home" and "work" the eighteen names p2 to p19 fill the list to exactly 20, so the next
  // new name is the first one over.
  for (int i = 2; i < 20; ++i) c.ok("pendra_profile_save", {{"name", fmt::format("p{}", i)}});
  EXPECT_EQ(c.error("pendra_profile_save", {{"name", "one-more"}}), "Profile 最多 20 个");
  // Replacing an existing name is allowed when the list is full. It also makes "work" the active
  // profile, which the deletion at the end relies on.
  c.ok("pendra_profile_save", {{"name", "work"}});

  // The list still holds 20 here, so the two bad names for saving also show that the name is
  // checked before the count. 33 letters is one over the limit.
  const struct {
    const char* command;
    std::string name;
    std::string error;
  } refusals[] = {
      {"pendra_profile_save", "  ", "Profile 名称不能为空且不超过 32 字"},
      {"pendra_profile_save", std::string(33, 'x'), "Profile 名称不能为空且不超过 32 字"},
      {"pendra_profile_switch", "nowhere", "Profile「nowhere」不存在或没有保存过快照"},
      {"pendra_profile_delete", "nowhere", "Profile 不存在"},
  };
  for (const auto& r : refusals) EXPECT_EQ(c.error(r.command, {{"name", r.name}}), r.error) << r.command;

  // Deleting the active profile leaves none active.
  c.ok("pendra_profile_delete", {{"name", "work"}});
  EXPECT_EQ(profiles().size(), 19u);
  for (const auto& p : profiles()) EXPECT_FALSE(p["active"].get<bool>()) << p["n"];
  // The deletion must reach the file too, not just the view.
  EXPECT_EQ(on_disk().sprofiles.size(), 19u);
}

TEST_F(SettingsCommands, ExportThenImportIsTheIdentity) {
  ASSERT_TRUE(c.call("pendra_app_settings_set",
                     {{"settings", {{"sub_ua", "ua/1"}, {"mixed_port", 7100}, {"onboarded", true}}}}));
  c.ok("pendra_profile_save", {{"name", "a"}});
  c.ok("pendra_user_rules", {{"add", {"DOMAIN-SUFFIX", "example.com", "proxy"}}});
  c.ok("pendra_user_rules", {{"add", {"IP-CIDR", "10.0.0.0/8", "DIRECT"}}});
  const json doc = c.ok("pendra_config_export");
  EXPECT_EQ(doc["kind"], "pendra-config");
  EXPECT_EQ(doc["version"], 2);
  EXPECT_TRUE(doc["exported_at"].get<std::string>().ends_with("+00:00")) << doc["exported_at"];
  // The backup carries fewer settings than the 31 keys of the view, so this count is kept
  // separately.
  EXPECT_EQ(doc["settings"].size(), 18u);

  // The receiver gets a different last node, to tell its own value from one carried over by the
  // import.
  Commands other;
  other.build([](pendra_service::ServiceInputs& in) { in.settings.last_node_id = "kept"; });
  EXPECT_EQ(other.ok("pendra_config_import", {{"data", doc}}), (json{{"profiles_imported", 1}, {"rules_imported", 2}}));
  // Starts from the exporter's whole record, profiles included, and corrects the two fields that
  // do not travel: "onboarded" ends false although it was true at the source, and the last node
  // remains the receiver's.
  AppSettings expected = c.svc->rooms().settings.snapshot();
  expected.onboarded = false;
  expected.last_node_id = "kept";
  EXPECT_EQ(other.svc->rooms().settings.snapshot(), expected);
  EXPECT_EQ(pendra_service::load_app_settings(other.data), expected);
  EXPECT_EQ(other.ok("pendra_user_rules"), c.ok("pendra_user_rules"));
  // Compares the receiver's rule file with the exporter's rules in memory, so both the transfer
  // and the write are covered.
  EXPECT_EQ(pendra_service::read_user_rules(other.data).value(), c.svc->rooms().settings.user_rules_copy());
  // The connect flow compiles the imported rules.
  EXPECT_EQ(other.svc->rooms().settings.user_rule_lines().size(), 2u);
}

// Starts from a non-empty user agent, profile list and rule list, since an import that wrongly
// emptied them could not be noticed otherwise.
TEST_F(SettingsCommands, ImportChecksEverythingBeforeAnythingChanges) {
  ASSERT_TRUE(c.call("pendra_app_settings_set", {{"settings", {{"sub_ua", "ua/1"}, {"mixed_port", 7100}}}}));
  c.ok("pendra_profile_save", {{"name", "a"}});
  c.ok("pendra_user_rules", {{"add", {"DOMAIN", "a.example", "PROXY"}}});
  const json kept = c.ok("pendra_app_settings");
  const json kept_rules = c.ok("pendra_user_rules");

  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back({{"n", fmt::format("p{}", i)}, {"active", false}, {"snapshot", nullptr}});
  // The same 21 rows with the fourth name blank, which leaves 20 usable ones.
  json one_blank = many;
  one_blank[3]["n"] = "  ";
  const struct {
    json data;
    std::string error;
  } refusals[] = {
      {json::array(), "不是有效的 Pendra 配置备份文件"},
      {{{"kind", "Pendra-config"}}, "不是有效的 Pendra 配置备份文件"},
      {{{"kind", "pendra-config"}, {"user_rules", {{"DOMAIN", "x.example", "PROXY"}, {"DOMAIN", "a,b", "PROXY"}}}},
       "规则值不能包含换行或逗号"},
      {{{"kind", "pendra-config"}, {"sprofiles", many}}, "备份的 Profile 数量超过 20 个"},
      {{{"kind", "pendra-config"}, {"settings", {{"log_level", "loud"}}}}, "日志级别必须是 trace/debug/info/warn/error"},
  };
  // In the rules row the first rule is valid and the second has a comma; the list staying as it
  // was shows that no rule is taken over before all have passed. The kind is compared with case,
  // so "Pendra-config" is refused.
  for (const auto& r : refusals) {
    EXPECT_EQ(c.error("pendra_config_import", {{"data", r.data}}), r.error) << r.data.dump();
    EXPECT_EQ(c.ok("pendra_app_settings"), kept);
    EXPECT_EQ(c.ok("pendra_user_rules"), kept_rules);
  }

  // Twenty usable profiles of twenty-one, the rows that are not three texts
  // skipped.
  const json twenty = c.ok("pendra_config_import",
                           {{"data",
                             {{"kind", "pendra-config"},
                              {"sprofiles", one_blank},
                              {"user_rules", {{"DOMAIN", "b.example", "direct", "extra"}, {"DOMAIN", 3, "x"}, "row"}}}}});
  // The limit of 20 counts profiles after blank names are dropped, and null snapshots are
  // accepted. Of the three rule rows the first counts, its fourth text ignored; the number in the
  // second and the bare text skip those rows without failing the import.
  EXPECT_EQ(twenty, (json{{"profiles_imported", 20}, {"rules_imported", 1}}));

  // Only the kind: rules, profiles and the user agent emptied, the rest kept.
  EXPECT_EQ(c.ok("pendra_config_import", {{"data", {{"kind", "pendra-config"}}}}),
            (json{{"profiles_imported", 0}, {"rules_imported", 0}}));
  // The lists just imported are replaced, not merged: a missing key acts as an empty list. The
  // port 7100 set at the start has survived both accepted imports, as neither carried settings.
  const json view = c.ok("pendra_app_settings");
  EXPECT_EQ(view["sub_ua"], "");
  EXPECT_EQ(view["sprofiles"], json::array());
  EXPECT_EQ(view["mixed_port"], 7100);
  EXPECT_EQ(c.ok("pendra_user_rules"), json::array());
}

}  // namespace
