// `koru-cli run` serving a document's dns.listen on every I/O thread: sixteen
// clients on sockets of their own, each with a window of queries in flight,
// get every answer right (hosts, fake-IP, and names of an unbound on
// loopback), and dig over TCP is answered as before.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "cli_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/udp_clients.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::shell;
namespace message = koru_dns::message;

TEST(DnsThreadsRun, ManyClientsAtOnceAreAllAnswered) {
  KORU_REQUIRE_PEER(dns_test::find_program("unbound") && dns_test::find_program("dig"),
                    "unbound or dig is not installed");
  dns_test::TempDir dir;
  const std::uint16_t upstream = dns_test::free_port();
  const auto conf = dir.write("unbound.conf", dns_test::unbound_conf(dir.path(), upstream));
  auto unbound = dns_test::Peer::start({*dns_test::find_program("unbound"), "-d", "-c", conf.string()},
                                       dir.path() / "unbound.log");
  ASSERT_TRUE(unbound);
  const auto dig = [](std::uint16_t port, const char* args) {
    return shell(fmt::format("dig @127.0.0.1 -p {} +time=3 +tries=1 {}", port, args));
  };
  for (int i = 0; i < 100 && dig(upstream, "+short www.test A") != "192.0.2.10"; ++i)
    std::this_thread::sleep_for(50ms);
  const std::uint16_t listen = dns_test::free_port();
  const auto document = dir.write("core.yaml", fmt::format(R"(mode: rule
hosts:
  local.test: 10.9.9.9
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
                                                           listen, upstream));
  std::filesystem::create_directories(dir.path() / "home");
  Cli cli(document, dir.path() / "home", dir.path() / "cli.log");
  ASSERT_EQ(cli.wait_ready(), listen) << cli.output();

  const dns_test::WindowedLoad load;
  const auto kind = [&](std::uint16_t id) { return (id % load.window) % 3; };
  const dns_test::LoadOutcome outcome = dns_test::ask_in_windows(
      listen, load,
      [&](std::uint16_t id) {
        static constexpr const char* kNames[] = {"local.test", "faked.example", "www.test"};
        return dns_test::encode(message::make_query(
            id, message::Question{dns_test::name(kNames[kind(id)]), message::type::A, message::kClassIn}));
      },
      [&](std::uint16_t id, const message::Message& m) {
        if (m.answers.empty()) return false;
        const auto address = m.answers[0].address();
        if (!address) return false;
        switch (kind(id)) {
          case 0: return address->to_string() == "10.9.9.9";
          case 1: return address->to_string().rfind("198.18.", 0) == 0;
          default: return address->to_string() == "192.0.2.10";
        }
      });
  EXPECT_EQ(outcome.unanswered, 0);
  EXPECT_EQ(outcome.right, load.clients * load.window * load.windows);
  EXPECT_EQ(dig(listen, "+tcp +short www.test A"), "192.0.2.10");
  EXPECT_EQ(cli.terminate(), std::optional<int>(0)) << cli.output();
}

}  // namespace
