// mux.cool sessions against Debian's v2ray on loopback, over both of its
// inbounds that carry the Mux command (VMess and VLESS): TCP streams and UDP
// flows to local echo servers, a hundred streams on one carrier, and a
// stream that stops reading.

#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "mux/muxcool/session.hpp"
#include "support/peers.hpp"
#include "support/vmess_vless.hpp"
#include "vless/adapter.hpp"
#include "vmess/adapter.hpp"
#include "koru_test/require_peer.hpp"

namespace {

namespace mc = koru_proxy::mux::muxcool;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;
using namespace vmess_vless_test;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kUuidText = "b831381d-6324-4d53-ad4f-8cda48b30811";

class MuxCoolV2ray : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto v2ray = proxy_test::find_program("v2ray");
    KORU_REQUIRE_PEER(v2ray, "v2ray is not installed (scripts/setup installs it)");
    auto started = start_v2ray(*v2ray, dir_, kUuidText, "info");
    ASSERT_TRUE(started.peer) << "v2ray did not start";
    peer_ = std::move(started.peer);
    vmess_port_ = started.vmess_port;
    vless_port_ = started.vless_port;
    auto socat = proxy_test::find_program("socat");
    KORU_REQUIRE_PEER(socat, "socat is not installed (scripts/setup installs it)");
    udp_port_ = proxy_test::free_port(proxy_test::PortUse::Udp);
    socat_ = proxy_test::Peer::start({*socat, fmt::format("UDP4-RECVFROM:{},bind=127.0.0.1,fork", udp_port_), "PIPE"},
                                     dir_.path() / "socat.log");
    ASSERT_TRUE(socat_);
    ASSERT_TRUE(proxy_test::udp_echo_ready(udp_port_));
  }

  void TearDown() override {
    if (!HasFailure()) return;
    std::ifstream log(dir_.path() / "v2ray.log");
    std::cerr << "v2ray.log:\n" << std::string(std::istreambuf_iterator<char>(log), {}) << "\n";
  }

  // A carrier to v2ray through the inbound of this run's parameter.
  asio::awaitable<koru_common::Result<ProxyStreamPtr, koru_common::ProxyError>> carrier() {
    if (GetParam() == "vmess") {
      koru_proxy::VmessAdapter vm("v2", "127.0.0.1", vmess_port_, kUuid, koru_proxy::VmessSecurity::Aes128Gcm, false,
                                  {}, nullptr);
      co_return co_await vm.connect_mux_cool_carrier();
    }
    koru_proxy::VlessAdapter vl("v2", "127.0.0.1", vless_port_, kUuid, false, {}, nullptr);
    co_return co_await vl.connect_mux_cool_carrier();
  }

  asio::awaitable<mc::SessionPtr> session() {
    auto c = co_await carrier();
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (!c) co_return nullptr;
    co_return mc::Session::create(co_await asio::this_coro::executor, std::move(*c));
  }

  // Runs `body` with a TCP echo on its own thread.
  void with_echo(std::function<asio::awaitable<void>(std::uint16_t tcp)> body) {
    asio::io_context io;
    proxy_test::TcpEcho tcp(io, kV4);
    std::thread runner([&] { io.run_for(std::chrono::seconds(40)); });
    EXPECT_TRUE(proxy_test::run_bounded([&]() -> asio::awaitable<void> { co_await body(tcp.port()); },
                                        std::chrono::seconds(35)));
    io.stop();
    runner.join();
  }

  proxy_test::TempDir dir_;
  std::uint16_t vmess_port_ = 0, vless_port_ = 0, udp_port_ = 0;
  std::unique_ptr<proxy_test::Peer> peer_, socat_;
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, 0);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

TEST_P(MuxCoolV2ray, TcpStreamsAndUdpFlowsShareOneCarrier) {
  with_echo([&](std::uint16_t tcp) -> asio::awaitable<void> {
    auto s = co_await session();
    if (!s) co_return;
    // By name and by address; more than one frame each way. v2ray refuses
    // a datagram of 8192 bytes over mux.cool, so the large one is smaller.
    for (std::string host : {"localhost", "127.0.0.1"}) {
      auto stream = co_await s->open_stream(host, tcp);
      EXPECT_TRUE(stream) << host << ": " << (stream ? "" : stream.error().message());
      if (!stream) co_return;
      EXPECT_EQ(co_await proxy_test::echo_round(**stream, "over mux.cool"), "over mux.cool") << host;
      const std::string big = pattern(100000, 'a');
      EXPECT_EQ(co_await proxy_test::echo_round(**stream, big), big) << host;
      EXPECT_TRUE(co_await (*stream)->shutdown());
    }
    const SocketAddr echo{kV4, udp_port_};
    auto conn = co_await s->open_packet_conn("127.0.0.1", udp_port_, echo);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    for (const std::string& text : std::vector<std::string>{"first datagram", pattern(1400, 'U'), "third"}) {
      auto sent = co_await (*conn)->send_to(proxy_test::bytes(text), echo);
      EXPECT_EQ(sent.value_or(0), text.size());
      std::array<std::uint8_t, 9000> buf{};
      auto got = co_await (*conn)->recv_from(buf);
      EXPECT_TRUE(got) << (got ? "" : got.error().message());
      if (!got) co_return;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), text);
      EXPECT_EQ(got->from, echo);
    }
    EXPECT_FALSE(s->closed());
  });
}

TEST_P(MuxCoolV2ray, AHundredStreamsOnOneCarrier) {
  with_echo([&](std::uint16_t tcp) -> asio::awaitable<void> {
    auto s = co_await session();
    if (!s) co_return;
    std::vector<ProxyStreamPtr> streams;
    for (int i = 0; i < 100; ++i) {
      auto stream = co_await s->open_stream("127.0.0.1", tcp);
      EXPECT_TRUE(stream) << i << ": " << (stream ? "" : stream.error().message());
      if (!stream) co_return;
      streams.push_back(std::move(*stream));
    }
    EXPECT_EQ(s->stream_count(), 100u);
    // Every stream writes before any reads, so their frames interleave.
    for (int i = 0; i < 100; ++i) {
      const std::string text = fmt::format("stream {} ", i) + pattern(3000, static_cast<char>('A' + i % 26));
      EXPECT_TRUE(co_await koru_common::write_all(*streams[i], proxy_test::bytes(text)));
    }
    for (int i = 0; i < 100; ++i) {
      const std::string text = fmt::format("stream {} ", i) + pattern(3000, static_cast<char>('A' + i % 26));
      std::string back(text.size(), 0);
      auto r = co_await koru_common::read_exact(
          *streams[i], std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
      EXPECT_TRUE(r) << i << ": " << (r ? "" : r.error().message());
      EXPECT_EQ(back, text) << i;
    }
    streams.clear();
    EXPECT_FALSE(s->closed());
  });
}

// A stream flooded with its own echo beside another that asks once: the
// session keeps what arrives for the flooded stream while it reads on, so
// the other's answer comes, and every byte of both arrives intact.
TEST_P(MuxCoolV2ray, AStreamThatStopsReadingHoldsTheOthersBack) {
  with_echo([&](std::uint16_t tcp) -> asio::awaitable<void> {
    auto s = co_await session();
    if (!s) co_return;
    auto stalled = co_await s->open_stream("127.0.0.1", tcp);
    auto other = co_await s->open_stream("127.0.0.1", tcp);
    EXPECT_TRUE(stalled && other);
    if (!stalled || !other) co_return;
    const std::string flood = pattern(1 << 20, 'f');
    std::size_t read_total = 0;
    bool answered = false;
    std::string back(flood.size(), 0);
    auto flood_up = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await koru_common::write_all(**stalled, proxy_test::bytes(flood)));
    };
    auto ask_other = [&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await proxy_test::echo_round(**other, "are you there"), "are you there");
      answered = true;
    };
    auto drain_later = [&]() -> asio::awaitable<void> {
      while (read_total < back.size()) {
        auto r = co_await (*stalled)->read(std::span(reinterpret_cast<std::uint8_t*>(back.data()) + read_total,
                                                     back.size() - read_total));
        EXPECT_TRUE(r && *r > 0);
        if (!r || *r == 0) co_return;
        read_total += *r;
      }
    };
    co_await (flood_up() && ask_other() && drain_later());
    EXPECT_TRUE(answered);
    EXPECT_EQ(back, flood);
    EXPECT_FALSE(s->closed());
  });
}

INSTANTIATE_TEST_SUITE_P(Inbounds, MuxCoolV2ray, ::testing::Values("vmess", "vless"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
