// The program's door as any local user and any page meet it: connections
// that never send a request, bodies nested without end, frames of other
// pages, a boot token used again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <koru_common/runtime.hpp>

#include "pendra_app/command_table.hpp"
#include "pendra_app/door.hpp"
#include "support/pendra_process.hpp"

// Requests are written with designated initializers naming only what they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pendra_test::eventually;
using pendra_test::Home;
using pendra_test::log_file;
using pendra_test::occurrences;
using pendra_test::PendraProcess;
using pendra_test::read_file;

// `n` connections to the door that never send a byte; each one the door
// accepts holds one of its descriptors.
std::vector<int> idle_connections(std::uint16_t port, int n) {
  std::vector<int> out;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      break;
    }
    out.push_back(fd);
  }
  return out;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The program started with its soft limit of descriptors at `soft` (the
// hard one stays this process's).
std::unique_ptr<PendraProcess> start_with_soft_limit(const Home& home, rlim_t soft) {
  rlimit mine{};
  ::getrlimit(RLIMIT_NOFILE, &mine);
  rlimit child = mine;
  child.rlim_cur = std::min(soft, mine.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &child);
  auto p = PendraProcess::start(home);
  ::setrlimit(RLIMIT_NOFILE, &mine);
  return p;
}

// (No case here leaves the program without any descriptor: the sanitized
// build's own checks then need one and end the process.)
TEST(DoorProgram, IdleConnectionsOfAnyLocalUserFreezeNothing) {
  // This test holds more than a thousand connections itself.
  ASSERT_GE(koru_common::runtime::raise_open_file_limit(), 2048u) << "the hard limit of descriptors is too low";
  Home home;
  // A desktop session's soft limit.
  auto p = start_with_soft_limit(home, 1024);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  // The program raised it to the hard one.
  rlimit files{};
  ASSERT_EQ(::prlimit(p->pid(), RLIMIT_NOFILE, nullptr, &files), 0);
  EXPECT_EQ(files.rlim_cur, files.rlim_max);
  std::vector<int> idle = idle_connections(p->port(), 1100);
  ASSERT_EQ(idle.size(), 1100u) << std::strerror(errno);
  EXPECT_TRUE(pendra_test::eventually([&] {
    return read_file(log_file(home)).find("DOOR: open connections at the limit") != std::string::npos;
  })) << read_file(log_file(home));
  // The door holds no more than its limit of them.
  EXPECT_LT(open_descriptors(p->pid()), 1024u);
  for (int fd : idle) ::close(fd);

  // Answered again within 2 s of their end.
  const json state = p->call("pendra_state", json::object(), 2s);
  EXPECT_TRUE(state.contains("ok")) << state;
  // A repeated refusal is a line now and then with its count, not a line
  // per connection.
  const std::string log = read_file(log_file(home));
  EXPECT_LE(occurrences(log, "DOOR: open connections at the limit"), 3u) << log.substr(0, 4000);
  EXPECT_EQ(occurrences(log, "DOOR: accept failed"), 0u) << log.substr(0, 4000);
  EXPECT_EQ(p->terminate(SIGTERM, 10s), 0) << p->output();
}

// {"cmd": name, "args": {"x": {"a": ... 1 ...}}}, `levels` deep in all.
std::string nested_body(const std::string& cmd, const std::string& key, std::size_t levels, bool arrays) {
  const std::size_t inner = levels - 2;  // the body and its args are two levels
  std::string body = fmt::format(R"({{"cmd":"{}","args":{{"{}":)", cmd, key);
  body.reserve(body.size() + inner * 6 + 8);
  for (std::size_t i = 0; i < inner; ++i) body += arrays ? "[" : R"({"a":)";
  body += "1";
  body.append(inner, arrays ? ']' : '}');
  return body + "}}";
}

TEST(DoorProgram, BodiesNestedWithoutEndAreRefusedForEveryCommand) {
  Home home;
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const std::string origin = fmt::format("http://127.0.0.1:{}", p->port());
  auto post = [&](const std::string& body) {
    return p->fetch({.method = "POST",
                     .target = "/ipc",
                     .cookie = p->cookie(),
                     .origin = origin,
                     .extra = "X-Pendra-Ipc: 1\r\nContent-Type: application/json\r\n",
                     .body = body});
  };
  const auto table = pendra_app::make_command_table();
  ASSERT_EQ(table.rows().size(), 62u);
  for (const auto& row : table.rows()) {
    const std::string name(row.name);
    const std::string key = row.args.empty() ? "x" : std::string(row.args.front().key);
    auto reply = post(nested_body(name, key, 100'000, false));
    ASSERT_TRUE(reply) << name << ": no answer\n" << p->output();
    EXPECT_EQ(reply->status, 400) << name << ": " << reply->body;
  }
  // The page's preferences as arrays in arrays.
  auto arrays = post(nested_body("pendra_ui_save_prefs", "prefs", 100'000, true));
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->status, 400);
  EXPECT_EQ(arrays->body, fmt::format("the body is nested deeper than {} levels", pendra_app::kMaxBodyDepth));
  // Up to the bound a body is taken as before.
  auto deepest = post(nested_body("pendra_ui_save_prefs", "prefs", pendra_app::kMaxBodyDepth, true));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->body, R"({"ok":null})");
  auto past = post(nested_body("pendra_ui_save_prefs", "prefs", pendra_app::kMaxBodyDepth + 1, true));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 400);

  EXPECT_TRUE(p->call("pendra_state", json::object()).contains("ok"));
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

TEST(DoorProgram, NoAnswerMayBeFramedAndATokenOpensTheDoorOnce) {
  Home home;
  auto p = PendraProcess::start(home);
  ASSERT_TRUE(p && p->boot()) << (p ? p->output() : "");
  const std::string origin = fmt::format("http://127.0.0.1:{}", p->port());
  const std::string boot = p->boot_line().substr(p->boot_line().find("/boot"));

  // Spent by the boot above: another /boot with it is refused, from our
  // page as from another port's.
  for (const std::string& from : {std::string(), fmt::format("http://127.0.0.1:{}", p->port() + 1)}) {
    auto again = p->fetch({.target = boot, .origin = from});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 403) << from;
    EXPECT_FALSE(again->has("set-cookie")) << from;
  }

  // A page of another loopback port that puts ours in a frame: every
  // answer tells the browser no, the page's own with its policy too.
  struct Case {
    const char* what;
    pendra_app::testing::Request request;
    int status;
    bool policy;
  };
  const Case cases[] = {
      {"the page", {.target = "/index.html", .cookie = p->cookie()}, 200, true},
      {"a script", {.target = "/app.js", .cookie = p->cookie()}, 200, true},
      {"a missing file", {.target = "/nothing.html", .cookie = p->cookie()}, 404, false},
      {"the page without the cookie", {.target = "/index.html"}, 403, false},
      {"a spent boot", {.target = boot}, 403, false},
      {"a call",
       {.method = "POST",
        .target = "/ipc",
        .cookie = p->cookie(),
        .origin = origin,
        .extra = "X-Pendra-Ipc: 1\r\n",
        .body = R"({"cmd":"pendra_state"})"},
       200, false},
  };
  for (const Case& c : cases) {
    auto reply = p->fetch(c.request);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
    EXPECT_EQ(reply->header("x-frame-options"), "DENY") << c.what;
    if (c.policy) {
      EXPECT_NE(reply->header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos)
          << c.what << ": " << reply->header("content-security-policy");
    }
  }
  pendra_app::testing::Client events(p->port());
  events.limit_reads(10s);
  events.send(pendra_app::testing::Request{.target = "/events", .host = origin.substr(7), .cookie = p->cookie()}.text());
  const std::string head = events.read_until("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("X-Frame-Options: DENY\r\n"), std::string::npos) << head;
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
