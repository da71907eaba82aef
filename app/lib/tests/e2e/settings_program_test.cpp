// The settings group through the program `pendra`: what the page saves
// (settings, a settings profile, a user rule, the AI provider) is there
// again after the program ends and starts anew on the same data folder.

#include <gtest/gtest.h>

#include "support/pendra_process.hpp"

namespace {

using nlohmann::json;
using pendra_test::Home;
using pendra_test::PendraProcess;

json ok(PendraProcess& p, const std::string& cmd, const json& args = json::object()) {
  const json answer = p.call(cmd, args);
  EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
  return answer.contains("ok") ? answer["ok"] : json();
}

TEST(SettingsProgram, WhatThePageSavedIsLoadedAtTheNextStart) {
  Home home;
  {
    auto p = PendraProcess::start(home);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->boot()) << p->output();
    ok(*p, "pendra_app_settings_set", {{"settings", {{"mixed_port", 17123}, {"sub_ua", "ua/2"}}}});
    ok(*p, "pendra_profile_save", {{"name", "home"}});
    ok(*p, "pendra_user_rules", {{"add", {"DOMAIN-SUFFIX", "example.com", "proxy"}}});
    ok(*p, "pendra_ai_set", {{"provider", "deepseek"}, {"key", "sk-0123456789abcdef"}});
    EXPECT_EQ(p->call("pendra_app_settings_set", {{"settings", {{"log_level", "loud"}}}}),
              (json{{"err", "日志级别必须是 trace/debug/info/warn/error"}}));
    EXPECT_EQ(p->terminate(), 0);
  }
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->boot()) << p->output();
  const json view = ok(*p, "pendra_app_settings");
  EXPECT_EQ(view["mixed_port"], 17123);
  EXPECT_EQ(view["sub_ua"], "ua/2");
  EXPECT_EQ(view["log_level"], "info");
  ASSERT_EQ(view["sprofiles"].size(), 1u);
  EXPECT_EQ(view["sprofiles"][0]["n"], "home");
  EXPECT_EQ(view["sprofiles"][0]["active"], true);
  EXPECT_EQ(view["profile_encryption"]["mode"], "dpapi");
  EXPECT_EQ(ok(*p, "pendra_user_rules"), (json{{"DOMAIN-SUFFIX", "example.com", "PROXY"}}));
  EXPECT_EQ(ok(*p, "pendra_config_export")["user_rules"], (json{{"DOMAIN-SUFFIX", "example.com", "PROXY"}}));
  const json ai = ok(*p, "pendra_ai_status");
  EXPECT_EQ(ai["mode"], "custom");
  EXPECT_EQ(ai["model"], "deepseek-chat");
  EXPECT_EQ(ai["key_masked"], "sk-0…cdef");
  // Without a provider the question goes to the built-in endpoint, which
  // the test's environment puts on a closed loopback port.
  ok(*p, "pendra_ai_clear");
  EXPECT_EQ(p->call("pendra_ai_ask", {{"question", "hello"}}), (json{{"err", "AI 服务暂时不可达（不影响代理功能）"}}));
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
