// What a disconnect and a switch of node do to the traffic already under
// way, through the program as the page drives it: a download that runs
// through a node ends at pendra_disconnect, and at a connect to another
// node, on both of its sides: the client's connection to the program and
// the node's connection to the server it downloads from. Nothing goes on
// flowing through a node the user has left.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "koru_test/eventually.hpp"
#include "koru_test/require_peer.hpp"
#include "koru_test/streaming_server.hpp"
#include "support/program_fixture.hpp"

namespace {

using nlohmann::json;
using pendra_app_test::ss_link;
using pendra_test::Home;
using pendra_test::answer;

// A download through the program's HTTP CONNECT to 127.0.0.1:`port`.
class Download {
 public:
  Download(const std::string& proxy, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(proxy.substr(proxy.rfind(':') + 1))));
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
    const std::string request = fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", port);
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && wait_readable(std::chrono::seconds(10)) &&
           ::recv(fd_, &c, 1, 0) == 1)
      head += c;
    ok_ = head.rfind("HTTP/1.1 200", 0) == 0;
  }
  ~Download() {
    if (fd_ >= 0) ::close(fd_);
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  bool ok() const { return ok_; }
  // Reads until `bytes` more arrived, within `limit`.
  bool takes(std::size_t bytes, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::size_t got = 0;
    while (got < bytes && std::chrono::steady_clock::now() < until) {
      const ssize_t n = read_some(until);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return got >= bytes;
  }
  // Reads until the connection ends (its end of stream or a reset), within
  // `limit`: whether it ended.
  bool ends(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const ssize_t n = read_some(until);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    }
    return false;
  }

 private:
  bool wait_readable(std::chrono::steady_clock::duration limit) {
    pollfd p{fd_, POLLIN, 0};
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return ::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0))) == 1;
  }
  // What one read gave; -1 with EAGAIN when nothing came before `until`.
  ssize_t read_some(std::chrono::steady_clock::time_point until) {
    if (!wait_readable(until - std::chrono::steady_clock::now())) {
      errno = EAGAIN;
      return -1;
    }
    char buf[65536];
    return ::recv(fd_, buf, sizeof buf, 0);
  }
  int fd_ = -1;
  bool ok_ = false;
};

class Disconnect : public pendra_test::ProgramTest {};

TEST_F(Disconnect, ALiveDownloadEndsAtADisconnectAndAtASwitchOfNode) {
  const std::uint16_t a = start_ss();
  const std::uint16_t b = a != 0 ? start_ss() : 0;
  KORU_REQUIRE_PEER(b != 0, "ss-server is not installed or does not start");
  koru_test::StreamingServer source;
  ASSERT_NE(source.port(), 0);
  Home home;
  auto p = start_program(home);
  ASSERT_TRUE(p);
  const auto ids = subscribe(*p, "Home", {ss_link(a, "a"), ss_link(b, "b")});
  ASSERT_EQ(ids.size(), 2u);
  // Loopback destinations go through the node too.
  ASSERT_EQ(answer(*p, "pendra_proxy_mode", {{"mode", "global"}}), json(nullptr));

  struct Step {
    const char* what;
    const char* command;
    std::size_t node;  // the one the command names
  };
  for (const Step& step : {Step{"disconnect", "pendra_disconnect", 0}, Step{"switch to b", "pendra_connect", 1}}) {
    SCOPED_TRACE(step.what);
    const json address = answer(*p, "pendra_connect", {{"nodeId", ids[0]}});
    ASSERT_TRUE(address.is_string()) << p->output();
    Download live(address.get<std::string>(), source.port());
    ASSERT_TRUE(live.ok()) << p->output();
    ASSERT_TRUE(live.takes(256 * 1024, std::chrono::seconds(20)));
    ASSERT_EQ(source.open(), 1);
    const json args = std::string(step.command) == "pendra_connect" ? json{{"nodeId", ids[step.node]}} : json::object();
    (void)answer(*p, step.command, args);  // fails the test unless it succeeded
    // The client sees its end, and the node's side to the server is gone.
    EXPECT_TRUE(live.ends(std::chrono::seconds(10))) << "the download went on after " << step.what;
    EXPECT_TRUE(koru_test::eventually([&] { return source.open() == 0; }, std::chrono::seconds(10)))
        << "the server still sends to the node after " << step.what;
  }
  // The node switched to carries what comes next.
  const json state = answer(*p, "pendra_state");
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["node_id"], ids[1]);
  Download next(state["listen_addr"].get<std::string>(), source.port());
  EXPECT_TRUE(next.ok() && next.takes(64 * 1024, std::chrono::seconds(20))) << p->output();
  EXPECT_EQ(p->terminate(), 0) << p->output();
}

}  // namespace
