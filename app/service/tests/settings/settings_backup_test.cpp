// Settings profiles (save, delete, switch) and the configuration backup:
// their edge cases, export then import as the identity, refusals that leave
// everything as it was, and a writer killed during an import's file writes.
#include <gtest/gtest.h>

#include <koru_common/time/clock.hpp>
#include <koru_common/log.hpp>
#include <pendra_service/settings_backup.hpp>
#include <pendra_service/user_rule_ops.hpp>

#include "support/kill_during.hpp"
#include "support/settings_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_service::AppSettings;
using pendra_service::SProfile;
using pendra_service::UserRule;
using pendra_service_test::SettingsService;
namespace log = koru_common::log;

// The count n is in copies of s, not bytes. In UTF-8 repeat("设", 32) is 96 bytes but 32
// characters, so it tells a character limit from a byte limit. Zero or a negative n gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Names run from p0 to p(count-1), all inactive. Each snapshot is an empty object, so a profile
// that was saved over can be told from one that was left alone.
std::vector<SProfile> named(int count) {
  std::vector<SProfile> list;
  for (int i = 0; i < count; ++i) list.push_back(SProfile{"p" + std::to_string(i), false, json::object()});
  return list;
}

// Settings away from the defaults, rules and profiles.
void populate(SettingsService& svc) {
  // These assignments change memory and write nothing. The state files therefore stay absent until
  // a call under test creates them, which the refusal tests rely on.
  svc.settings.sub_ua = "ua/2";
  svc.settings.mixed_port = 7890;
  svc.settings.socks_port = 7891;
  svc.settings.dns_nameserver = "https://127.0.0.1/dns-query";
  svc.settings.log_level = "debug";
  svc.settings.test_url = "http://127.0.0.1:8080/generate_204";
  svc.settings.close_action = "quit";
  svc.settings.update_channel = "beta";
  svc.settings.last_node_id = "node-1";
  // Snapshots do not carry this flag, so true here makes its fall back to false visible after a
  // switch or an import.
  svc.settings.onboarded = true;
  // One profile has a snapshot to switch to and a non-ASCII name. The other has none, which is a
  // refusal case for the switch.
  svc.settings.sprofiles = {SProfile{"家", true, json{{"mixed_port", 1000}}}, SProfile{"work", false, std::nullopt}};
  // The lower-case type and the empty MATCH payload must come through a round trip exactly as
  // written, without being normalised.
  svc.user_rules = {{"domain", "example.com", "DIRECT"}, {"IP-CIDR", "10.0.0.0/8", "REJECT"}, {"MATCH", "", "PROXY"}};
}

TEST(SettingsProfiles, SaveTrimsNamesCountsCharactersAndReplacesInPlace) {
  SettingsService svc;
  struct Case {
    std::string name;
    bool ok;
  };
  // Both sides of the limit are covered: 32 three-byte characters pass and 33 fail. A name of
  // blanks is empty once trimmed, so it gets the same refusal as "".
  for (const Case& c : std::vector<Case>{{repeat("设", 32), true}, {repeat("设", 33), false}, {"   ", false}, {"", false}}) {
    auto r = svc.m.save_profile(c.name);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "Profile 名称不能为空且不超过 32 字");
    }
  }
  // The 32-character name is the one accepted before this, so "home" lands at index 1 and the list
  // has two entries.
  ASSERT_TRUE(svc.m.save_profile("  home \t"));
  ASSERT_EQ(svc.settings.sprofiles.size(), 2u);
  EXPECT_EQ(svc.settings.sprofiles[1].n, "home");

  // 20 profiles: a new name is refused, an existing one replaces its snapshot in place.
  svc.settings.sprofiles = named(20);
  svc.settings.mixed_port = 4000;
  auto full = svc.m.save_profile("new");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Profile 最多 20 个");
  // Comparing the whole list shows that the refused save moved no active flag and touched no
  // snapshot.
  EXPECT_EQ(svc.settings.sprofiles, named(20));
  // The name is trimmed before it is looked up, so " p5 " matches index 5. The limit of 20 applies
  // to added names, and a replacement keeps the size at 20.
  auto r = svc.m.save_profile(" p5 ");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(svc.settings.sprofiles.size(), 20u);
  // The expected snapshot can be computed after the save because a snapshot leaves the profile
  // list out, so the changed list does not affect it.
  EXPECT_EQ(svc.settings.sprofiles[5].snapshot, pendra_service::settings_snapshot(svc.settings));
  // Saving also activates: p5 becomes the single active profile.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(svc.settings.sprofiles[i].active, i == 5);
  EXPECT_EQ((*r)["sprofiles"][5]["active"], true);
  EXPECT_EQ(pendra_service::load_app_settings(svc.data.path()), svc.settings);
}

TEST(SettingsProfiles, DeleteRemovesEveryProfileOfTheName) {
  SettingsService svc;
  // The name "a" appears twice, first and last, so a delete that stopped at the first match would
  // leave one behind.
  svc.settings.sprofiles = {SProfile{"a", true, std::nullopt}, SProfile{"b", false, std::nullopt},
                            SProfile{"a", false, std::nullopt}};
  auto missing = svc.m.delete_profile("c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Profile 不存在");
  // The active profile is among those removed, and the flag is not handed on: "b" stays inactive.
  ASSERT_TRUE(svc.m.delete_profile(" a "));
  EXPECT_EQ(svc.settings.sprofiles, (std::vector<SProfile>{SProfile{"b", false, std::nullopt}}));
  EXPECT_EQ(pendra_service::load_app_settings(svc.data.path()).sprofiles, svc.settings.sprofiles);
}

TEST(SettingsProfiles, SwitchTakesTheSnapshotAndKeepsListAndLastNode) {
  SettingsService svc;
  populate(svc);
  // The three added snapshots fail for different reasons: a value of the wrong type, a log level
  // outside the allowed set, and a line break inside a text.
  svc.settings.sprofiles.push_back(SProfile{"bad", false, json{{"mixed_port", "x"}}});
  svc.settings.sprofiles.push_back(SProfile{"loud", false, json{{"log_level", "LOUD"}}});
  svc.settings.sprofiles.push_back(SProfile{"inject", false, json{{"dns_nameserver", "1.1.1.1\nmode: global"}}});
  const AppSettings before = svc.settings;

  struct Refusal {
    std::string name, error;
  };
  // " work " is reported without its blanks, so the name is trimmed first. That profile exists but
  // has no snapshot, and it gets the same message as an unknown name.
  for (const Refusal& c : std::vector<Refusal>{
           {"nobody", "Profile「nobody」不存在或没有保存过快照"},
           {" work ", "Profile「work」不存在或没有保存过快照"},
           {"bad", "Profile 快照无效: invalid type: string \"x\", expected a 16-bit unsigned integer"},
           {"loud", "日志级别必须是 trace/debug/info/warn/error"},
           {"inject", "DNS 解析器不能包含控制字符"}}) {
    auto r = svc.m.switch_profile(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(svc.settings, before);
    // The settings were never saved in this test, so a file here would mean that a refused switch
    // had written.
    EXPECT_FALSE(std::filesystem::exists(svc.settings_file()));
  }

  log::Capture capture;
  auto r = svc.m.switch_profile("家");
  ASSERT_TRUE(r) << r.error();
  AppSettings expected;  // the snapshot over the defaults
  // The snapshot holds just this key. The other populated values, such as the debug log level and
  // socks port 7891, must return to their defaults instead of surviving the switch.
  expected.mixed_port = 1000;
  expected.sprofiles = before.sprofiles;
  expected.last_node_id = "node-1";
  for (auto& p : expected.sprofiles) p.active = p.n == "家";
  EXPECT_EQ(svc.settings, expected);
  EXPECT_FALSE(svc.settings.onboarded);
  EXPECT_EQ(pendra_service::load_app_settings(svc.data.path()), expected);
  EXPECT_TRUE(capture.contains(log::Level::Info, "APP_SETTINGS: profile switched"));
}

TEST(ConfigBackup, ExportThenImportIsTheIdentity) {
  SettingsService svc;
  populate(svc);
  // A fixed time makes "exported_at" predictable down to the 120 milliseconds, and lets two
  // exports be compared as whole documents.
  svc.m.clock = std::make_shared<koru_common::time::ManualTimeSource>(
      std::chrono::sys_seconds{std::chrono::seconds{1767225600}} + std::chrono::milliseconds{120});
  const json doc = svc.m.export_config();
  EXPECT_EQ(doc["kind"], "pendra-config");
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["exported_at"], "2026-01-01T00:00:00.120+00:00");
  EXPECT_EQ(doc["user_rules"], json::parse(R"([["domain","example.com","DIRECT"],["IP-CIDR","10.0.0.0/8","REJECT"],["MATCH","","PROXY"]])"));

  const AppSettings before = svc.settings;
  const auto rules_before = svc.user_rules;
  auto r = svc.m.import_config(doc);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"profiles_imported":2,"rules_imported":3})"));
  AppSettings expected = before;
  expected.onboarded = false;  // the snapshot does not carry it
  EXPECT_EQ(svc.settings, expected);
  EXPECT_EQ(svc.user_rules, rules_before);
  EXPECT_EQ(pendra_service::load_app_settings(svc.data.path()), expected);
  EXPECT_EQ(*pendra_service::read_user_rules(svc.data.path()), rules_before);
  // The flag that import resets is not part of the document, so the second export still equals the
  // first.
  EXPECT_EQ(svc.m.export_config(), doc);

  // On another installation the document reads back the same, its own last node kept.
  SettingsService other;
  other.settings.last_node_id = "theirs";
  // With a different clock the two documents would differ in "exported_at" even if everything else
  // matched.
  other.m.clock = svc.m.clock;
  ASSERT_TRUE(other.m.import_config(doc));
  EXPECT_EQ(other.m.export_config(), doc);
  EXPECT_EQ(other.settings.last_node_id, "theirs");
}

TEST(ConfigBackup, ImportRefusesBeforeAnythingChanges) {
  const json good = json::parse(R"({"kind":"pendra-config","user_rules":[["DOMAIN","a.com","PROXY"]]})");
  // Copies the valid document and replaces one key, so that each refusal below has a single cause.
  const auto with = [&](const char* key, json value) {
    json doc = good;
    doc[key] = std::move(value);
    return doc;
  };
  // Names p0 to p20 are distinct and valid, and a profile without a "snapshot" key still counts as
  // usable. The list is thus one over the limit of 20.
  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back({{"n", "p" + std::to_string(i)}, {"active", false}});
  struct Case {
    std::string what;
    json doc;
    std::string error;
  };
  // The refused rule comes second, after a valid one, so an import that applied rules one by one
  // would be caught. In the YAML case the log level is valid, which leaves the DNS text as the
  // cause.
  const std::vector<Case> cases = {
      {"not an object", json::array(), "不是有效的 Pendra 配置备份文件"},
      {"no kind", json::object(), "不是有效的 Pendra 配置备份文件"},
      {"kind in other case", with("kind", "Pendra-config"), "不是有效的 Pendra 配置备份文件"},
      {"kind with a blank", with("kind", "pendra-config "), "不是有效的 Pendra 配置备份文件"},
      {"refused rule", with("user_rules", json::parse(R"([["DOMAIN","b.com","PROXY"],["IP-CIDR6","::/0","PROXY"]])")),
       "不支持的规则类型：IP-CIDR6"},
      {"21 usable profiles", with("sprofiles", many), "备份的 Profile 数量超过 20 个"},
      {"settings that do not validate", with("settings", {{"log_level", "LOUD"}}),
       "日志级别必须是 trace/debug/info/warn/error"},
      {"settings that inject YAML", with("settings", {{"log_level", "info"}, {"dns_nameserver", "1.1.1.1\nmode: global"}}),
       "DNS 解析器不能包含控制字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsService svc;
    populate(svc);
    const AppSettings before = svc.settings;
    const auto rules_before = svc.user_rules;
    auto r = svc.m.import_config(c.doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(svc.settings, before);
    EXPECT_EQ(svc.user_rules, rules_before);
    // Import writes two files. Both must be absent, so the whole document has to be checked before
    // the first write.
    EXPECT_FALSE(std::filesystem::exists(svc.settings_file()));
    EXPECT_FALSE(std::filesystem::exists(svc.rules_file()));
  }
}

TEST(ConfigBackup, ImportReplacesWhatTheDocumentLacks) {
  SettingsService svc;
  populate(svc);
  const AppSettings before = svc.settings;
  log::Capture capture;
  auto r = svc.m.import_config(json{{"kind", "pendra-config"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"profiles_imported":0,"rules_imported":0})"));
  EXPECT_TRUE(svc.user_rules.empty());
  AppSettings expected = before;  // no "settings": the rest stays
  // A missing "sub_ua", profile list or rule list counts as empty and clears the current value,
  // whereas missing "settings" changes nothing.
  expected.sub_ua.clear();
  expected.sprofiles.clear();
  EXPECT_EQ(svc.settings, expected);
  EXPECT_EQ(pendra_service_test::slurp(svc.rules_file()), "[]");
  EXPECT_TRUE(capture.contains(log::Level::Info, "CONFIG_IMPORT: rules=0 "));

  // 25 profiles, 6 named too long or blank, and unreadable elements: 19 kept, trimmed.
  json profiles = json::array();
  // The blanks around these names must be trimmed: " p0 " is stored as "p0".
  for (int i = 0; i < 19; ++i) profiles.push_back({{"n", " p" + std::to_string(i) + " "}, {"active", i == 3}});
  // These five names are 33 to 37 characters long, all over the limit of 32. Such entries are
  // skipped and do not fail the import, and the limit of 20 is applied to the 19 that remain.
  for (int i = 0; i < 5; ++i) profiles.push_back({{"n", repeat("x", 33 + i)}, {"active", false}});
  profiles.push_back({{"n", "  "}, {"active", false}});
  profiles.push_back({{"n", "no flag"}});
  profiles.push_back(7);
  // Just the second rule is usable, with its fourth element dropped. The others have too few
  // elements, are not an array, or hold numbers in place of texts.
  const json rules = json::parse(R"([["DOMAIN","a.com"],["domain"," b.com ","direct","extra"],"x",[1,2,3]])");
  r = svc.m.import_config({{"kind", "pendra-config"}, {"sprofiles", profiles}, {"user_rules", rules},
                                            {"sub_ua", "ua/3"}, {"settings", {{"mixed_port", 9999}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"({"profiles_imported":19,"rules_imported":1})"));
  ASSERT_EQ(svc.settings.sprofiles.size(), 19u);
  EXPECT_EQ(svc.settings.sprofiles[0].n, "p0");
  EXPECT_TRUE(svc.settings.sprofiles[3].active);
  // Imported rules are stored as the document gives them.
  EXPECT_EQ(svc.user_rules, (std::vector<UserRule>{{"domain", " b.com ", "direct"}}));
  EXPECT_EQ(svc.settings.sub_ua, "ua/3");
  // The first import kept the populated log level "debug" because it had no "settings". This one
  // has them, so keys it does not name, log level included, go back to defaults.
  EXPECT_EQ(svc.settings.mixed_port, 9999);
  EXPECT_EQ(svc.settings.log_level, "info");  // the document's settings over the defaults
  EXPECT_EQ(svc.settings.last_node_id, "node-1");
}

TEST(ConfigBackup, FailedWritesAreReported) {
  SettingsService svc;
  populate(svc);
  // Exported while the directory still works, so the document is valid and the failure can come
  // from the write alone.
  const json doc = svc.m.export_config();
  svc.break_data_dir();
  auto r = svc.m.import_config(doc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("规则文件写入失败 ")) << r.error();
  auto p = svc.m.save_profile("x");
  ASSERT_FALSE(p);
  // Saving a profile writes the settings file, so here the error has to name that file and not the
  // rules file.
  EXPECT_NE(p.error().find("app_settings.json"), std::string::npos) << p.error();
}

// A child imports two documents in turn until it is killed inside one; each
// state file then holds one document's content whole.
TEST(ConfigBackup, ImportKilledMidWriteLeavesOldOrNewFiles) {
  SettingsService svc;
  populate(svc);
  svc.settings.sub_ua = std::string(256 * 1024, 'u');  // a settings write takes several writes
  std::vector<json> docs{svc.m.export_config()};
  // The first document pairs a huge settings text with 3 rules, the second a short one with 2003
  // rules. Each file thus alternates between a large and a small content.
  for (int i = 0; i < 2000; ++i) svc.user_rules.push_back({"DOMAIN", fmt::format("h{}.example.com", i), "PROXY"});
  svc.settings.sub_ua = "short";
  docs.push_back(svc.m.export_config());

  std::vector<std::string> settings_texts, rules_texts;
  // Importing each document once undisturbed records the exact text it leaves in both files. It
  // also means that both files exist before the first kill.
  for (const json& doc : docs) {
    ASSERT_TRUE(svc.m.import_config(doc));
    settings_texts.push_back(pendra_service_test::slurp(svc.settings_file()));
    rules_texts.push_back(pendra_service_test::slurp(svc.rules_file()));
  }
  // A truncated or mixed text equals neither entry. Each file is tested by itself, since a kill
  // between the two writes may leave settings from one document beside rules from the other.
  const auto one_of = [](const std::vector<std::string>& texts, const std::string& now) {
    return now == texts[0] || now == texts[1];
  };
  pendra_service_test::kill_during_writes(
      24, [&](unsigned i) { (void)svc.m.import_config(docs[i % 2]); },
      [&](int round) {
        EXPECT_TRUE(one_of(settings_texts, pendra_service_test::slurp(svc.settings_file()))) << "round " << round;
        EXPECT_TRUE(one_of(rules_texts, pendra_service_test::slurp(svc.rules_file()))) << "round " << round;
      });
  // Whatever the killed writers left behind must not hinder a later import.
  ASSERT_TRUE(svc.m.import_config(docs[0]));
  EXPECT_EQ(pendra_service_test::slurp(svc.settings_file()), settings_texts[0]);
}

}  // namespace
