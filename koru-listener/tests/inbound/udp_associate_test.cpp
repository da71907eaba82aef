// SOCKS5 UDP ASSOCIATE end to end: a raw SOCKS5 client, the mixed port, the
// tunnel's DIRECT (the loopback outbound) and a socat UDP echo server.

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <thread>

#include <koru_common/log.hpp>

#include "support/harness.hpp"
#include "koru_test/require_peer.hpp"

namespace koru_listener {
namespace {

using Bytes = std::vector<std::uint8_t>;
using listener_test::MixedHarness;
using listener_test::RawClient;

bool have_socat() { return listener_test::run_command("which socat").exit_code == 0; }

struct UdpClient {
  asio::io_context io;
  asio::ip::udp::socket socket{io, {asio::ip::address_v4::loopback(), 0}};
  UdpClient() {
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  Bytes exchange(const asio::ip::udp::endpoint& relay, const Bytes& datagram) {
    socket.send_to(asio::buffer(datagram), relay);
    Bytes buf(2048);
    const ssize_t n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
};

Bytes datagram_to(std::uint16_t port, std::string_view payload) {
  Bytes d{0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

TEST(UdpAssociate, EchoThroughTheRelayAndTeardownWithTheControlConnection) {
  KORU_REQUIRE_PEER(have_socat(), "socat is not installed (scripts/setup installs it)");
  const std::uint16_t echo_port = listener_test::free_port(listener_test::PortUse::Udp);
  listener_test::ChildProcess echo(
      {"socat", "UDP4-RECVFROM:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork", "PIPE"});
  {
    // Until socat answers directly (bounded: 50 tries of 100 ms).
    UdpClient probe;
    timeval tv{0, 100000};
    ::setsockopt(probe.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i)
      up = probe.exchange({asio::ip::address_v4::loopback(), echo_port}, Bytes{'?'}) == Bytes{'?'};
    ASSERT_TRUE(up) << "socat did not start";
  }

  koru_common::log::Capture capture;
  MixedHarness h;
  RawClient control(h.port());
  control.send(Bytes{5, 1, 0});
  ASSERT_EQ(control.read(2), (Bytes{5, 0}));
  control.send(Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  const Bytes reply = control.read(10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{5, 0, 0, 1, 127, 0, 0, 1}));
  const asio::ip::udp::endpoint relay(asio::ip::address_v4::loopback(),
                                      static_cast<std::uint16_t>((reply[8] << 8) | reply[9]));

  UdpClient client;
  Bytes answer = client.exchange(relay, datagram_to(echo_port, "ping"));
  EXPECT_EQ(answer, datagram_to(echo_port, "ping"));  // the reply names the echo server
  answer = client.exchange(relay, datagram_to(echo_port, "again"));
  EXPECT_EQ(answer, datagram_to(echo_port, "again"));

  // Another source port of the same host is not the bound client.
  UdpClient stranger;
  stranger.socket.send_to(asio::buffer(datagram_to(echo_port, "x")), relay);
  // The relay takes datagrams in order: once this one is answered, the
  // stranger's has been judged.
  EXPECT_EQ(client.exchange(relay, datagram_to(echo_port, "third")), datagram_to(echo_port, "third"));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "association is bound to 127.0.0.1:"));

  control.socket().close();
  for (int i = 0; i < 200 && !capture.contains(koru_common::log::Level::Debug, "closed; tearing down"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "closed; tearing down 1 sessions"));
}

}  // namespace
}  // namespace koru_listener
