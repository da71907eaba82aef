// The settings record and "app_settings.json": files as the start reads them
// (missing, partial, damaged), the validation rules in their order, the
// written file byte for byte, and a writer killed in the middle of a save.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <pendra_service/app_settings.hpp>

#include "support/kill_during.hpp"
#include "support/temp_dir.hpp"

namespace {

using pendra_service::AppSettings;
using pendra_service::SProfile;
using pendra_service_test::slurp;
using pendra_service_test::spill;
using pendra_service_test::TempDir;

// Flattens a parse result to one string so that a table can compare it: success gives the empty
// string and a failure gives the parser's text. The empty string therefore stands for "reads" in
// the tables below.
std::string read_message(std::string_view text) {
  auto r = AppSettings::deserialize_text(text);
  return r ? std::string() : r.error();
}

// One input text with its expected outcome. `set` is applied only when `message` is empty; a
// failing text is compared with the untouched defaults, because a load that fails falls back to
// the whole default record.
struct ReadCase {
  std::string input;
  std::string message;                    // "" = reads
  std::function<void(AppSettings&)> set;  // what the file changes in the default record
};

// Each text goes through two entry points: `deserialize_text` shows the exact error, while
// `load_app_settings` swallows it and returns a record. A case passes only if both agree on
// whether the text is readable.
TEST(AppSettingsFile, ReadsMissingPartialAndDamagedFiles) {
  // A callable that does nothing, not an empty `std::function`: cases such as `{}` read well and
  // do call `set`, and calling an empty one would throw.
  const auto none = [](AppSettings&) {};
  // Columns count from 1, and for a bad value they name its last byte. In `{"mixed_port": 70000}`
  // the number takes columns 16 to 20, so the message says column 20. A duplicate key is reported
  // at the closing quote of its second appearance, before its value is read.
  const std::vector<ReadCase> cases = {
      {"{}", "", none},
      {"[]", "", none},
      {"", "EOF while parsing a value at line 1 column 0", none},
      {"not json", "expected value at line 1 column 2", none},
      {R"({"mixed_port": 7890})", "", [](AppSettings& s) { s.mixed_port = 7890; }},
      // One bad key spoils the whole record: api_port stays 9090.
      {R"({"mixed_port": "7890", "api_port": 9999})",
       "invalid type: string \"7890\", expected a 16-bit unsigned integer at line 1 column 21", none},
      {R"({"http_port": null})", "", none},
      {R"({"http_port": 8080, "socks_port": 1080, "last_node_id": "n1"})", "",
       [](AppSettings& s) {
         s.http_port = 8080;
         s.socks_port = 1080;
         s.last_node_id = "n1";
       }},
      {R"({"sub_ua": null})", "invalid type: null, expected a string at line 1 column 15", none},
      {R"({"mixed_port": 70000})",
       "invalid value: integer `70000`, expected a 16-bit unsigned integer at line 1 column 20", none},
      {R"({"test_interval_minutes": -5})",
       "invalid value: integer `-5`, expected a 32-bit unsigned integer at line 1 column 28", none},
      {R"({"test_interval_minutes": 1.5})",
       "invalid type: floating point `1.5`, expected a 32-bit unsigned integer at line 1 column 29", none},
      {R"({"ipv6": true, "ipv6": false})", "duplicate field `ipv6` at line 1 column 21", none},
      {R"({"schema_version": 3, "later": {"x": [1]}, "onboarded": true})", "",
       [](AppSettings& s) { s.onboarded = true; }},
      {R"(["ua", [], 7890])", "",
       [](AppSettings& s) {
         // An array fills the record by position, in the order in which the keys are written:
         // first `sub_ua`, then `sprofiles`, then `mixed_port`. Positions that are not given keep
         // their defaults. The next case has 31 elements for 30 fields, and the surplus one is an
         // error.
         s.sub_ua = "ua";
         s.mixed_port = 7890;
       }},
      {R"(["",[],1,null,null,2,"d",false,"info","http://t",1,0,false,false,"hide",false,true,false,"beta",null,true,"",null,)"
       R"("","https://a","https://g","h","http://ip","c",[],1])",
       "trailing characters at line 1 column 165", none},
      {R"({"sprofiles": [{"active": true}]})", "missing field `n` at line 1 column 31", none},
      {R"({"sprofiles": [{"n": "a", "active": 1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 37", none},
      {R"({"sprofiles": [{"n": "home", "active": false, "snapshot": null}, ["work", true]]})", "",
       [](AppSettings& s) {
         // A profile may also be an object or an array, whichever the file uses. A null snapshot
         // and an absent one both read as no snapshot, while `n` is required, as the case with
         // only `active` shows.
         s.sprofiles = {{"home", false, std::nullopt}, {"work", true, std::nullopt}};
       }},
      {R"({"sprofiles": [{"n": "x", "active": true, "snapshot": {"mixed_port": 1, "z": [null]}}]})", "",
       [](AppSettings& s) {
         // The snapshot is kept as free JSON: the key `z`, which is no setting, survives inside
         // it, although unknown keys at the top level are dropped.
         s.sprofiles = {{"x", true, nlohmann::json::parse(R"({"mixed_port": 1, "z": [null]})")}};
       }},
      {"{\"sub_ua\": \"\xff\"}", "invalid unicode code point at line 1 column 13", none},
      {R"({"log_level": "debug"} {})", "trailing characters at line 1 column 24", none},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_message(c.input), c.message);
    AppSettings expected;
    // `expected` starts as the default record, so `set` only has to name what differs, and a field
    // changed by mistake shows up in the comparison.
    if (c.message.empty()) c.set(expected);
    // A fresh folder for each case keeps one input from leaking into the next load.
    TempDir data("read");
    spill(data / "app_settings.json", c.input);
    EXPECT_EQ(pendra_service::load_app_settings(data.path()), expected);
    EXPECT_EQ(slurp(data / "app_settings.json"), c.input) << "the start leaves the file as it is";
  }

  TempDir empty("missing");
  EXPECT_EQ(pendra_service::load_app_settings(empty.path()), AppSettings{});
  // A folder at the file's path exists but can't be read as a file; the load must treat that like
  // a missing file instead of failing the start.
  std::filesystem::create_directory(empty / "app_settings.json");
  EXPECT_EQ(pendra_service::load_app_settings(empty.path()), AppSettings{}) << "unreadable";
  std::filesystem::remove(empty / "app_settings.json");
  // The folder had to go first, since `mkfifo` fails on an existing name. Opening a pipe for
  // reading in the ordinary blocking way waits until a writer appears, so a load that did so would
  // hang here rather than return defaults.
  ASSERT_EQ(::mkfifo((empty / "app_settings.json").c_str(), 0600), 0);
  EXPECT_EQ(pendra_service::load_app_settings(empty.path()), AppSettings{}) << "a pipe without a writer";
}

TEST(AppSettingsFile, WritesTheRecordCompactlyInDeclarationOrder) {
  // This pins three things at once: the default values, the key order, and that unset optionals
  // are written as null instead of being left out. The order matters beyond looks, because the
  // array form is read by the same positions.
  EXPECT_EQ(
      *AppSettings{}.serialize(),
      R"({"sub_ua":"","sprofiles":[],"mixed_port":17890,"http_port":null,"socks_port":null,"api_port":9090,)"
      R"("dns_nameserver":"223.5.5.5","ipv6":false,"log_level":"info",)"
      R"("test_url":"https://www.gstatic.com/generate_204","test_interval_minutes":10,"test_tolerance_ms":50,)"
      R"("url_test_enabled":false,"minimize_on_start":false,"close_action":"hide","remember_proxy":false,)"
      R"("log_to_file":true,"hotkeys_enabled":false,"update_channel":"stable","last_node_id":null,)"
      R"("onboarded":false,"ui_update_base_url":"","ui_update_ca_file":null,"stats_base_url":"",)"
      R"("xray_api_base":"https://api.github.com","xray_download_base":"https://github.com",)"
      R"("xray_asset_host":"release-assets.githubusercontent.com","exit_ip_lookup_base":"http://ip-api.com",)"
      R"("connectivity_check_host":"connectivitycheck.gstatic.com","net_diag_probe_urls":)"
      R"(["https://www.google.com/generate_204","https://github.com/","https://www.youtube.com/generate_204",)"
      R"("https://www.baidu.com/"]})");

  // Every field up to `onboarded` gets a value other than its default, so a key that is dropped or
  // read into the wrong field can't hide behind the default. The address fields declared after it
  // keep their defaults.
  AppSettings s;
  // The quotes make the writer escape, and the reader undo it.
  s.sub_ua = "ua/1.0 \"q\"";
  // The name has spaces around it and a character outside ASCII; both must come back unchanged for
  // the comparison with `s` below to hold.
  s.sprofiles = {{" 家 ", true, nlohmann::json::parse(R"({"mixed_port":7890,"http_port":null,"ipv6":true})")},
                 {"work", false, std::nullopt}};
  s.mixed_port = 7890;
  s.http_port = 7891;
  s.socks_port = 7892;
  s.api_port = 9097;
  s.dns_nameserver = "tls://dns.example#dns.example";
  s.ipv6 = true;
  s.log_level = "debug";
  s.test_url = "http://127.0.0.1:8080/generate_204";
  // This and the tolerance below are the highest values `validate` accepts, so the limits
  // themselves must pass.
  s.test_interval_minutes = 1440;
  s.test_tolerance_ms = 2000;
  s.url_test_enabled = true;
  s.minimize_on_start = true;
  s.close_action = "quit";
  s.remember_proxy = true;
  s.log_to_file = false;
  s.hotkeys_enabled = true;
  s.update_channel = "preview";
  s.last_node_id = "node-1";
  s.onboarded = true;
  ASSERT_TRUE(s.validate());

  TempDir data("golden");
  ASSERT_TRUE(pendra_service::save_app_settings(data.path(), s));
  const std::string written = slurp(data / "app_settings.json");
  // Compared as bytes, so a change of key order, spacing or escaping fails here even when the file
  // would still load to the same record.
  EXPECT_EQ(written, slurp("golden/app_settings.json"));
  EXPECT_EQ(pendra_service::load_app_settings(data.path()), s);
  // `deserialize` takes JSON that is already parsed, whereas the load starts from a file; both
  // routes must yield the same record.
  auto parsed = AppSettings::deserialize(nlohmann::json::parse(written));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, s);
  // The save writes under this name first and then renames it over the real file, so nothing may
  // remain under it after a success.
  EXPECT_FALSE(std::filesystem::exists(data / ".app_settings.json.tmp"));
  // Masking with `perms::all` leaves the nine access bits, which must be exactly 0600: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(data / "app_settings.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Unknown keys are not kept.
  spill(data / "app_settings.json", R"({"later":1,"mixed_port":7000})");
  AppSettings loaded = pendra_service::load_app_settings(data.path());
  ASSERT_TRUE(pendra_service::save_app_settings(data.path(), loaded));
  EXPECT_EQ(slurp(data / "app_settings.json").find("later"), std::string::npos);
  // The known key survives the same load and save that dropped the unknown one.
  EXPECT_EQ(pendra_service::load_app_settings(data.path()).mixed_port, 7000);
}

TEST(AppSettingsFile, FailedWriteIsReportedAndChangesNothing) {
  TempDir data("fail");
  // The save doesn't create the data folder. The error names the final path, not the temporary
  // one, followed by the system's text and number.
  auto no_folder = pendra_service::save_app_settings(data / "gone", AppSettings{});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "写入 " + (data / "gone" / "app_settings.json").string() +
                                   " 失败：No such file or directory (os error 2)");

  // A folder in the file's place: the rename fails and the folder stays.
  std::filesystem::create_directories(data / "app_settings.json" / "inside");
  auto blocked = pendra_service::save_app_settings(data.path(), AppSettings{});
  ASSERT_FALSE(blocked);
  // Renaming a file onto a directory fails with this system error, so the text shows that the save
  // got as far as the rename.
  EXPECT_NE(blocked.error().find("Is a directory"), std::string::npos) << blocked.error();
  EXPECT_TRUE(std::filesystem::is_directory(data / "app_settings.json" / "inside"));
  // A save that fails but keeps running removes its temporary file; only a killed one can leave it
  // behind.
  EXPECT_FALSE(std::filesystem::exists(data / ".app_settings.json.tmp"));
}

TEST(AppSettingsFile, LooseValueServesSingleKeys) {
  TempDir data("loose");
  // A missing file and broken text both give an empty object, so looking up a key then yields the
  // caller's default.
  EXPECT_EQ(pendra_service::read_app_settings_value(data.path()), nlohmann::json::object());
  spill(data / "app_settings.json", "{broken");
  EXPECT_EQ(pendra_service::read_app_settings_value(data.path()), nlohmann::json::object());
  // One mistyped key sends the record to its defaults; single keys still read.
  spill(data / "app_settings.json", R"({"log_level":"debug","log_to_file":false,"mixed_port":"x"})");
  EXPECT_EQ(pendra_service::load_app_settings(data.path()), AppSettings{});
  const nlohmann::json loose = pendra_service::read_app_settings_value(data.path());
  // The fallbacks passed here differ from the stored values, so a lookup that missed the key would
  // be noticed.
  EXPECT_EQ(loose.value("log_level", ""), "debug");
  EXPECT_EQ(loose.value("log_to_file", true), false);
  spill(data / "app_settings.json", "[1,2]");
  // Text that parses comes back as it is, even when it isn't an object. `value()` of nlohmann's
  // JSON throws on an array, so the empty object for broken text doesn't spare a caller from
  // checking the type.
  EXPECT_EQ(pendra_service::read_app_settings_value(data.path()), nlohmann::json::parse("[1,2]"));
}

struct RuleCase {
  const char* what;
  std::function<void(AppSettings&)> set;
  std::string message;  // "" = valid
};

// Makes `n` inactive profiles named p0, p1 and so on. The names are distinct and at most one rule,
// the one on the number of profiles, can be broken by them.
std::vector<SProfile> profiles(std::size_t n) {
  std::vector<SProfile> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"p" + std::to_string(i), false, std::nullopt});
  return out;
}

// Appends the whole string `n` times. `std::string(n, c)` can't do this for a Chinese character,
// which takes several bytes in UTF-8.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each case changes a default record, which is valid by itself, and `validate` reports just the
// first rule broken. Moving a rule changes which message the user sees when several are broken, so
// the order is part of what is tested.
TEST(AppSettingsValidate, EachRuleInItsOrder) {
  const std::string dup_port = "端口 7890 重复，请为每个入站分配不同端口";
  const std::vector<RuleCase> cases = {
      {"defaults", [](AppSettings&) {}, ""},
      {"mixed 0", [](AppSettings& s) { s.mixed_port = 0; }, "端口必须在 1-65535 之间"},
      {"port 0 comes before every other rule",
       [](AppSettings& s) {
         // Four rules are broken together (port, log level, test URL, number of profiles), and
         // only the port's message may come out.
         s.api_port = 0;
         s.log_level = "x";
         s.test_url = "x";
         s.sprofiles = profiles(21);
       },
       "端口必须在 1-65535 之间"},
      {"http 0", [](AppSettings& s) { s.http_port = 0; }, "端口必须在 1-65535 之间"},
      {"mixed = http",
       [](AppSettings& s) {
         s.mixed_port = 7890;
         s.http_port = 7890;
       },
       dup_port},
      {"the first number found twice in list order",
       [](AppSettings& s) {
         // Both 1 and 2 occur twice. Taken as mixed, api, http, socks, the scan sees 1, 2, then 2
         // again and stops before socks would repeat 1. What is reported is the repeat completed
         // first, not the lowest number.
         s.mixed_port = 1;
         s.api_port = 2;
         s.http_port = 2;
         s.socks_port = 1;
       },
       "端口 2 重复，请为每个入站分配不同端口"},
      {"api = socks",
       [](AppSettings& s) {
         s.api_port = 7890;
         s.socks_port = 7890;
       },
       dup_port},
      {"log level upper case", [](AppSettings& s) { s.log_level = "INFO"; },
       "日志级别必须是 trace/debug/info/warn/error"},
      {"log level with a line feed", [](AppSettings& s) { s.log_level = "info\n"; },
       "日志级别必须是 trace/debug/info/warn/error"},
      {"log level trace", [](AppSettings& s) { s.log_level = "trace"; }, ""},
      {"dns blank", [](AppSettings& s) { s.dns_nameserver = " \t "; }, "DNS 解析器不能为空"},
      {"dns padded", [](AppSettings& s) { s.dns_nameserver = " 1.1.1.1 "; }, ""},
      {"dns tls", [](AppSettings& s) { s.dns_nameserver = "tls://dns.example:853"; }, ""},
      {"dns https", [](AppSettings& s) { s.dns_nameserver = "https://dns.example/dns-query"; }, ""},
      {"dns ipv6", [](AppSettings& s) { s.dns_nameserver = "[2001:db8::1]:53"; }, ""},
      {"dns with YAML after a line feed",
       [](AppSettings& s) { s.dns_nameserver = "1.1.1.1\n  fake-ip-range: x"; },
       "DNS 解析器不能包含控制字符"},
      {"dns with a trailing line feed", [](AppSettings& s) { s.dns_nameserver = "1.1.1.1\n"; },
       "DNS 解析器不能包含控制字符"},
      {"dns with a C1 control", [](AppSettings& s) { s.dns_nameserver = "1.1.1.1\u0085"; },
       "DNS 解析器不能包含控制字符"},
      {"dns with quotes and a colon", [](AppSettings& s) { s.dns_nameserver = "1.1.1.1', x: 'y"; },
       "DNS 解析器地址无效: invalid host in nameserver: '1.1.1.1', x: 'y'"},
      {"dns with an unknown scheme", [](AppSettings& s) { s.dns_nameserver = "dhcp://en0"; },
       "DNS 解析器地址无效: nameserver uses unsupported scheme 'dhcp'"},
      {"test url upper-case scheme", [](AppSettings& s) { s.test_url = "HTTPS://t.example/generate_204"; },
       "测速 URL 必须以 http:// 或 https:// 开头"},
      {"test url with a line feed", [](AppSettings& s) { s.test_url = "http://t.example/\r\nX: y"; },
       "测速 URL 不能包含控制字符"},
      {"test url with DEL", [](AppSettings& s) { s.test_url = "http://t.example/\x7f"; },
       "测速 URL 不能包含控制字符"},
      {"interval 0", [](AppSettings& s) { s.test_interval_minutes = 0; }, "检测间隔必须在 1-1440 分钟之间"},
      {"interval 1440", [](AppSettings& s) { s.test_interval_minutes = 1440; }, ""},
      {"interval 1441", [](AppSettings& s) { s.test_interval_minutes = 1441; },
       "检测间隔必须在 1-1440 分钟之间"},
      {"tolerance 2000", [](AppSettings& s) { s.test_tolerance_ms = 2000; }, ""},
      {"tolerance 2001", [](AppSettings& s) { s.test_tolerance_ms = 2001; }, "容差必须在 0-2000 毫秒之间"},
      {"close action", [](AppSettings& s) { s.close_action = "Hide"; }, "关闭按钮行为必须是 hide 或 quit"},
      {"update channel", [](AppSettings& s) { s.update_channel = "nightly"; },
       "更新通道必须是 stable/beta/preview"},
      {"20 profiles", [](AppSettings& s) { s.sprofiles = profiles(20); }, ""},
      {"21 profiles", [](AppSettings& s) { s.sprofiles = profiles(21); }, "Profile 最多 20 个"},
      {"name of 32 Chinese characters",
       [](AppSettings& s) {
         // 32 of these are 96 bytes in UTF-8, so the limit counts characters, not bytes.
         s.sprofiles = {{repeat("家", 32), false, std::nullopt}};
       },
       ""},
      {"name of 33 Chinese characters",
       [](AppSettings& s) {
         s.sprofiles = {{repeat("家", 33), false, std::nullopt}};
       },
       "Profile 名称不能为空且不超过 32 字"},
      {"name of blanks",
       [](AppSettings& s) {
         // The name is trimmed before it is checked, so blanks alone count as empty.
         s.sprofiles = {{"  ", false, std::nullopt}};
       },
       "Profile 名称不能为空且不超过 32 字"},
      {"names equal once trimmed",
       [](AppSettings& s) {
         // Names are compared after trimming, and the message shows the trimmed form.
         s.sprofiles = {{"a", false, std::nullopt}, {" a\t", false, std::nullopt}};
       },
       "Profile 名称「a」重复"},
      {"names differ in case",
       [](AppSettings& s) {
         s.sprofiles = {{"a", false, std::nullopt}, {"A", false, std::nullopt}};
       },
       ""},
      {"snapshot of 65,536 bytes",
       [](AppSettings& s) {
         // The size is that of the snapshot written as JSON: 65,534 letters and two quotes make
         // 65,536 bytes, exactly the limit, which is still allowed.
         s.sprofiles = {{"a", false, nlohmann::json(std::string(65534, 'x'))}};
       },
       ""},
      {"snapshot of 65,537 bytes",
       [](AppSettings& s) {
         // One letter more gives 65,537 bytes and is refused. The message shows the name as "a"
         // although the record holds " a ".
         s.sprofiles = {{" a ", false, nlohmann::json(std::string(65535, 'x'))}};
       },
       "Profile「a」的快照过大"},
      {"two active profiles",
       [](AppSettings& s) {
         // No active profile at all is fine, as the defaults and the 20 inactive profiles show;
         // only a second active one is refused.
         s.sprofiles = {{"a", true, std::nullopt}, {"b", true, std::nullopt}};
       },
       "只能有一个激活的 Profile"},
      // The remote services, after the profiles.
      {"update server over plain http", [](AppSettings& s) { s.ui_update_base_url = "http://ui.example"; },
       "界面更新地址必须是 https 地址"},
      {"update server set", [](AppSettings& s) { s.ui_update_base_url = "https://ui.example/pendra"; }, ""},
      {"statistics address without a host", [](AppSettings& s) { s.stats_base_url = "https://"; },
       "统计上传地址必须以 http:// 或 https:// 开头"},
      {"statistics address with a line feed", [](AppSettings& s) { s.stats_base_url = "https://s.example\n"; },
       "统计上传地址必须以 http:// 或 https:// 开头"},
      {"statistics address set", [](AppSettings& s) { s.stats_base_url = "http://127.0.0.1:9/"; }, ""},
      {"release listing over http", [](AppSettings& s) { s.xray_api_base = "http://api.example"; },
       "Xray 发布列表地址必须是 https 地址"},
      {"release downloads empty", [](AppSettings& s) { s.xray_download_base.clear(); }, "Xray 下载地址必须是 https 地址"},
      {"asset host with a path", [](AppSettings& s) { s.xray_asset_host = "cdn.example/x"; }, "Xray 下载跳转域名无效"},
      {"exit-IP lookup with credentials", [](AppSettings& s) { s.exit_ip_lookup_base = "http://u:p@ip.example"; },
       "出口 IP 查询地址必须以 http:// 或 https:// 开头"},
      {"check host with a port", [](AppSettings& s) { s.connectivity_check_host = "127.0.0.1:8080"; }, ""},
      {"check host with a scheme", [](AppSettings& s) { s.connectivity_check_host = "http://c.example"; },
       "连通性检测主机无效"},
      {"check host empty", [](AppSettings& s) { s.connectivity_check_host.clear(); }, "连通性检测主机无效"},
      {"nine diagnosis sites", [](AppSettings& s) { s.net_diag_probe_urls.assign(9, "https://a.example/"); },
       "网络诊断地址最多 8 个"},
      {"a diagnosis site without a scheme", [](AppSettings& s) { s.net_diag_probe_urls = {"a.example"}; },
       "网络诊断地址必须以 http:// 或 https:// 开头"},
      {"no diagnosis sites", [](AppSettings& s) { s.net_diag_probe_urls.clear(); }, ""},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record for each case, so that one broken rule can't mask the next case's.
    AppSettings s;
    c.set(s);
    auto r = s.validate();
    EXPECT_EQ(r ? std::string() : r.error(), c.message);
  }
}

// A child saves two records in turn until it is killed at some point of a
// save; the file then holds one of them whole.
TEST(AppSettingsFile, WriterKilledMidSaveLeavesOldOrNewContent) {
  TempDir data("kill");
  AppSettings a;
  AppSettings b;
  b.sub_ua = std::string(256 * 1024, 'u');  // a save takes several writes
  // The port differs too, so the two records are unequal in more than the long text.
  b.mixed_port = 7000;
  // Both texts are made before any kill, so each round can compare the whole file with a known
  // good one.
  const std::string text_a = *a.serialize();
  const std::string text_b = *b.serialize();
  // The file must exist before the first round: a child killed before its first rename would
  // otherwise leave nothing to read.
  ASSERT_TRUE(pendra_service::save_app_settings(data.path(), a));
  const auto path = data / "app_settings.json";

  // Odd turns save `a` and even turns save `b`, so successive saves replace the content with a
  // different one. The result of the save is dropped there; the second callback judges by the file
  // alone.
  pendra_service_test::kill_during_writes(
      24, [&](unsigned i) { (void)pendra_service::save_app_settings(data.path(), i % 2 ? a : b); },
      [&](int round) {
        const std::string now = slurp(path);
        // This comparison of the text carries the test. `a` equals the default record, which a
        // damaged file also loads as, so the check of the loaded record below can't tell a whole
        // `a` from a torn file.
        EXPECT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
        EXPECT_TRUE(pendra_service::load_app_settings(data.path()) == a ||
                    pendra_service::load_app_settings(data.path()) == b);
      });
  // A temporary file the kill left behind does not stop the next save.
  ASSERT_TRUE(pendra_service::save_app_settings(data.path(), b));
  // The text must be exactly that of `b`, so nothing from a leftover temporary file may be mixed
  // into it.
  EXPECT_EQ(slurp(path), text_b);
}

}  // namespace
