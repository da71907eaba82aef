// The program's clipboard read on a display of the test's whose CLIPBOARD
// owner never answers: the read waits off the main loop, so another inline
// call of the same batch answers first, and the read ends with its bound
// and the busy text.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "koru_test/require_peer.hpp"
#include "support/clipboard_owner.hpp"
#include "support/desktop.hpp"
#include "support/pendra_process.hpp"

// Requests are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ClipboardProgram, ASilentOwnerHoldsUpNoOtherCall) {
  KORU_REQUIRE_PEER(koru_test::find_program("Xvfb"), "Xvfb is not installed (scripts/setup)");
  pendra_test::Home home;
  auto x = pendra_test::Xvfb::start(home.root());
  ASSERT_TRUE(x);
  auto owner = pendra_test::ClipboardOwner::take(x->display);
  ASSERT_TRUE(owner);
  auto p = pendra_test::PendraProcess::start(home, {.env = {{"DISPLAY", x->display}}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->boot()) << p->output();

  // One batch: the read first, then a call the main loop answers at once.
  const json calls = {{"calls",
                       {{{"cmd", "pendra_clipboard_read"}, {"args", json::object()}},
                        {{"cmd", "pendra_deeplink_status"}, {"args", json::object()}}}}};
  const std::string at = "127.0.0.1:" + std::to_string(p->port());
  pendra_app::testing::Client client(p->port());
  client.limit_reads(30s);
  client.send(pendra_app::testing::Request{.method = "POST",
                                           .target = "/ipc",
                                           .host = at,
                                           .cookie = p->cookie(),
                                           .origin = "http://" + at,
                                           .extra = "X-Pendra-Ipc: 1\r\nContent-Type: application/json\r\n",
                                           .body = calls.dump()}
                  .text());
  const std::string head = client.read_until("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head << p->output();
  // The answers come one line each, as their calls end.
  std::vector<json> lines;
  std::string body;
  for (int i = 0; i < 2; ++i) {
    const std::string line = client.read_until("\n");
    body += line;
    lines.push_back(json::parse(line, nullptr, false));
  }
  ASSERT_EQ(lines.size(), 2u) << body;
  EXPECT_EQ(lines[0]["i"], 1) << body;
  EXPECT_TRUE(lines[0].contains("ok")) << body;
  EXPECT_EQ(lines[1]["i"], 0) << body;
  EXPECT_EQ(lines[1]["err"], "剪贴板正被其他程序占用") << body;
  // The owner was asked five times, and the program goes on.
  for (int asked = 1; asked <= 5; ++asked) EXPECT_TRUE(owner->next_request(10s)) << asked;
  EXPECT_TRUE(p->call("pendra_deeplink_status", json::object()).contains("ok"));
  EXPECT_EQ(p->terminate(), 0);
}

}  // namespace
