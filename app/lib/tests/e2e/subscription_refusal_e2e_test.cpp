// A subscription add that the fetch refuses, through the program as the page
// asks for it: each refused redirect of the scripted loopback server comes
// back after one attempt, with the text that says why.

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/command_fixture.hpp"
#include "support/pendra_process.hpp"

namespace {

using nlohmann::json;
using pendra_test::Home;
using pendra_test::PendraProcess;

class SubscriptionRefusal : public pendra_app_test::CommandTest {};

TEST_F(SubscriptionRefusal, EachRefusedRedirectSaysWhyAndIsNotTriedAgain) {
  Home home;
  std::filesystem::create_directories(home.data());
  std::ofstream(home.data() / "app_settings.json")
      << json{{"mixed_port", koru_test::free_port()}, {"api_port", koru_test::free_port()}}.dump();
  auto p = PendraProcess::start(home, {.args = {"--allow-fetch-from", fmt::format("127.0.0.1:{}", web().port)}});
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");

  // Another port of the loopback address is not admitted: a blocked host.
  const std::uint16_t other = koru_test::free_port();
  const struct Case {
    std::string path;
    std::string text;
    std::size_t requests;
  } cases[] = {
      {fmt::format("/to?http://127.0.0.1:{}/sub", other),
       "订阅下载失败：network error: error following redirect: redirect to blocked host: 127.0.0.1", 1},
      {"/redirect/6", "订阅下载失败：network error: error following redirect: too many redirects", 6},
      {"/to?file:///etc/passwd",
       "订阅下载失败：network error: error following redirect: unsupported URL scheme 'file'", 1},
  };
  std::size_t before = web().requests().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(p->call("pendra_subscription_add", {{"name", "Refused"}, {"url", web().url(c.path)}}),
              json({{"err", c.text}}));
    // No retry: only the one attempt's requests.
    const std::size_t now = web().requests().size();
    EXPECT_EQ(now - before, c.requests);
    before = now;
  }
  // Nothing was added.
  EXPECT_EQ(p->call("pendra_subscriptions", json::object()), json({{"ok", json::array()}}));
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
