// `koru-cli run` with a VMess-over-TLS node whose smux block lets a carrier
// hold one stream at a time (max-streams: 1), for smux, yamux and h2mux.
// Debian's v2ray serves VMess over TLS and routes the reserved carrier name
// to the Go multiplexing server (koru-proxy/tests/support/mux_server). In
// front of v2ray sits a forwarder of the test's own that passes the first
// carrier through and holds the second open without passing a byte: that
// carrier's TLS handshake never gets an answer.
//
// One stream holds the first carrier; a second, which then needs a carrier
// of its own, waits on the hanging set-up. Once the first stream has ended,
// a third finds the first carrier free and is answered on it while the
// second carrier still hangs. The second stream fails with a 502 when its
// dial's five seconds run out (the set-up's own bound is as long and starts
// a moment later), which closes the held connection; the process goes on
// serving and stops on SIGTERM.

#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/eventually.hpp"
#include "koru_test/loopback_server.hpp"
#include "koru_test/require_peer.hpp"
#include "holding_forwarder.hpp"
#include "loopback_peers.hpp"
#include "vmess_mux_peers.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::count_of;
using koru_cli_test::shell;

using koru_cli_test::HoldingForwarder;

struct Protocol {
  const char* name;
};
void PrintTo(const Protocol& p, std::ostream* os) { *os << p.name; }

class MuxHangingSetUpRun : public koru_cli_test::VmessMuxPeerTest,
                           public ::testing::WithParamInterface<Protocol> {};

TEST_P(MuxHangingSetUpRun, AStreamThatCanShareIsAnsweredWhileTheNextCarrierHangs) {
  HoldingForwarder forwarder(vmess_port, 2);
  ASSERT_NE(forwarder.port(), 0);
  const auto document = write_one_stream_node(forwarder.port(), GetParam().name);
  // One I/O thread: the end of a relay, which its log line reports, has
  // given its stream's place on the carrier back before the thread takes
  // the next connection.
  Cli cli(document, dir_.path() / "home", dir_.path() / "cli.log", KORU_CLI_PATH, {"--threads", "1"});
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const auto logs = [&] { return cli.output() + mux_log() + read_file(dir_.path() / "v2ray.log"); };
  const std::string get = fmt::format("GET /file/hello.txt HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", http_port_);
  const std::string curl = fmt::format(
      "curl -sS --max-time 30 -w ' %{{http_code}}' -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt "
      "2>&1",
      *port, http_port_);

  // The first stream sets up the first carrier, answers and stays open.
  const int first = koru_cli_test::socks_connect(*port, http_port_);
  ASSERT_GE(first, 0) << logs();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } first_closer{first};
  ASSERT_TRUE(koru_cli_test::write_text(first, get + "\r\n"));
  ASSERT_NE(koru_cli_test::read_until(first, "\r\n\r\nhello", 20s).find("\r\n\r\nhello"), std::string::npos)
      << logs();
  ASSERT_EQ(forwarder.accepted(), 1);

  // The second needs a carrier of its own, whose set-up hangs.
  auto second = std::async(std::launch::async, [&] { return shell(curl); });
  ASSERT_TRUE(koru_test::eventually([&] { return forwarder.held() != HoldingForwarder::Held::None; }, 20s))
      << logs();

  // The first stream ends: a last request, whose answer the server closes
  // after; the client ends its side and closes once the end comes back.
  ASSERT_TRUE(koru_cli_test::write_text(first, get + "Connection: close\r\n\r\n"));
  ASSERT_NE(koru_cli_test::read_until(first, "\r\n\r\nhello", 20s).find("\r\n\r\nhello"), std::string::npos)
      << logs();
  ::shutdown(first, SHUT_WR);
  EXPECT_EQ(koru_cli_test::read_some(first, 1, 20s), "") << logs();
  ::shutdown(first, SHUT_RDWR);
  ASSERT_TRUE(cli.wait_output([](const std::string& out) { return count_of(out, "relay closed") == 1; }, 20s))
      << logs();

  // The third is answered on the first carrier while the second's set-up
  // still hangs.
  EXPECT_EQ(shell(curl), "hello 200") << logs();
  EXPECT_EQ(forwarder.held(), HoldingForwarder::Held::Open)
      << "the third stream waited for the second carrier's set-up\n"
      << logs();
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the second stream ended first";
  EXPECT_EQ(forwarder.accepted(), 2) << logs();

  // The second fails at its dial's bound, which lets the held carrier go.
  EXPECT_EQ(second.get(), " 502");
  EXPECT_TRUE(cli.wait_output(
      [](const std::string& out) {
        return out.find("dial via vm exceeded the 5s deadline") != std::string::npos;
      },
      20s))
      << logs();
  EXPECT_TRUE(koru_test::eventually([&] { return forwarder.held() == HoldingForwarder::Held::Closed; }, 20s))
      << logs();

  // The process goes on serving.
  EXPECT_EQ(shell(curl), "hello 200") << logs();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

INSTANTIATE_TEST_SUITE_P(Protocols, MuxHangingSetUpRun,
                         ::testing::Values(Protocol{"smux"}, Protocol{"yamux"}, Protocol{"h2mux"}),
                         [](const ::testing::TestParamInfo<Protocol>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
