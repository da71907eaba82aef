// User rules: what an add stores and refuses, deletes by position, the file
// after each change, a save that fails, concurrent adds, the core lines the
// connect flow gets, and targets turned into rules.
#include <thread>

#include <gtest/gtest.h>

#include <pendra_service/user_rule_ops.hpp>

#include "support/settings_fixture.hpp"

namespace {

using pendra_service::UserRule;
using pendra_service_test::SettingsService;

// Reads the rules back from the data folder, so a test compares what was saved and not the list in
// memory. The result is dereferenced unchecked, so call it only where the file must be readable.
std::vector<UserRule> on_disk(const SettingsService& svc) { return *pendra_service::read_user_rules(svc.data.path()); }

// All cases run against one service, so the list grows from case to case: four of the nine are
// added and five refused.
TEST(UserRules, AddStoresTrimmedRulesAndRefusesWhatTheCompilerRefuses) {
  struct Case {
    std::vector<std::string> rule;
    std::string error;   // "" = added
    // Defaulted so that a refused case can leave it out.
    UserRule stored{};
  };
  // Value and target lose their outer blanks and the target is upper-cased before it is checked,
  // which is why " proxy2 " is reported as PROXY2. The type is stored as typed: "domain-suffix"
  // stays in lower case. A blank value is refused for DOMAIN but accepted for MATCH.
  const std::vector<Case> cases = {
      {{"domain-suffix", "  example.com ", " direct"}, "", {"domain-suffix", "example.com", "DIRECT"}},
      {{"domain", "example.org", "direct"}, "", {"domain", "example.org", "DIRECT"}},
      {{"MATCH", "", "PROXY"}, "", {"MATCH", "", "PROXY"}},
      {{"IP-CIDR", "2001:db8::/32", "reject"}, "", {"IP-CIDR", "2001:db8::/32", "REJECT"}},
      {{"IP-CIDR6", "2001:db8::/32", "PROXY"}, "不支持的规则类型：IP-CIDR6"},
      {{"DOMAIN", "a.com,b.com", "PROXY"}, "规则值不能包含换行或逗号"},
      {{"DOMAIN", "a.com\nMATCH", "PROXY"}, "规则值不能包含换行或逗号"},
      {{"DOMAIN", " ", "PROXY"}, "规则值不能为空"},
      {{"DOMAIN", "a.com", " proxy2 "}, "目标必须为 DIRECT / PROXY / REJECT，当前：PROXY2"},
  };
  SettingsService svc;
  std::vector<UserRule> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule[0] + " " + c.rule[1]);
    auto r = svc.m.add_user_rule(c.rule[0], c.rule[1], c.rule[2]);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the assertion fails, that is, when there is
      // an error to read.
      ASSERT_TRUE(r) << r.error();
      expected.push_back(c.stored);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // Checked after refused cases too: a refusal must leave the list as it was.
    EXPECT_EQ(svc.user_rules, expected);
  }
  EXPECT_EQ(on_disk(svc), expected);
  // The same rule twice is kept twice.
  auto again = svc.m.add_user_rule("domain", "example.org", "direct");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), expected.size() + 1);
  // Index 1 is the example.org rule from the second case; its twin is appended at index 4, not
  // merged or moved.
  EXPECT_EQ(again->back(), again->at(1));
}

TEST(UserRules, DeleteByPosition) {
  SettingsService svc;
  // Positions count from 0, so an empty list refuses even 0.
  auto empty = svc.m.delete_user_rule(0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "index out of range: 0（当前共 0 条规则）");

  for (const char* d : {"a.com", "b.com", "c.com"}) ASSERT_TRUE(svc.m.add_user_rule("DOMAIN", d, "PROXY"));
  // With three rules the last position is 2, so 3 is the first one past the end.
  auto past = svc.m.delete_user_rule(3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "index out of range: 3（当前共 3 条规则）");
  auto r = svc.m.delete_user_rule(2);
  ASSERT_TRUE(r);
  const std::vector<UserRule> left = {{"DOMAIN", "a.com", "PROXY"}, {"DOMAIN", "b.com", "PROXY"}};
  EXPECT_EQ(*r, left);
  EXPECT_EQ(on_disk(svc), left);
  ASSERT_TRUE(svc.m.delete_user_rule(0));
  // The same position again: b.com moved from 1 to 0 when a.com was removed.
  ASSERT_TRUE(svc.m.delete_user_rule(0));
  // Deleting the last rule writes an empty array; the file is neither removed nor left empty.
  EXPECT_EQ(pendra_service_test::slurp(svc.rules_file()), "[]");
}

TEST(UserRules, FailedSaveIsReportedAndTheChangeWaitsInMemory) {
  SettingsService svc;
  ASSERT_TRUE(svc.m.add_user_rule("DOMAIN", "a.com", "PROXY"));
  svc.break_data_dir();
  auto r = svc.m.add_user_rule("DOMAIN", "b.com", "PROXY");
  ASSERT_FALSE(r);
  // Only the start of the message is compared; the rest is left open.
  EXPECT_TRUE(r.error().starts_with("规则文件写入失败 ")) << r.error();
  // The failed add is not rolled back: memory holds a.com and b.com, the file still a.com alone. A
  // caller that repeats the add after this error would store the rule twice.
  EXPECT_EQ(svc.user_rules.size(), 2u);
  EXPECT_EQ(on_disk(svc).size(), 1u);
  svc.mend_data_dir();
  // A plain save is enough to bring the waiting rule to disk, without adding it again.
  ASSERT_TRUE(svc.m.save_user_rules());
  EXPECT_EQ(on_disk(svc), svc.user_rules);
}

// Each add writes the whole list; the last write holds every add.
TEST(UserRules, ConcurrentAddsAllReachTheFile) {
  SettingsService svc;
  std::vector<std::thread> tasks;
  // t is captured by value because the loop changes it while the threads run. An ASSERT inside the
  // lambda ends only that thread's work, so the size check below is what notices missing adds.
  for (int t = 0; t < 4; ++t)
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(svc.m.add_user_rule("DOMAIN", fmt::format("h{}-{}.com", t, i), "PROXY"));
    });
  for (auto& t : tasks) t.join();
  // 4 threads of 25 adds each. Their interleaving differs from run to run, so the file is compared
  // with the list in memory and not with a fixed order.
  EXPECT_EQ(svc.user_rules.size(), 100u);
  EXPECT_EQ(on_disk(svc), svc.user_rules);
}

TEST(UserRules, CoreLinesSkipRulesTheCompilerRefuses) {
  SettingsService svc;
  // Assigned directly, because add_user_rule would refuse the IP-CIDR6 type and the list could not
  // hold it.
  svc.user_rules = {{"domain-suffix", "example.com", "direct"},
                    {"IP-CIDR6", "::1/128", "PROXY"},
                    {"IP-CIDR", "2001:db8::/32", "PROXY"},
                    {"MATCH", "", "REJECT"}};
  const auto lines = svc.m.user_rule_lines();
  // Four rules give three lines: a refused rule costs only its own line, and the others keep their
  // order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("example.com"), std::string::npos);
  EXPECT_NE(lines[1].find("IP-CIDR6"), std::string::npos);
  EXPECT_NE(lines[2].find("MATCH"), std::string::npos);
}

TEST(UserRules, TargetsBecomeRules) {
  struct Case {
    std::string target, type_or_error, value;  // value "" = refused with type_or_error
  };
  // A scheme, port, path, query and fragment are cut off, and the host keeps its letter case. A
  // bare address becomes a single-host range, /32 for IPv4 and /128 for IPv6. A slash without a
  // scheme means CIDR, so example.com/path fails as one. The limits are tried on both sides: 32
  // and 33, 128 and 129; 256 would wrap to 0 in eight bits. An accepted CIDR is kept as written,
  // even "+8".
  const std::vector<Case> cases = {
      {"https://Video.Example.com:8443/watch?v=1#t", "DOMAIN-SUFFIX", "Video.Example.com"},
      {"  example.com  ", "DOMAIN-SUFFIX", "example.com"},
      {"http://example.com:/x", "DOMAIN-SUFFIX", "example.com"},
      {"192.168.1.10", "IP-CIDR", "192.168.1.10/32"},
      {"[2001:DB8::1]", "IP-CIDR", "2001:db8::1/128"},
      {"10.0.0.0/8", "IP-CIDR", "10.0.0.0/8"},
      {"10.0.0.0/+8", "IP-CIDR", "10.0.0.0/+8"},
      {"10.0.0.0/32", "IP-CIDR", "10.0.0.0/32"},
      {"2001:db8::/128", "IP-CIDR", "2001:db8::/128"},
      {"10.0.0.0/33", "CIDR 写法非法：10.0.0.0/33", ""},
      {"2001:db8::/129", "CIDR 写法非法：2001:db8::/129", ""},
      {"10.0.0.0/256", "CIDR 写法非法：10.0.0.0/256", ""},
      {"10.0.0/8", "CIDR 写法非法：10.0.0/8", ""},
      {"example.com/path", "CIDR 写法非法：example.com/path", ""},
      {"", "规则目标为空", ""},
      {" [[]] ", "规则目标为空", ""},
      {"https://", "规则目标为空", ""},
      {"localhost", "无法识别的域名或 IP：localhost", ""},
      {".example.com", "无法识别的域名或 IP：.example.com", ""},
      {"example.com.", "无法识别的域名或 IP：example.com.", ""},
      {"exa mple.com", "域名含非法字符", ""},
      {"http://example.com:abc", "域名含非法字符", ""},
      {"例子.com", "域名含非法字符", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = pendra_service::rule_from_target(c.target);
    if (c.value.empty()) {
      // r is dereferenced only when the assertion fails, and then it does hold a rule.
      ASSERT_FALSE(r) << r->type << " " << r->value;
      EXPECT_EQ(r.error(), c.type_or_error);
    } else {
      ASSERT_TRUE(r) << r.error();
      // The parentheses keep the macro from splitting its arguments at the comma inside the
      // braces.
      EXPECT_EQ(*r, (pendra_service::TargetRule{c.type_or_error, c.value}));
    }
  }
}

}  // namespace
