// `koru-cli run` with a VMess-over-TLS node whose streams share mux.cool
// carriers, served by Debian's v2ray. Between them sits a forwarder of the
// test's own that, once the first carrier carries streams, freezes it: no
// byte passes either way any more, and no end or reset comes (a NAT that
// forgot the connection), while new connections to the server still pass.
//
// The server answers no mux.cool keep-alive, so the client knows the
// carrier only by what it receives. A request on the frozen carrier gets no
// answer; once it has waited 15 s the carrier takes no new streams, and a
// request a user makes then is answered on a new carrier. A minute after
// the unanswered request the frozen carrier is given up: its streams, the
// unanswered one and one that had its answer and stayed open, end instead
// of hanging.

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "holding_forwarder.hpp"
#include "koru_test/eventually.hpp"
#include "loopback_peers.hpp"
#include "vmess_mux_peers.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::HoldingForwarder;
using koru_cli_test::read_file;
using koru_cli_test::shell;

class MuxCoolSilentCarrierRun : public koru_cli_test::VmessMuxPeerTest {};

TEST_F(MuxCoolSilentCarrierRun, ARequestAfterTheCarrierFrozeIsAnsweredOnANewCarrier) {
  HoldingForwarder forwarder(vmess_port);
  ASSERT_NE(forwarder.port(), 0);
  const auto document = dir_.path() / "core.yaml";
  std::ofstream(document) << fmt::format(R"(mixed-port: {}
mode: rule
log-level: info
proxies:
  - {{name: vm, server: 127.0.0.1, port: {}, type: vmess, uuid: {}, cipher: aes-128-gcm,
     tls: true, servername: localhost, skip-cert-verify: true,
     smux: {{enabled: true, protocol: muxcool}}}}
rules:
  - MATCH,vm
)",
                                         koru_test::free_port(), forwarder.port(), koru_cli_test::kMuxVmessUuid);
  Cli cli(document, dir_.path() / "home", dir_.path() / "cli.log", KORU_CLI_PATH);
  const auto port = cli.wait_announced("mixed tcp");
  ASSERT_TRUE(port) << cli.output();
  const auto logs = [&] { return cli.output() + read_file(dir_.path() / "v2ray.log"); };
  const std::string get = fmt::format("GET /file/hello.txt HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", http_port_);
  const std::string curl = fmt::format(
      "curl -sS --max-time 5 -w ' %{{http_code}}' -x http://127.0.0.1:{} http://127.0.0.1:{}/file/hello.txt "
      "2>&1",
      *port, http_port_);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  };
  // The connection reaches its end (or fails) within `limit`, with nothing
  // more to read before it.
  const auto ends_within = [](int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0) return false;
    char c;
    return ::read(fd, &c, 1) <= 0;
  };

  // A stream that had its answer and stays open on the first carrier.
  Closer open{koru_cli_test::socks_connect(*port, http_port_)};
  ASSERT_GE(open.fd, 0) << logs();
  ASSERT_TRUE(koru_cli_test::write_text(open.fd, get));
  ASSERT_NE(koru_cli_test::read_until(open.fd, "\r\n\r\nhello", 20s).find("\r\n\r\nhello"), std::string::npos)
      << logs();
  ASSERT_EQ(forwarder.accepted(), 1);

  // The carrier freezes; a request on it goes unanswered.
  forwarder.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  Closer lost{koru_cli_test::socks_connect(*port, http_port_)};
  ASSERT_GE(lost.fd, 0) << logs();
  ASSERT_TRUE(koru_cli_test::write_text(lost.fd, get));

  // Requests as a user makes them (5 s of patience each): one is answered
  // on a new carrier, a little after the unanswered request's 15 s.
  EXPECT_TRUE(koru_test::eventually([&] { return shell(curl) == "hello 200"; }, 45s)) << logs();
  const auto recovered = std::chrono::steady_clock::now() - frozen;
  EXPECT_LT(recovered, 30s) << logs();
  EXPECT_EQ(forwarder.accepted(), 2) << logs();
  EXPECT_EQ(shell(curl), "hello 200") << logs();

  // A minute after the unanswered request the frozen carrier is given up,
  // and both of its streams end.
  ASSERT_TRUE(cli.wait_output(
      [](const std::string& out) { return out.find("carrier presumed dead") != std::string::npos; }, 75s))
      << logs();
  EXPECT_GE(std::chrono::steady_clock::now() - frozen, 60s);
  EXPECT_TRUE(ends_within(lost.fd, 10s)) << logs();
  EXPECT_TRUE(ends_within(open.fd, 10s)) << logs();
  EXPECT_EQ(shell(curl), "hello 200") << logs();
  EXPECT_EQ(forwarder.accepted(), 2) << logs();
  EXPECT_EQ(cli.terminate(), 0) << cli.output();
}

}  // namespace
