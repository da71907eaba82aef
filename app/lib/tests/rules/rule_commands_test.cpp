// The rule commands through the table on a real service: the built-in
// table's summary, and the user's rules listed, added and deleted as the
// page sends them, kept in "user_rules.json" and compiled by the connect
// flow.

#include <gtest/gtest.h>

#include <pendra_service/rooms/settings.hpp>
#include <pendra_service/user_rules.hpp>

#include "koru_test/env_var.hpp"

#include "support/service_commands.hpp"
#include "support/files.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::Commands;

TEST(RuleCommands, SummaryOfTheBuiltInTable) {
  Commands c;
  // The core's own folder, where it reads and downloads its geodata.
  const koru_test::EnvVar config_home("XDG_CONFIG_HOME", (c.base.path() / "config").string());
  const std::filesystem::path core = c.base.path() / "config" / "koru";
  std::filesystem::create_directories(core);
  c.build();
  json summary = c.ok("pendra_rules");
  EXPECT_EQ(summary["total_builtin"], 150);
  EXPECT_EQ(summary["lan_direct"], 3);
  EXPECT_EQ(summary["cn_direct"], 122);
  EXPECT_EQ(summary["proxy_services"], 20);
  EXPECT_EQ(summary["samples_proxy"].size(), 8u);
  EXPECT_EQ(summary["geoip_cn_direct"], false);
  EXPECT_EQ(summary["fallback"], "其余流量 → 代理");
  EXPECT_EQ(summary["geosite"], false);
  // The geosite file is looked for at every call, where the core reads it:
  // one in the application's own folder is no use to the core.
  tarvo_profile_test::spill(c.data / "geosite.dat", "x");
  EXPECT_EQ(c.ok("pendra_rules")["geosite"], false);
  tarvo_profile_test::spill(core / "geosite.dat", "x");
  EXPECT_EQ(c.ok("pendra_rules")["geosite"], true);
  std::filesystem::remove(core / "geosite.dat");
  EXPECT_EQ(c.ok("pendra_rules")["geosite"], false);
}

TEST(RuleCommands, AddDeleteAndList) {
  Commands c;
  c.build();
  // One list through the steps; `after` is the whole list once the step is
  // answered, or the refusal.
  struct Step {
    json args;
    json after;
    std::string error = {};
  };
  const Step steps[] = {
      {json::object(), json::array()},
      {{{"del", 0}}, {}, "index out of range: 0（当前共 0 条规则）"},
      {{{"add", {"domain", " example.com ", "direct "}}}, {{"domain", "example.com", "DIRECT"}}},
      {{{"add", {"IP-CIDR6", "fc00::/7", "PROXY"}}}, {}, "不支持的规则类型：IP-CIDR6"},
      {{{"add", {"IP-CIDR", "fc00::/7", "PROXY"}}}, {{"domain", "example.com", "DIRECT"}, {"IP-CIDR", "fc00::/7", "PROXY"}}},
      {{{"add", {"DOMAIN", "x.example"}}}, {}, "规则参数不足：需要 [类型, 值, 目标]"},
      {{{"add", {"DOMAIN", "a,b", "PROXY"}}}, {}, "规则值不能包含换行或逗号"},
      {{{"add", {"DOMAIN", "a.example", "proxy2"}}}, {}, "目标必须为 DIRECT / PROXY / REJECT，当前：PROXY2"},
      {{{"add", {"MATCH", "", "PROXY", "ignored"}}},
       {{"domain", "example.com", "DIRECT"}, {"IP-CIDR", "fc00::/7", "PROXY"}, {"MATCH", "", "PROXY"}}},
      // With both keys only the delete runs.
      {{{"del", 0}, {"add", {"DOMAIN", "b.example", "PROXY"}}}, {{"IP-CIDR", "fc00::/7", "PROXY"}, {"MATCH", "", "PROXY"}}},
      {{{"del", 2}}, {}, "index out of range: 2（当前共 2 条规则）"},
      {{{"add", nullptr}, {"del", nullptr}}, {{"IP-CIDR", "fc00::/7", "PROXY"}, {"MATCH", "", "PROXY"}}},
  };
  json list = json::array();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.dump());
    auto answer = c.call("pendra_user_rules", s.args);
    if (!s.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), s.error);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, s.after);
      list = s.after;
    }
    EXPECT_EQ(c.ok("pendra_user_rules"), list);
  }
  // The file holds the list, and the connect flow compiles it.
  const auto stored = pendra_service::read_user_rules(c.data);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  EXPECT_EQ(c.svc->rooms().settings.user_rule_lines(), (std::vector<std::string>{"IP-CIDR6,fc00::/7,PROXY", "MATCH,PROXY"}));
}

// A rule file that cannot be written fails the add with the writer's text;
// the rule stays in memory, as the next listing shows.
TEST(RuleCommands, AFailedWriteKeepsTheRuleInMemory) {
  Commands c;
  c.build();
  std::filesystem::create_directories(c.data / "user_rules.json.tmp" / "x");
  const std::string error = c.error("pendra_user_rules", {{"add", {"DOMAIN", "a.example", "PROXY"}}});
  EXPECT_TRUE(error.starts_with("规则文件写入失败 ")) << error;
  EXPECT_EQ(c.ok("pendra_user_rules"), (json{{"DOMAIN", "a.example", "PROXY"}}));
  EXPECT_FALSE(std::filesystem::exists(c.data / "user_rules.json"));
}

}  // namespace
