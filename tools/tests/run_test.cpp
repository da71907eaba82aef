// `koru-cli run` serving a document's dns.listen, asked with dig over UDP and
// TCP: names of an unbound on loopback (the document's nameserver), hosts
// answers, fake-IP answers that map back after a restart, and a stop by
// SIGTERM that ends with exit code 0.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;

// dig's output for the arguments (its own timeout keeps it bounded).
std::string dig(std::uint16_t port, const std::string& args) {
  const std::string command = fmt::format("dig @127.0.0.1 -p {} +time=3 +tries=1 {} 2>&1", port, args);
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// unbound on loopback, the document, and the folder the core keeps its files in.
class RunFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KORU_REQUIRE_PEER(dns_test::find_program("unbound") && dns_test::find_program("dig"),
                      "unbound or dig is not installed");
    upstream_port_ = dns_test::free_port();
    std::string conf = dns_test::unbound_conf(dir_.path(), upstream_port_);
    // An HTTPS record with address hints for a name the core fakes.
    conf.insert(conf.find("remote-control:"),
                "  local-data: \"svc.test. 300 IN HTTPS 1 . alpn=h2 ipv4hint=192.0.2.5 ipv6hint=2001:db8::5\"\n");
    const auto conf_path = dir_.write("unbound.conf", conf);
    unbound_ = dns_test::Peer::start({*dns_test::find_program("unbound"), "-d", "-c", conf_path.string()},
                                     dir_.path() / "unbound.log");
    ASSERT_TRUE(unbound_);
    // Bounded wait until unbound answers.
    for (int i = 0; i < 100 && dig(upstream_port_, "+short www.test A").find("192.0.2.10") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    write_document(dns_test::free_port());
    std::filesystem::create_directories(dir_.path() / "home");
  }

  // The document with its DNS listener on `port`.
  void write_document(std::uint16_t port) {
    listen_port_ = port;
    document_ = dir_.write("core.yaml", fmt::format(R"(mode: rule
ipv6: true
hosts:
  local.test: 10.9.9.9
profile:
  store-fake-ip: true
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter:
    - www.test
  nameserver:
    - 127.0.0.1:{}
rules:
  - MATCH,DIRECT
)",
                                                    listen_port_, upstream_port_));
  }

  // The core started on the document, its DNS listener on a port that was
  // free a moment before (a parallel test may take it in between: then on
  // another one). The output of a start that did not come up is kept.
  std::unique_ptr<Cli> start(const char* log_name) {
    std::string failed;
    auto cli = dns_test::start_on_free_port(koru_test::PortUse::TcpAndUdp, [&](std::uint16_t port) {
      write_document(port);
      auto c = std::make_unique<Cli>(document_, dir_.path() / "home", dir_.path() / log_name);
      const auto ready = c->wait_ready();
      if (ready == listen_port_) return c;
      failed += c->output();
      return std::unique_ptr<Cli>();
    });
    EXPECT_TRUE(cli) << failed;
    return cli;
  }

  dns_test::TempDir dir_;
  std::unique_ptr<dns_test::Peer> unbound_;
  std::uint16_t upstream_port_ = 0;
  std::uint16_t listen_port_ = 0;
  std::filesystem::path document_;
};

TEST_F(RunFixture, DigOverUdpAndTcp) {
  auto cli = start("cli.log");
  ASSERT_TRUE(cli);
  const std::uint16_t port = listen_port_;
  // A name of the upstream, over UDP and over TCP.
  EXPECT_EQ(trimmed(dig(port, "+short www.test A")), "192.0.2.10");
  EXPECT_EQ(trimmed(dig(port, "+tcp +short www.test A")), "192.0.2.10");
  EXPECT_EQ(trimmed(dig(port, "+tcp +short www.test AAAA")), "2001:db8::10");
  // Hosts, with the question's letter case kept and dig's ID matched (dig
  // warns about a mismatch).
  const std::string hosts = dig(port, "LoCaL.TeSt A");
  EXPECT_NE(hosts.find("status: NOERROR"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find(";LoCaL.TeSt."), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("10.9.9.9"), std::string::npos) << hosts;
  EXPECT_EQ(hosts.find("ID mismatch"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("udp: 512"), std::string::npos) << "a hand-built reply: " << hosts;
  // A forwarded reply advertises 1232.
  const std::string mx = dig(port, "www.test MX");
  EXPECT_NE(mx.find("status: NOERROR"), std::string::npos) << mx;
  EXPECT_NE(mx.find("udp: 1232"), std::string::npos) << mx;
  // Fake-IP: an address of the pool, the same one over TCP.
  const std::string faked = trimmed(dig(port, "+short faked.example A"));
  EXPECT_EQ(faked.rfind("198.18.", 0), 0u) << faked;
  EXPECT_EQ(trimmed(dig(port, "+tcp +short faked.example A")), faked);
  // The HTTPS record of a faked name comes without its address hints.
  const std::string svc = dig(port, "+short svc.test HTTPS");
  EXPECT_NE(svc.find("alpn=\"h2\""), std::string::npos) << svc;
  EXPECT_EQ(svc.find("ipv4hint"), std::string::npos) << svc;
  EXPECT_EQ(svc.find("ipv6hint"), std::string::npos) << svc;

  EXPECT_EQ(cli->terminate(), std::optional<int>(0));
  EXPECT_NE(cli->output().find("stopped\n"), std::string::npos) << cli->output();
}

TEST_F(RunFixture, FakeIpAnswersMapBackAfterARestart) {
  std::string first, second;
  {
    auto cli = start("first.log");
    ASSERT_TRUE(cli);
    first = trimmed(dig(listen_port_, "+short one.example A"));
    second = trimmed(dig(listen_port_, "+short two.example A"));
    ASSERT_EQ(first.rfind("198.18.", 0), 0u) << first;
    ASSERT_NE(first, second);
    ASSERT_EQ(cli->terminate(SIGINT), std::optional<int>(0)) << cli->output();
  }
  auto cli = start("second.log");
  ASSERT_TRUE(cli);
  // Asked in the other order: the kept mappings answer, not a new allocation.
  EXPECT_EQ(trimmed(dig(listen_port_, "+tcp +short two.example A")), second);
  EXPECT_EQ(trimmed(dig(listen_port_, "+short one.example A")), first);
  EXPECT_EQ(cli->terminate(), std::optional<int>(0));
}

// Each stop signal runs the whole stop: a hang-up (the terminal closed) as
// much as Ctrl-C or SIGTERM, so the fake-IP names are kept for the next start.
TEST_F(RunFixture, EveryStopSignalKeepsTheFakeIpNames) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    const std::string name = fmt::format("signal-{}.example", signal);
    std::string faked;
    {
      auto cli = start("signal.log");
      ASSERT_TRUE(cli);
      faked = trimmed(dig(listen_port_, "+short " + name + " A"));
      ASSERT_EQ(faked.rfind("198.18.", 0), 0u) << faked;
      ASSERT_EQ(cli->terminate(signal), std::optional<int>(0)) << cli->output();
      EXPECT_NE(cli->output().find("stopped\n"), std::string::npos) << cli->output();
    }
    auto cli = start("signal-again.log");
    ASSERT_TRUE(cli);
    EXPECT_EQ(trimmed(dig(listen_port_, "+short " + name + " A")), faked);
    EXPECT_EQ(cli->terminate(), std::optional<int>(0));
  }
}

TEST_F(RunFixture, AListenAddressInUseEndsWithTheBindError) {
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), listen_port_));
  Cli cli(document_, dir_.path() / "home", dir_.path() / "taken.log");
  EXPECT_EQ(cli.terminate(0, 30s), std::optional<int>(1)) << cli.output();
  EXPECT_NE(cli.output().find(fmt::format("dns: cannot bind udp 127.0.0.1:{}: ", listen_port_)), std::string::npos)
      << cli.output();
  EXPECT_EQ(cli.output().find("\nready\n"), std::string::npos);
}

}  // namespace
