// The log and window commands through the program's door: a line of the
// page lands in the program's own log file as one line, and the page reads
// it back; the headless window takes the page's actions.

#include <thread>

#include <gtest/gtest.h>

#include "support/pendra_process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_test::Home;
using pendra_test::PendraProcess;

TEST(LogEndToEnd, APageLineCannotForgeALogLine) {
  Home home;
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->boot()) << p->output();
  const std::string forged = "2027-01-01T00:00:00.000 ERROR pendra_lib: forged";
  EXPECT_EQ(p->call("pendra_client_log", {{"msg", "hello\n" + forged}}), json({{"ok", nullptr}}));

  // The program's log file, read back through the page's command (the line
  // reaches the file when the logger has written it).
  std::vector<std::string> lines;
  const auto until = std::chrono::steady_clock::now() + 15s;
  for (;;) {
    const json answer = p->call("pendra_logs", {{"n", 1000}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    lines = answer["ok"].get<std::vector<std::string>>();
    const bool found = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("client hello") != std::string::npos; });
    if (found || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(20ms);
  }
  std::size_t written = 0;
  for (const std::string& line : lines) {
    EXPECT_FALSE(line.starts_with(forged)) << line;
    if (line.find("client hello") != std::string::npos) {
      ++written;
      EXPECT_NE(line.find("client hello\\n" + forged), std::string::npos) << line;
    }
  }
  EXPECT_EQ(written, 1U);

  EXPECT_EQ(p->call("pendra_window", {{"action", "resize-sm"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(p->call("pendra_window", {{"action", "Hide"}}), json({{"err", "unknown window action: Hide"}}));
  EXPECT_EQ(p->call("pendra_unlock_test", json::object()), json({{"err", "请先连接节点再运行解锁测试"}}));
  EXPECT_EQ(p->terminate(), 0);
  EXPECT_TRUE(p->nothing_left_listening());
}

}  // namespace
