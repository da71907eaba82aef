// The assistant's confirmed actions through the table on a real service:
// the mode switch and the proxy rule, each argument's checks, and the
// names that are not actions.

#include <gtest/gtest.h>

#include <koru_common/log.hpp>
#include <pendra_service/rooms/settings.hpp>
#include <pendra_service/rooms/tun.hpp>

#include "support/service_commands.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::Commands;

// The cases share one service and run in order, so state carries over. The second row leaves the
// mode at rule, and the two refused modes after it must still find rule there, which shows that a
// refusal changes nothing.
TEST(AssistantExec, ActionsTheirChecksAndTheirEffects) {
  Commands c;
  c.build();
  // The machine may run TUN; no node is connected.
  auto checks = pendra_service::TunRoom::system_checks();
  // Both probes answer true whatever the test machine is like, so the tun_enable row can fail only
  // for want of a connected node.
  checks.elevated = [] { return true; };
  checks.driver_present = [] { return true; };
  c.svc->rooms().tun.set_checks(checks);
  koru_common::log::Capture capture;
  struct Case {
    const char* action;
    json arg;                  // null: absent
    std::string outcome;       // the detail, or the failure
    bool ok;
    std::string mode = {};     // the proxy mode afterwards, when it is checked
    json rule = nullptr;       // the last user rule afterwards
  };
  // 296 letters and the four bytes of ".com" make 300, which is accepted. The next row adds one
  // letter, and 301 bytes fail as a malformed target.
  const std::string longest = std::string(296, 'x') + ".com";  // 300 bytes
  const Case cases[] = {
      {"set_mode", "global", "运行模式已切换为 global", true, "global"},
      {"set_mode", nullptr, "运行模式已切换为 rule", true, "rule"},
      {"set_mode", "Global", "未知模式: Global", false, "rule"},
      {"set_mode", " direct", "未知模式:  direct", false, "rule"},
      {"add_rule", "example.com", "已添加规则：DOMAIN-SUFFIX,example.com → 走代理（重新连接后生效）", true, "",
       {"DOMAIN-SUFFIX", "example.com", "PROXY"}},
      {"add_rule", "\u3000https://1.2.3.4:8443/path?q=1 ", "已添加规则：IP-CIDR,1.2.3.4/32 → 走代理（重新连接后生效）",
       true, "", {"IP-CIDR", "1.2.3.4/32", "PROXY"}},
      {"add_rule", longest, "已添加规则：DOMAIN-SUFFIX," + longest + " → 走代理（重新连接后生效）", true, "",
       {"DOMAIN-SUFFIX", longest, "PROXY"}},
      {"add_rule", longest + "m", "规则目标格式非法", false},
      {"add_rule", nullptr, "缺少规则目标（域名或 IP）", false},
      {"add_rule", " \t ", "缺少规则目标（域名或 IP）", false},
      {"add_rule", "a b.example", "规则目标格式非法", false},
      {"add_rule", "a\u3000b.example", "规则目标格式非法", false},
      {"add_rule", "not_a_host!", "无法识别的域名或 IP：not_a_host!", false},
      {"tun_enable", "ignored", "TUN 需要先连接节点：请选择一个节点并连接后再开启 TUN", false},
      {"tun_disable", nullptr, "TUN 虚拟网卡已关闭", true},
      {"switch_fastest", nullptr, "没有节点可测速", false},
      {"SET_MODE", "global", "不支持的操作: SET_MODE", false},
      {" add_rule", "example.org", "不支持的操作:  add_rule", false},
  };
  // Counts the rules added so far over all cases, since the service keeps them from one case to
  // the next.
  std::size_t rules = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.action) + " " + k.arg.dump());
    json args = {{"action", k.action}};
    // A null leaves the key out altogether, so the command sees a missing argument and not a JSON
    // null.
    if (!k.arg.is_null()) args["arg"] = k.arg;
    auto answer = c.call("pendra_assistant_exec", args);
    if (k.ok) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, (json{{"action", k.action}, {"detail", k.outcome}, {"ok", true}}));
      EXPECT_EQ(capture.count(koru_common::log::Level::Info, "ASSISTANT_EXEC ok"), 1u);
      // Without this the next success would count two lines, and a later refusal would find the
      // line of an earlier success.
      capture.clear();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), k.outcome);
      EXPECT_FALSE(capture.contains(koru_common::log::Level::Info, "ASSISTANT_EXEC ok"));
    }
    if (!k.mode.empty()) {
      EXPECT_EQ(c.svc->rooms().connection.mode(), k.mode);
    }
    const auto list = c.svc->rooms().settings.user_rules_copy();
    if (!k.rule.is_null()) {
      // The expected count goes up before the comparison, so the check below the block holds for
      // both kinds of row: one more rule after an accepted add_rule, the same number after
      // anything else.
      ASSERT_EQ(list.size(), ++rules);
      EXPECT_EQ((json{list.back().type, list.back().value, list.back().target}), k.rule);
    }
    EXPECT_EQ(list.size(), rules);
  }
}

}  // namespace
