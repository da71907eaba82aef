// `koru-cli run` with a TUN block under load, in this program's own network
// and mount namespace: a thousand TCP connections open through the device at
// once, each carrying its own payload to a loopback echo server and back
// (checked by SHA-256), beside two hundred UDP flows each checking its
// replies; afterwards the stop gives back the links, the routes and the
// resolver file as they were.
//
// The clients dial the fake IP of a name that only the core's nameserver
// knows (it answers 127.0.0.1), so every connection and flow goes through the
// device, the userspace stack and the tunnel to DIRECT.

#include <net/if.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "cli_process.hpp"
#include "koru_test/netns_process.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"
#include "support/zone.hpp"

namespace {

using namespace std::chrono_literals;
using koru_cli_test::Cli;
using koru_cli_test::read_file;
using koru_cli_test::shell;
using koru_test::command_output;

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer every step runs many times slower: a quarter of the
// load still has every path run at once, which is what that build looks at;
// the full load is the other builds'.
constexpr int kConnections = 250;
constexpr int kFlows = 50;
#else
constexpr int kConnections = 1000;
constexpr int kFlows = 200;
#endif
constexpr std::size_t kPayloadBytes = 16 * 1024;
constexpr int kExchangesPerFlow = 3;
// Bounds against a hang, never the thing measured: the far side holds every
// echo until all connections have delivered or this much time has passed;
// a UDP datagram unanswered for kReplyWait is sent again, at most kSends
// times.
constexpr auto kGateLimit = 120s;
constexpr auto kReplyWait = 5s;
constexpr int kSends = 10;
constexpr auto kRunLimit = 240s;

constexpr const char* kName = "soak.test";

using Bytes = std::vector<unsigned char>;
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(const Bytes& data) {
  Digest out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// What the clients and the far side share; everything runs on one thread.
struct Soak {
  explicit Soak(asio::io_context& context) : io(context), gate(context, kGateLimit) {}

  asio::io_context& io;
  // Opened (cancelled) when the last connection has delivered its payload.
  asio::steady_timer gate;
  int delivered = 0;
  bool all_held_at_once = false;
  int tcp_ok = 0;
  int udp_ok = 0;
  int udp_resent = 0;
  int finished = 0;
  std::vector<std::string> failures;

  void fail(std::string what) {
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
  void done() {
    if (++finished == kConnections + kFlows) io.stop();
  }
};

// The far side of a connection: reads it to its end, waits at the gate, then
// writes everything back and closes, so the relays of all connections are
// open at the same time.
asio::awaitable<void> echo_session(asio::ip::tcp::socket s, Soak& soak) {
  Bytes data;
  asio::error_code ec;
  auto read = asio::async_read(s, asio::dynamic_buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(read);
  if (++soak.delivered == kConnections) {
    soak.all_held_at_once = true;
    soak.gate.cancel();
  } else {
    asio::error_code wait_ec;
    auto wait = soak.gate.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    co_await std::move(wait);
  }
  auto write = asio::async_write(s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor& acceptor, Soak& soak) {
  for (;;) {
    asio::error_code ec;
    auto accept = acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    asio::ip::tcp::socket s = co_await std::move(accept);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_session(std::move(s), soak), asio::detached);
  }
}

asio::awaitable<void> udp_echo(asio::ip::udp::socket& s) {
  std::array<unsigned char, 2048> buf{};
  for (;;) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    auto receive = s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(receive);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto send = s.async_send_to(asio::buffer(buf, n), from, asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(send);
  }
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(gen());
  return out;
}

// One connection through the device: its payload out, the echo back.
asio::awaitable<void> tcp_client(asio::ip::tcp::endpoint to, int index, Soak& soak) {
  const Bytes payload = random_bytes(kPayloadBytes, 0x50a4u + static_cast<std::uint32_t>(index));
  asio::ip::tcp::socket s(soak.io);
  asio::error_code ec;
  auto connect = s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(connect);
  if (ec) {
    soak.fail(fmt::format("connection {}: connect: {}", index, ec.message()));
    soak.done();
    co_return;
  }
  auto write = asio::async_write(s, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(write);
  if (!ec) s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  Bytes back;
  asio::error_code read_ec;
  auto read = asio::async_read(s, asio::dynamic_buffer(back), asio::redirect_error(asio::use_awaitable, read_ec));
  co_await std::move(read);
  if (ec)
    soak.fail(fmt::format("connection {}: write: {}", index, ec.message()));
  else if (read_ec != asio::error::eof)
    soak.fail(fmt::format("connection {}: read: {} after {} bytes", index, read_ec.message(), back.size()));
  else if (back.size() != payload.size() || sha256(back) != sha256(payload))
    soak.fail(fmt::format("connection {}: {} bytes came back, not its {} (or not the same)", index, back.size(),
                          payload.size()));
  else
    ++soak.tcp_ok;
  soak.done();
}

// One UDP flow through the device: a few datagrams, each answered by its own
// echo. A datagram left unanswered is sent again (UDP may drop under load);
// a reply that belongs to another flow is a failure.
asio::awaitable<void> udp_flow(asio::ip::udp::endpoint to, int index, Soak& soak) {
  asio::ip::udp::socket s(soak.io, asio::ip::udp::v4());
  asio::steady_timer timer(soak.io);
  const std::string mine = fmt::format("flow {} ", index);
  int answered = 0;
  for (int x = 0; x < kExchangesPerFlow; ++x) {
    const Bytes noise = random_bytes(32, 0xf10au + static_cast<std::uint32_t>(index * 8 + x));
    std::string message = fmt::format("{}exchange {} ", mine, x);
    message.append(noise.begin(), noise.end());
    bool got = false;
    for (int send = 0; send < kSends && !got; ++send) {
      if (send > 0) ++soak.udp_resent;
      asio::error_code ec;
      auto out = s.async_send_to(asio::buffer(message), to, asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(out);
      timer.expires_after(kReplyWait);
      timer.async_wait([&s](const asio::error_code& e) {
        if (!e) s.cancel();
      });
      for (;;) {
        std::array<char, 2048> buf{};
        asio::ip::udp::endpoint from;
        auto in = s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
        const std::size_t n = co_await std::move(in);
        if (ec) break;  // the wait ran out: send again
        const std::string_view reply(buf.data(), n);
        if (reply == message) {
          got = true;
          break;
        }
        if (reply.substr(0, mine.size()) != mine)
          soak.fail(fmt::format("flow {} got a datagram of another flow: {}", index, reply.substr(0, 24)));
        // Else a late echo of an earlier send of this flow: keep waiting.
      }
      timer.cancel();
    }
    if (!got) {
      soak.fail(fmt::format("flow {}: exchange {} unanswered after {} sends", index, x, kSends));
      break;
    }
    ++answered;
  }
  if (answered == kExchangesPerFlow) ++soak.udp_ok;
  soak.done();
}

// The machine's network state that a stop must give back: the links with
// their state and flags, every route of every table (but the IPv6
// link-local ones the kernel adds by itself a moment after a link comes
// up) and the resolver file.
std::string network_state() {
  return command_output("ip -br link show | awk '{print $1, $2, $NF}'") +
         command_output("(ip -4 route show table all; ip -6 route show table all) | grep -v fe80::") +
         read_file("/etc/resolv.conf");
}

class TunSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto& why = koru_test::private_netns_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    KORU_REQUIRE_PEER(koru_test::find_program("dig"), "dig is not installed (scripts/setup installs dnsutils)");
    ASSERT_TRUE(koru_test::add_standin_uplink()) << "cannot set up the stand-in uplink";
    // Two sockets per connection on this side, one (or more) in the core.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, rlim_t(3 * kConnections)) << "the open-file limit is too low for the soak";
    std::filesystem::create_directories(dir_.path() / "home");
  }

  void TearDown() override { (void)koru_test::sh("ip link del koru-eth"); }

  dns_test::TempDir dir_;
};

TEST_F(TunSoak, AThousandConnectionsAndTwoHundredUdpFlowsArriveWholeAndTheStopRestoresTheMachine) {
  asio::io_context io;
  Soak soak(io);
  dns_test::UdpServer nameserver(io, dns_test::zone({{kName, dns_test::ZoneName::of({"127.0.0.1"})}}));
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  acceptor.listen(4096);
  asio::ip::udp::socket udp_far(io, {asio::ip::address_v4::loopback(), 0});
  const std::uint16_t tcp_port = acceptor.local_endpoint().port();
  const std::uint16_t udp_port = udp_far.local_endpoint().port();

  const auto document = dir_.write("core.yaml", fmt::format(R"(max-connections: 4096
mode: rule
log-level: warning
dns:
  enable: true
  listen: 127.0.0.1:{}
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver:
    - 127.0.0.1:{}
tun:
  enable: true
rules:
  - MATCH,DIRECT
)",
                                                            dns_test::free_port(), nameserver.port()));
  const std::string before = network_state();

  {
    // The nameserver answers the core while the test waits for it.
    std::thread serving([&io] { io.run_for(30s); });
    Cli cli(document, dir_.path() / "home", dir_.path() / "cli.log");
    const auto dns_port = cli.wait_ready();
    std::string fake;
    if (dns_port) fake = shell(fmt::format("dig +short +time=5 +tries=1 @127.0.0.1 -p {} {} A", *dns_port, kName));
    io.stop();
    serving.join();
    io.restart();
    ASSERT_TRUE(dns_port) << cli.output();
    ASSERT_NE(::if_nametoindex("koru-tun"), 0u) << cli.output();
    asio::error_code ec;
    const auto fake_ip = asio::ip::make_address_v4(fake, ec);
    ASSERT_FALSE(ec) << "no fake IP for " << kName << ": '" << fake << "'\n" << cli.output();
    ASSERT_EQ(fake_ip.to_bytes()[0], 198) << fake;

    asio::co_spawn(io, accept_loop(acceptor, soak), asio::detached);
    asio::co_spawn(io, udp_echo(udp_far), asio::detached);
    for (int i = 0; i < kConnections; ++i)
      asio::co_spawn(io, tcp_client({fake_ip, tcp_port}, i, soak), asio::detached);
    for (int i = 0; i < kFlows; ++i)
      asio::co_spawn(io, udp_flow({fake_ip, udp_port}, i, soak), asio::detached);
    io.run_for(kRunLimit);

    EXPECT_EQ(soak.finished, kConnections + kFlows) << "the soak did not end within its limit";
    EXPECT_TRUE(soak.failures.empty()) << ::testing::PrintToString(soak.failures) << "\n" << cli.output();
    EXPECT_EQ(soak.tcp_ok, kConnections);
    EXPECT_TRUE(soak.all_held_at_once) << soak.delivered << " of " << kConnections
                                       << " connections delivered before the far side's limit";
    EXPECT_EQ(soak.udp_ok, kFlows);
    std::cout << "UDP datagrams sent again: " << soak.udp_resent << " of " << kFlows * kExchangesPerFlow << "\n";
    // A resend stands for a datagram lost or late by a second: a few may be on
    // a loaded machine, a burst of new flows losing its first datagrams is not.
    EXPECT_LE(soak.udp_resent, kFlows * kExchangesPerFlow / 100);
    EXPECT_TRUE(cli.running()) << cli.output();

    EXPECT_EQ(cli.terminate(SIGTERM, 30s), std::optional<int>(0)) << cli.output();
    EXPECT_NE(cli.output().find("stopped\n"), std::string::npos) << cli.output();
  }
  EXPECT_EQ(::if_nametoindex("koru-tun"), 0u);
  EXPECT_EQ(network_state(), before);
}

}  // namespace
