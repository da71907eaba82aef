// What the program says when something stands in the user's way, read
// through its door: a failed check in direct mode speaks of the network,
// LAN sharing without credentials names them, a TUN refusal says what Linux
// needs; "quit" is answered before the program ends, the page's state polls
// stay out of the log, and no remote service is asked that the user has not
// set (UI updates, statistics).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "koru_test/require_peer.hpp"
#include "support/program_fixture.hpp"

// Options are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::Home;
using pendra_test::answer;
using pendra_test::read_file;
using pendra_test::refusal;
using namespace std::chrono_literals;

class ProgramAnswers : public pendra_test::ProgramTest {};

TEST_F(ProgramAnswers, AFailedCheckInDirectModeSpeaksOfTheNetwork) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  Home home;
  auto p = start_program(home, "/status/503");
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(ss, "n")});
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "direct"}}), json(nullptr));
  auto events = p->events();
  ASSERT_TRUE(events);
  ASSERT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string()) << p->output();
  auto event = events->next();
  ASSERT_TRUE(event) << p->output();
  EXPECT_EQ(event->data["kind"], "warn");
  EXPECT_EQ(event->data["title"], "已连接但无法访问外网");
  const std::string detail = event->data["detail"];
  EXPECT_NE(detail.find("本机网络"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("节点故障"), std::string::npos) << detail;
  EXPECT_EQ(p->terminate(), 0);
}

// "lan.json" says on, but the credentials did not come back (another
// account's "lan_auth.bin", or none).
TEST_F(ProgramAnswers, SharingWithoutCredentialsNamesThem) {
  const std::uint16_t ss = start_ss();
  KORU_REQUIRE_PEER(ss != 0, "ss-server is not installed or does not start");
  Home home;
  pendra_test::write_file(home.data() / "lan.json", R"({"enabled":true})");
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(ss, "n")});
  const json lan = answer(*p, "pendra_lan_status");
  EXPECT_EQ(lan["enabled"], true);
  EXPECT_EQ(lan["has_auth"], false);
  EXPECT_EQ(refusal(*p, "pendra_connect", {{"nodeId", ids[0]}}), "allow-lan 需要配套的入站用户名/口令");
  EXPECT_NE(read_file(pendra_test::log_file(home)).find("CONNECT: LAN sharing without credentials"), std::string::npos);
  // Once they are set again the connect goes through.
  EXPECT_EQ(answer(*p, "pendra_lan_set", {{"enabled", true}, {"user", "home"}, {"pass", "secret-1"}})["has_auth"], true);
  EXPECT_TRUE(answer(*p, "pendra_connect", {{"nodeId", ids[0]}}).is_string()) << p->output();
  EXPECT_EQ(p->terminate(), 0);
}

// Without CAP_NET_ADMIN (root gives it up through setpriv): the refusal
// asks for it, as Linux does.
TEST_F(ProgramAnswers, TunRefusalSaysWhatLinuxNeeds) {
  koru_test::TempDir dir;
  std::filesystem::path program;
  if (::geteuid() == 0) {
    const auto setpriv = koru_test::find_program("setpriv");
    KORU_REQUIRE_PEER(setpriv, "setpriv is not installed (util-linux)");
    program = dir.write("no-net-admin", fmt::format("#!/bin/sh\nexec {} --inh-caps=-net_admin --bounding-set=-net_admin {} \"$@\"\n",
                                                  *setpriv, PENDRA_BINARY));
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  Home home;
  auto p = start_program(home, "/status/204", json::object(), {.program = program});
  ASSERT_TRUE(p);
  const std::string text =
      "TUN 模式需要 CAP_NET_ADMIN 权限：请以 root 身份运行 Pendra，或用 setcap cap_net_admin+ep 为程序授予该权限后重试";
  EXPECT_EQ(refusal(*p, "pendra_tun_enable"), text);
  EXPECT_EQ(answer(*p, "pendra_tun_status")["state"], "unavailable");
  EXPECT_EQ(p->terminate(), 0);
}

TEST_F(ProgramAnswers, QuitIsAnsweredAndStatePollsStayOutOfTheLog) {
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(answer(*p, "pendra_state").is_object());
  EXPECT_EQ(p->call("pendra_window", {{"action", "quit"}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(p->wait_exit(), 0) << p->output();
  const std::string log = read_file(pendra_test::log_file(home));
  EXPECT_EQ(log.find("state_dto"), std::string::npos) << log;
  EXPECT_NE(log.find("EXIT: system proxy restored"), std::string::npos) << log;
}

// The maker's hosts are not known: with none set the program asks no
// update server and sends no statistics, and the settings say so; an
// address the user sets is used.
TEST_F(ProgramAnswers, NoRemoteServiceIsAskedThatIsNotSet) {
  Home home;
  auto p = start_program(home, "/status/204", json::object(), {.env = {{"TARVO_STATS_BASE", ""}}});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->call("pendra_ui_check_update", json::object()), (json{{"ok", nullptr}}));
  const json stats = answer(*p, "pendra_stats");
  ASSERT_EQ(stats["endpoint"], "");
  EXPECT_EQ(stats["local_only"], true);
  EXPECT_EQ(stats["enabled"], true);
  const json view = answer(*p, "pendra_app_settings");
  EXPECT_EQ(view["ui_update_base_url"], "");
  EXPECT_EQ(view["stats_base_url"], "");
  EXPECT_EQ(view["stats_local_only"], true);
  EXPECT_EQ(answer(*p, "pendra_stats_ping")["pings"], 0);

  const json set = answer(*p, "pendra_app_settings_set", {{"settings", {{"stats_base_url", web().url("/status/204")}}}});
  EXPECT_EQ(set["stats_local_only"], false);
  // (The start's own "install" ping may count too, once an address is set.)
  EXPECT_GE(answer(*p, "pendra_stats_ping")["pings"].get<int>(), 1);
  bool pinged = false;
  for (const auto& r : web().requests()) pinged = pinged || r["path"] == "/status/204/v1/stats/ping";
  EXPECT_TRUE(pinged);
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
