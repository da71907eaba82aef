// The state files beside the settings: "user_rules.json", "ai_config.bin",
// "stats.json" and "conn_history.json" as their readers take them (tables of
// file -> record or fault), their written forms byte for byte, and the atomic
// writer they share.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <pendra_service/ai_config.hpp>
#include <pendra_service/conn_history.hpp>
#include <pendra_service/state_file.hpp>
#include <pendra_service/stats_state.hpp>
#include <pendra_service/user_rules.hpp>

#include "support/temp_dir.hpp"

namespace {

namespace ps = pendra_service;
using Kind = ps::StateFileError::Kind;
using tarvo_profile::SecretProtector;
using pendra_service_test::slurp;
using pendra_service_test::spill;
using pendra_service_test::TempDir;

// What a reader gave: the record, or the fault's kind and message.
struct Fault {
  Kind kind;
  std::string message;
  bool operator==(const Fault&) const = default;
};
template <class T>
struct Outcome {
  Outcome(T r) : record(std::move(r)) {}
  Outcome(Fault f) : fault(std::move(f)) {}
  std::optional<T> record;
  std::optional<Fault> fault;
  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    if (o.fault)
      *os << "fault " << static_cast<int>(o.fault->kind) << ": " << o.fault->message;
    else
      *os << "a record";
  }
};

template <class T>
Outcome<T> outcome(koru_common::Result<T, ps::StateFileError> r) {
  if (r) return Outcome<T>(std::move(*r));
  return Outcome<T>(Fault{r.error().kind, r.error().message});
}

template <class T>
using Cases = std::vector<std::pair<std::string, Outcome<T>>>;

// Each file content as `read` takes it from a data folder, and no file at all.
template <class T, class Read>
void check_files(std::string_view file, const Cases<T>& cases, Read read) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << cases[i].first);
    TempDir data("file");
    spill(data / file, cases[i].first);
    EXPECT_EQ(outcome(read(data.path())), cases[i].second);
  }
  TempDir empty("file");
  const Outcome<T> none = outcome(read(empty.path()));
  ASSERT_TRUE(none.fault);
  EXPECT_EQ(none.fault->kind, Kind::Missing);
}

Fault damaged(std::string message) { return {Kind::Damaged, std::move(message)}; }
const Fault kNotUtf8{Kind::Unreadable, "stream did not contain valid UTF-8"};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// ---- user_rules.json -----------------------------------------------------

TEST(UserRulesFile, ReadsRulesOfAtLeastThreeStringsOrNothing) {
  using Rules = std::vector<ps::UserRule>;
  const Cases<Rules> cases = {
      {"[]", Rules{}},
      {R"([["DOMAIN","a.example","direct","extra"],["GEOIP","CN"]])",
       Rules{{"DOMAIN", "a.example", "direct"}}},
      {"[ [\n\"A\" ,\t\"b\" , \"C\" ] ]", Rules{{"A", "b", "C"}}},
      {R"([["a","b",1]])", damaged("invalid type: integer `1`, expected a string at line 1 column 11")},
      {R"([["a","b","c"],1])", damaged("invalid type: integer `1`, expected a sequence at line 1 column 16")},
      {R"({"rules":[]})", damaged("invalid type: map, expected a sequence at line 1 column 1")},
      {R"([["a","b","c"])", damaged("EOF while parsing a list at line 1 column 14")},
      {"[[\"a\",\"b\",\"\xc3\"]]", kNotUtf8},
      {"\xef\xbb\xbf\xff", kNotUtf8},
  };
  check_files("user_rules.json", cases, [](const auto& dir) { return ps::read_user_rules(dir); });
}

TEST(UserRulesFile, WritesTheListIndentedThroughItsOwnTemporaryFile) {
  TempDir data("rules");
  ASSERT_TRUE(ps::save_user_rules(data.path(), {}));
  EXPECT_EQ(slurp(data / "user_rules.json"), "[]");
  const std::vector<ps::UserRule> rules = {{"DOMAIN-SUFFIX", "example.com", "DIRECT"},
                                           {"IP-CIDR", "10.0.0.0/8", "PROXY"}};
  ASSERT_TRUE(ps::save_user_rules(data.path(), rules));
  EXPECT_EQ(slurp(data / "user_rules.json"), slurp("golden/user_rules.json"));
  EXPECT_FALSE(std::filesystem::exists(data / "user_rules.json.tmp"));
  EXPECT_EQ(outcome(ps::read_user_rules(data.path())), (Outcome<std::vector<ps::UserRule>>(rules)));

  auto no_folder = ps::save_user_rules(data / "gone", rules);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "规则文件写入失败 " + (data / "gone" / "user_rules.json.tmp").string() +
                                   "：No such file or directory (os error 2)");
  std::filesystem::remove(data / "user_rules.json");
  std::filesystem::create_directories(data / "user_rules.json" / "inside");
  auto blocked = ps::save_user_rules(data.path(), rules);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "规则文件保存失败 " + (data / "user_rules.json").string() + "：Is a directory (os error 21)");
}

// ---- ai_config.bin ---------------------------------------------------------

TEST(AiConfigFile, ProtectedCompactJsonForTheSameUserOnly) {
  TempDir state("state"), data("ai");
  const SecretProtector me(state / "secret.key", 1000);
  const ps::AiConfig config{"openai", "https://api.example/v1", "sk-\"x\"", "m"};
  ASSERT_TRUE(ps::save_ai_config(data.path(), config, me));
  const auto file = data / "ai_config.bin";
  const std::string blob = slurp(file);
  EXPECT_EQ(blob.find("sk-"), std::string::npos) << "the key is not in the clear";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / ".ai_config.bin.tmp"));
  auto plain = me.unprotect(bytes_of(blob));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(text_of(*plain), slurp("golden/ai_config.json"));
  EXPECT_EQ(outcome(ps::read_ai_config(data.path(), me)), Outcome<ps::AiConfig>(config));

  // Another user's blob does not open.
  auto other = ps::read_ai_config(data.path(), SecretProtector(state / "secret.key", 1001));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::Unreadable);

  auto no_folder = ps::save_ai_config(data / "gone", config, me);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "保存 AI 配置失败: No such file or directory (os error 2)");
}

TEST(AiConfigFile, ReadsTheObjectOrItsFourStrings) {
  TempDir state("state");
  const SecretProtector me(state / "secret.key", 1000);
  const auto protect = [&](std::string_view text) { return text_of(*me.protect(bytes_of(text))); };
  const ps::AiConfig c{"p", "https://u", "k", "m"};
  const Cases<ps::AiConfig> cases = {
      {protect(R"({"model":"m","key":"k","base_url":"https://u","provider":"p","later":1})"), c},
      {protect(R"(["p","https://u","k","m"])"), c},
      {protect(R"(["p","https://u","k"])"),
       damaged("invalid length 3, expected struct AiConfig with 4 elements at line 1 column 21")},
      {protect(R"({"provider":"p"})"), damaged("missing field `base_url` at line 1 column 16")},
      {protect(R"({"provider":"p","base_url":"https://u","key":"k","model":"m","x":1,"x":2})"),
       damaged("duplicate field `x` at line 1 column 70")},
      {protect(R"({"provider":"p","base_url":"https://u","key":"k","model":null})"),
       damaged("invalid type: null, expected a string at line 1 column 61")},
      // Plain JSON does not unprotect.
      {R"({"provider":"p","base_url":"https://u","key":"k","model":"m"})",
       Fault{Kind::Unreadable, "not a protected secret of this program"}},
  };
  check_files("ai_config.bin", cases, [&](const auto& dir) { return ps::read_ai_config(dir, me); });
}

// ---- stats.json ------------------------------------------------------------

TEST(StatsFile, ReadsTheStateOrNamesTheDamage) {
  const ps::StatsState fresh{"0123456789abcdef", true, "2026-01-02T03:04:05+00:00", std::nullopt, 0};
  const Cases<ps::StatsState> cases = {
      {R"({"install_id":"0123456789abcdef","enabled":true,"first_seen":"2026-01-02T03:04:05+00:00","pings":0})",
       fresh},
      {R"({"install_id":"0123456789abcdef","enabled":true,"first_seen":"2026-01-02T03:04:05+00:00",)"
       R"("last_ping":"2026-02-01T00:00:00.5+00:00","pings":18446744073709551615})",
       ps::StatsState{"0123456789abcdef", true, "2026-01-02T03:04:05+00:00", "2026-02-01T00:00:00.5+00:00",
                      18446744073709551615u}},
      {R"(["0123456789abcdef",true,"2026-01-02T03:04:05+00:00",null,0])", fresh},
      {R"(["0123456789abcdef",true,"2026-01-02T03:04:05+00:00",0])",
       damaged("invalid type: integer `0`, expected a string at line 1 column 54")},
      {R"(["0123456789abcdef",true,"2026-01-02T03:04:05+00:00",null])",
       damaged("invalid length 4, expected struct StatsState with 5 elements at line 1 column 58")},
      {R"({"install_id":"a","enabled":true,"first_seen":"t","pings":-1})",
       damaged("invalid value: integer `-1`, expected a 64-bit unsigned integer at line 1 column 60")},
      {R"({"install_id":"a","enabled":true,"first_seen":"t","pings":1.5})",
       damaged("invalid type: floating point `1.5`, expected a 64-bit unsigned integer at line 1 column 61")},
      {R"({"install_id":"a"})", damaged("missing field `enabled` at line 1 column 18")},
      {R"({"install_id":"a","enabled":true,"first_seen":"t","pings":1,"note":1,"note":1})",
       damaged("duplicate field `note` at line 1 column 75")},
      {R"({"install_id":"a","install_id":"b","enabled":true,"first_seen":"t","pings":1})",
       damaged("duplicate field `install_id` at line 1 column 30")},
      {"", damaged("EOF while parsing a value at line 1 column 0")},
      {"{\"install_id\":\"\xff\"}", kNotUtf8},
  };
  check_files("stats.json", cases, [](const auto& dir) { return ps::read_stats_state(dir); });
}

TEST(StatsFile, WritesTheStateIndentedAndReadsItBack) {
  TempDir data("stats");
  ps::StatsState s{"0123456789abcdef", true, "2026-01-02T03:04:05+00:00", std::nullopt, 0};
  ASSERT_TRUE(ps::save_stats_state(data.path(), s));
  EXPECT_EQ(slurp(data / "stats.json"), slurp("golden/stats.json"));
  s.last_ping = "2026-01-03T00:00:00+00:00";
  s.pings = 2;
  ASSERT_TRUE(ps::save_stats_state(data.path(), s));
  EXPECT_EQ(outcome(ps::read_stats_state(data.path())), Outcome<ps::StatsState>(s));
  EXPECT_EQ(mode_of(data / "stats.json"), 0600u);
  EXPECT_FALSE(ps::save_stats_state(data / "gone", s));
}

// ---- conn_history.json -----------------------------------------------------

std::vector<ps::ConnStat> sample_history() {
  return {{"a.example", "1.2.3.4:443", "DOMAIN-SUFFIX", "node-1", 10, 18446744073709551615u, 4294967295u,
           1767225600, true},
          {"", "[::1]:80", "", "", 0, 0, 0, 0, false}};
}

TEST(ConnHistoryFile, WritesOneCompactArrayAndReadsItBack) {
  TempDir data("history");
  ASSERT_TRUE(ps::save_conn_history(data.path(), sample_history()));
  EXPECT_EQ(slurp(data / "conn_history.json"), slurp("golden/conn_history.json"));
  EXPECT_EQ(*ps::write_conn_history(sample_history()), slurp("golden/conn_history.json"));
  EXPECT_EQ(outcome(ps::read_conn_history(data.path())),
            Outcome<std::vector<ps::ConnStat>>(sample_history()));
  ASSERT_TRUE(ps::save_conn_history(data.path(), {}));
  EXPECT_EQ(slurp(data / "conn_history.json"), "[]");
}

TEST(ConnHistoryFile, OneBadEntrySpoilsTheWholeFile) {
  using History = std::vector<ps::ConnStat>;
  const std::string good =
      R"({"host":"h","ip":"i","rule":"r","chain":"c","ups":1,"downs":2,"count":3,"last_start":4,"active":true})";
  const ps::ConnStat entry{"h", "i", "r", "c", 1, 2, 3, 4, true};
  const Cases<History> cases = {
      {"[]", History{}},
      {"[" + good + R"(,["h","i","r","c",1,2,3,4,true]])", History{entry, entry}},
      {"[" + good +
           R"(,{"host":"h","ip":"i","rule":"r","chain":"c","ups":1,"downs":2,"count":3,"last_start":4}])",
       damaged("missing field `active` at line 1 column 190")},
      {R"([{"host":"h","ip":"i","rule":"r","chain":"c","ups":1,"downs":2,"count":4294967296,"last_start":4,"active":true}])",
       damaged(
           "invalid value: integer `4294967296`, expected a 32-bit unsigned integer at line 1 column 81")},
      {R"([{"host":"h","ip":"i","rule":"r","chain":"c","ups":1,"downs":2,"count":3,"last_start":4,"active":1}])",
       damaged("invalid type: integer `1`, expected a boolean at line 1 column 98")},
      {R"([["h","i","r","c",1,2,3,4]])",
       damaged("invalid length 8, expected struct ConnStat with 9 elements at line 1 column 26")},
      {R"([{"host":"h","host":"h"}])", damaged("duplicate field `host` at line 1 column 19")},
      {R"({"history":[]})", damaged("invalid type: map, expected a sequence at line 1 column 1")},
  };
  check_files("conn_history.json", cases, [](const auto& dir) { return ps::read_conn_history(dir); });
}

// ---- the atomic writer -----------------------------------------------------

TEST(WriteFileAtomic, ReplacesWholeOrNotAtAll) {
  for (const char* bad : {"/", "/tmp/", "/tmp/.."}) {
    SCOPED_TRACE(bad);
    auto r = ps::write_file_atomic(bad, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), koru_common::IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "invalid file path");
  }

  TempDir data("atomic");
  auto missing = ps::write_file_atomic(data / "gone" / "f.bin", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), koru_common::IoErrorKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(data / "gone"));

  // An older file of another mode and a leftover temporary file.
  const auto target = data / "f.bin";
  spill(target, "old");
  std::filesystem::permissions(target,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  spill(data / ".f.bin.tmp", std::string(4096, 'z'));
  ASSERT_TRUE(ps::write_file_atomic(target, std::string_view("new\0bytes", 9)));
  EXPECT_EQ(slurp(target), std::string("new\0bytes", 9));
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(data / ".f.bin.tmp"));
}

}  // namespace
