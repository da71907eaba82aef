// VMess and VLESS outbounds: the VLESS wire tables (request header and first
// write, response headers, packet frames), when the VLESS adapter's header
// leaves, both builders, and Debian's v2ray on loopback as the real server
// (VMess with each body cipher, VLESS, TCP to an echo and UDP to a socat
// echo). VMess's own wire and adapter tests are in vmess/.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/rand.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <koru_common/log.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include <koru_proxy/socks5/adapter.hpp>

#include "aead.hpp"
#include "support/peers.hpp"
#include "support/vmess_vless.hpp"
#include "support/vmess_response.hpp"
#include "vless/conn.hpp"
#include "vless/adapter.hpp"
#include "vmess/body.hpp"
#include "vmess/header.hpp"
#include "vmess/adapter.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using koru_common::IoResult;
using koru_common::Metadata;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;
using proxy_test::run_bounded;
using proxy_test::vmess_response;
using Bytes = std::vector<std::uint8_t>;
namespace vmess = koru_proxy::vmess;
namespace vless = koru_proxy::vless;
using namespace vmess_vless_test;

// The text form goes into the server's configuration, while the adapters are given kUuid. Both
// must stand for the same id, or v2ray would turn the requests away.
constexpr const char* kUuidText = "b831381d-6324-4d53-ad4f-8cda48b30811";


// ---- VLESS wire ----

TEST(VlessHeader, Bytes) {
  struct Case {
    const char* what;
    std::optional<std::string_view> flow;
    vless::Command command;
    vless::Destination dest;
    // Adjacent literals join into one string, one literal per field. For the first case that is an
    // empty addon (00), the command (01), port 443 (01bb), the address type (01) and the four
    // address bytes.
    std::string tail_hex;  // after version and user id
  };
  // In the vision case the addon is 0x12 = 18 bytes long: a tag byte 0a, the length 0x10 = 16, and
  // the 16 characters of the flow name. The other flow name produces an empty addon. Mux stops
  // after the command, with neither port nor address, whereas an empty domain under TCP still
  // writes its type and a length of 0.
  const Case cases[] = {
      {"ipv4 tcp", std::nullopt, vless::Command::Tcp, asio::ip::make_address_v4("1.2.3.4"), "00" "01" "01bb" "01" "01020304"},
      {"domain udp", std::nullopt, vless::Command::Udp, vless::Domain{"ab.c"}, "00" "02" "0035" "02" "04" "61622e63"},
      {"ipv6", std::nullopt, vless::Command::Tcp, asio::ip::make_address_v6("::1"), "00" "01" "01bb" "03" "00000000000000000000000000000001"},
      {"vision addon", vless::kVisionFlow, vless::Command::Tcp, asio::ip::make_address_v4("1.2.3.4"),
       "120a10" + hex(proxy_test::bytes("xtls-rprx-vision")) + "01" "01bb" "01" "01020304"},
      {"other flow", std::string_view("xtls-rprx-direct"), vless::Command::Tcp, asio::ip::make_address_v4("1.2.3.4"), "00" "01" "01bb" "01" "01020304"},
      {"mux", std::nullopt, vless::Command::Mux, vless::Domain{}, "00" "03"},
      {"empty domain", std::nullopt, vless::Command::Tcp, vless::Domain{}, "00" "01" "01bb" "02" "00"},
  };
  for (const auto& c : cases) {
    Bytes out;
    // The expected tails depend on this choice: 53 is 0035 and 443 is 01bb. The value passed for
    // mux does not appear on the wire.
    const std::uint16_t port = c.command == vless::Command::Udp ? 53 : 443;
    vless::write_request_header(out, kUuid, c.flow, c.command, port, c.dest);
    EXPECT_EQ(hex(out), "00" + hex(kUuid) + c.tail_hex) << c.what;
  }
}

TEST(VlessHeader, DestinationLimits) {
  // A domain's length is a single byte, so 255 is the last that fits and 256 would wrap to 0. The
  // error names only the first 20 characters, which keeps a huge host name out of the message.
  EXPECT_TRUE(vless::destination_address(to(std::string(255, 'a'), std::nullopt, 1)));
  auto too_long = vless::destination_address(to(std::string(256, 'a'), std::nullopt, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "vless: domain '" + std::string(20, 'a') + "…' is 256 bytes; max 255 (would be silently truncated)");
  // An address literal in the host travels as a domain.
  auto literal = vless::destination_address(to("10.0.0.1", kV4, 1));
  ASSERT_TRUE(literal);
  EXPECT_TRUE(std::holds_alternative<vless::Domain>(*literal));
}

TEST(VlessConn, DeferredHeaderJoinsTheFirstWrite) {
  struct Case {
    const char* what;
    // The most bytes the recording stream takes in one write; SIZE_MAX means it takes whatever it
    // is offered.
    std::size_t accept;
    // The header is 1 + 16 + 1 + 1 + 2 + 1 + 4 = 26 bytes and the payload 10. With 5 accepted at a
    // time, six writes move 30 bytes, the whole header and 4 of the payload, and the call returns
    // there. With 26 accepted, the first write moves no payload at all, so a second one has to
    // follow.
    std::vector<std::size_t> expect_writes;
  };
  const Case cases[] = {
      {"one write of 36", SIZE_MAX, {36}},
      {"header exactly, payload second", 26, {26, 10}},
      {"five at a time", 5, {5, 5, 5, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    auto rec = std::make_unique<RecordingStream>(Bytes{}, c.accept);
    auto writes = rec->writes;
    auto conn = vless::VlessConn::new_deferred(std::move(rec), kUuid, std::nullopt, vless::Command::Tcp, 80,
                                               asio::ip::make_address_v4("1.2.3.4"));
    std::size_t reported = 0;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      const Bytes payload(10, 0x42);
      auto n = co_await conn->write(payload);
      reported = n.value_or(0);
    }));
    std::vector<std::size_t> sizes;
    for (const auto& w : *writes) sizes.push_back(w.size());
    EXPECT_EQ(sizes, c.expect_writes) << c.what;
    // Payload bytes only, never more than the caller's buffer.
    EXPECT_LE(reported, 10u) << c.what;
    // A result of 0 for a non-empty buffer would tell the caller that nothing can be written. The
    // call must therefore go on until at least one payload byte has left, even when the header
    // alone filled the first write.
    EXPECT_GT(reported, 0u) << c.what;
    if (c.accept == SIZE_MAX) {
      EXPECT_EQ(reported, 10u);
    }
  }
}

// A stream whose writes yield once before they complete, so that a read and
// a write of the layer above overlap.
class YieldingStream final : public ProxyStream {
 public:
  explicit YieldingStream(Bytes reads) : reads_(std::move(reads)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_return serve_read(reads_, pos_, buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    // Even a timer of zero suspends the coroutine, which gives the other side of the connection a
    // chance to run while this write is still pending. The bytes are recorded only afterwards, so
    // `wire` shows them in the order the writes completed.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
    co_await t.async_wait(asio::use_awaitable);
    wire->insert(wire->end(), data.begin(), data.end());
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  // Shared so that a test can keep its own handle to the bytes after the stream has been moved
  // into a connection.
  std::shared_ptr<Bytes> wire = std::make_shared<Bytes>();

 private:
  Bytes reads_;
  std::size_t pos_ = 0;
};

// Whichever of the two starts first has to send the deferred header, and the other finds that send
// still in progress. It must neither send a second header nor let payload bytes overtake the first
// one, and both orders are tried.
TEST(VlessConn, OverlappingReadAndWriteSendTheHeaderOnce) {
  for (bool read_first : {true, false}) {
    // The scripted answer is an empty response header, version 0 and addon length 0, followed
    // directly by the payload the reader should see.
    auto inner = std::make_unique<YieldingStream>(Bytes{0x00, 0x00, 'o', 'k'});
    auto wire = inner->wire;
    auto conn = vless::VlessConn::new_deferred(std::move(inner), kUuid, std::nullopt, vless::Command::Tcp, 80,
                                               asio::ip::make_address_v4("1.2.3.4"));
    std::string got;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      // The coroutine lambdas capture by reference and read those captures through the lambda
      // object after each suspension. Keeping both in named variables makes them outlive the
      // combined wait below.
      auto reader = [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 8> buf{};
        auto n = co_await conn->read(buf);
        got = n ? std::string(reinterpret_cast<char*>(buf.data()), *n) : n.error().message();
      };
      auto writer = [&]() -> asio::awaitable<void> { (void)co_await conn->write(proxy_test::bytes("payload")); };
      // The operands of && run concurrently and the left one is started first, so swapping them
      // decides which side meets the unsent header.
      if (read_first) {
        co_await (reader() && writer());
      } else {
        co_await (writer() && reader());
      }
    }));
    EXPECT_EQ(got, "ok");
    // One header of 26 bytes and 7 of payload make 33; a header sent twice would make 59. That the
    // payload stands at the very end shows that no part of the header came after it.
    ASSERT_EQ(wire->size(), 26u + 7u) << (read_first ? "read first" : "write first");
    EXPECT_EQ(std::string(wire->end() - 7, wire->end()), "payload");
  }
}

TEST(VlessConn, ResponseHeaders) {
  struct Case {
    const char* what;
    Bytes server;
    std::string expect;  // payload read, or the error text
  };
  // A response starts with a version byte and an addon length, and the addon is skipped. With 00
  // 03 9 9 9 the payload begins at the sixth byte. The last case announces four addon bytes but
  // delivers one, so the stream ends inside the skip, which has its own error text.
  const Case cases[] = {
      {"no addon", {0x00, 0x00, 'h', 'i'}, "hi"},
      {"addon discarded", {0x00, 0x03, 9, 9, 9, 'x'}, "x"},
      {"version", {0x01, 0x00, 'x'}, "vless: version mismatch: expected 0x00, got 0x01"},
      {"closed after one byte", {0x00}, "vless: server closed before response header"},
      {"closed in addon", {0x00, 0x04, 1}, "vless: EOF during addon discard"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_unique<RecordingStream>(c.server);
    auto writes = rec->writes;
    auto flushes = rec->flushes;
    auto conn = vless::VlessConn::new_deferred(std::move(rec), kUuid, std::nullopt, vless::Command::Tcp, 80,
                                               asio::ip::make_address_v4("1.2.3.4"));
    std::string got;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 16> buf{};
      // Nothing has been written yet, so the read itself must send the request header first. A
      // server cannot answer a request it has not received, and a caller that reads before it
      // writes would otherwise wait without end.
      auto n = co_await conn->read(buf);
      got = n ? std::string(reinterpret_cast<char*>(buf.data()), *n) : n.error().message();
    }));
    EXPECT_EQ(got, c.expect) << c.what;
    // The header went out alone and was flushed before the read.
    ASSERT_EQ(writes->size(), 1u) << c.what;
    EXPECT_EQ((*writes)[0].size(), 26u) << c.what;
    EXPECT_GE(*flushes, 1) << c.what;
  }
}

TEST(VlessPacket, FramesAndLimits) {
  // The script holds an empty response header and then a frame length of 05 DC, which is 1500,
  // with no payload behind it.
  auto rec = std::make_unique<RecordingStream>(Bytes{0x00, 0x00, 0x05, 0xDC});
  auto writes = rec->writes;
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    vless::VlessPacketConn conn(ex, std::move(rec), SocketAddr{asio::ip::address_v4::any(), 53});
    // A 0-byte datagram reports 0 but is still sent, as the bare length 0000 checked at the end.
    // VmessPacketConn differs here: there, an empty record would mean the end, so it writes
    // nothing.
    EXPECT_EQ((co_await conn.send_to({}, {})).value_or(99), 0u);
    const Bytes big(65535, 1);
    // The frame is a 16-bit length and the raw datagram without a tag, so the full 65535 bytes fit
    // and the write has 65537.
    EXPECT_EQ((co_await conn.send_to(big, {})).value_or(0), 65535u);
    const Bytes too_big(65536, 1);
    auto refused = co_await conn.send_to(too_big, {});
    EXPECT_EQ(refused ? std::string("sent") : refused.error().message(), "Proxy error: vless udp: datagram 65536B exceeds u16 frame limit");
    // A 1500-byte length with a server that then closes.
    std::array<std::uint8_t, 1024> buf{};
    auto got = co_await conn.recv_from(buf);
    EXPECT_EQ(got ? std::string("got") : got.error().message(), "IO error: vless: EOF while reading UDP packet payload");
    // The receive ended in the middle of a frame, so the position in the byte stream is lost. From
    // then on the connection must refuse sends too, not only receives.
    auto after = co_await conn.send_to(proxy_test::bytes("x"), {});
    EXPECT_EQ(after ? std::string("sent") : after.error().message(), "Proxy error: udp-over-tcp: connection desynced by an earlier incomplete frame");
    EXPECT_FALSE(conn.local_addr());
  }));
  ASSERT_GE(writes->size(), 2u);
  EXPECT_EQ(hex((*writes)[0]), "0000");
  EXPECT_EQ((*writes)[1].size(), 65537u);
  EXPECT_EQ((*writes)[1][0], 0xFF);
  EXPECT_EQ((*writes)[1][1], 0xFF);
}

TEST(VlessAdapter, WhenTheHeaderLeaves) {
  struct Case {
    const char* what;
    bool vision;
    std::string host;
    std::string expect_at_dial;  // "" or "error: ..." for a failed dial
    // Without a flow the dial sends the whole header: version, 16-byte id, addon length, command,
    // 2-byte port, address type, domain length and the 11 characters of the host, 34 bytes in all.
    // With vision the header is held back for the first write, which never comes here.
    std::size_t at_dial;         // bytes on the wire when the dial returned
  };
  const Case cases[] = {
      {"no flow: header flushed at dial", false, "example.com", "", 1 + 16 + 1 + 1 + 2 + 1 + 1 + 11},
      {"vision: nothing before the first write", true, "example.com", "", 0},
      {"256-byte host: refused before any byte", false, std::string(256, 'h'),
       "error: Not supported: vless: domain 'hhhhhhhhhhhhhhhhhhhh…' is 256 bytes; max 255 (would be silently truncated)", 0},
  };
  for (const auto& c : cases) {
    Recorder rec;
    std::string dial;
    std::size_t on_wire = 99;
    rec.run([&](std::uint16_t port) -> asio::awaitable<void> {
      koru_proxy::VlessAdapter adapter("v", "127.0.0.1", port, kUuid, false, {}, nullptr, c.vision);
      auto stream = co_await adapter.dial_tcp(to(c.host, std::nullopt, 443));
      if (!stream) dial = "error: " + stream.error().message();
      // Dropping the stream closes the connection without sending anything still held.
    });
    // Counted only after the run is over and the stream dropped, so bytes that left while the
    // connection was closing would show up here as well.
    on_wire = rec.got->size();
    EXPECT_EQ(dial, c.expect_at_dial) << c.what;
    EXPECT_EQ(on_wire, c.at_dial) << c.what;
  }
}

TEST(VlessAdapter, VisionUdpFallbackWarnsOnce) {
  koru_common::log::Capture logs;
  Recorder rec;
  rec.run([&](std::uint16_t port) -> asio::awaitable<void> {
    koru_proxy::VlessAdapter adapter("v", "127.0.0.1", port, kUuid, true, {}, nullptr, true);
    // The host name is what forces the fallback, since the multiplexed form cannot carry a domain
    // as its UDP target. With the fallback a dial still succeeds; it is only logged.
    Metadata m = to("dns.example", std::nullopt, 53);
    m.network = koru_common::NetworkType::Udp;
    // Both dials use one adapter, and the single warning expected below is counted over the two of
    // them.
    auto a = co_await adapter.dial_udp(m);
    auto b = co_await adapter.dial_udp(m);
    EXPECT_TRUE(a && b);
  });
  EXPECT_EQ(logs.count(koru_common::log::Level::Warn, "fell back to a bare Cmd::Udp request"), 1u);
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Warn,
                            "vless: UDP for flow xtls-rprx-vision fell back to a bare Cmd::Udp request (Mux.Cool "
                            "cannot express a domain UDP target): strict servers (xray, sing-box >=1.12) reject it "
                            "as a flow mismatch"));
  // The absent debug line shows that the multiplexed path was not taken, which the warning alone
  // would not prove.
  EXPECT_FALSE(logs.contains(koru_common::log::Level::Debug, "VLESS vision UDP (Mux.Cool)"));
}

// ---- Debian's v2ray as the server ----

class V2rayPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v2ray = proxy_test::find_program("v2ray");
    KORU_REQUIRE_PEER(v2ray, "v2ray is not installed (scripts/setup installs it)");
    auto started = start_v2ray(*v2ray, dir_, kUuidText, "warning");
    ASSERT_TRUE(started.peer) << "v2ray did not start";
    peer_ = std::move(started.peer);
    vmess_port_ = started.vmess_port;
    vless_port_ = started.vless_port;
  }

  // Runs `body` with a TCP echo on its own thread and a socat UDP echo.
  void with_echoes(std::function<asio::awaitable<void>(std::uint16_t tcp, std::uint16_t udp)> body) {
    // Port 0 tells the body that no UDP echo is running because socat was not found. Callers test
    // for it and then leave out their UDP part.
    std::uint16_t udp = 0;
    std::unique_ptr<proxy_test::Peer> socat;
    if (auto prog = proxy_test::find_program("socat")) {
      udp = proxy_test::free_port(proxy_test::PortUse::Udp);
      // UDP4-RECVFROM handles a single datagram, and `fork` gives each one a child process of its
      // own. PIPE makes the child send back what it received.
      socat = proxy_test::Peer::start({*prog, fmt::format("UDP4-RECVFROM:{},bind=127.0.0.1,fork", udp), "PIPE"},
                                      dir_.path() / "socat.log");
      EXPECT_TRUE(proxy_test::udp_echo_ready(udp));
    }
    asio::io_context io;
    proxy_test::TcpEcho tcp(io, kV4);
    // The echo server has its own context and thread because the body runs in run_bounded. Its 20
    // seconds exceed the body's limit of 18, so the echo does not disappear under a body that is
    // still within its time.
    std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> { co_await body(tcp.port(), udp); }, std::chrono::seconds(18)));
    // The thread has to be joined before `tcp` and `io` go out of scope, because it is still using
    // them, and destroying a joinable std::thread ends the process. Stopping the context first
    // spares the join from waiting out the rest of the 20 seconds.
    io.stop();
    runner.join();
  }

  // Members are destroyed in reverse order, so `peer_`, declared last, is released before the
  // directory that v2ray was started with. Moving `dir_` below it would reverse that.
  proxy_test::TempDir dir_;
  std::uint16_t vmess_port_ = 0;
  std::uint16_t vless_port_ = 0;
  std::unique_ptr<proxy_test::Peer> peer_;
};

asio::awaitable<void> udp_round(koru_common::OutboundAdapter& adapter, std::uint16_t udp, const char* what) {
  Metadata m = to("", kV4, udp);
  m.network = koru_common::NetworkType::Udp;
  auto conn = co_await adapter.dial_udp(m);
  EXPECT_TRUE(conn) << what << ": " << (conn ? "" : conn.error().message());
  // The expectation above records the failure but does not leave the function, so the connection
  // must be checked again before it is dereferenced.
  if (!conn) co_return;
  // Two rounds on one association: the first reply comes with the protocol's response header in
  // front of it, the second does not. A reader that looked for the header again would fail on the
  // second.
  for (std::string text : {"first datagram", "second"}) {
    auto sent = co_await (*conn)->send_to(proxy_test::bytes(text), SocketAddr{kV4, udp});
    EXPECT_EQ(sent.value_or(0), text.size()) << what;
    std::array<std::uint8_t, 1500> buf{};
    auto got = co_await (*conn)->recv_from(buf);
    EXPECT_TRUE(got) << what << ": " << (got ? "" : got.error().message());
    if (!got) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), got->size), text) << what;
    EXPECT_EQ(got->from, (SocketAddr{kV4, udp})) << what;
  }
  // Closing twice must succeed both times, so owners need not keep track of whether it was already
  // done.
  EXPECT_TRUE((*conn)->close());
  EXPECT_TRUE((*conn)->close());
}

TEST_F(V2rayPeer, VmessEachCipherTcpAndUdp) {
  using koru_proxy::VmessSecurity;
  for (auto security : {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305, VmessSecurity::None}) {
    koru_proxy::VmessAdapter adapter("v2", "127.0.0.1", vmess_port_, kUuid, security, true, {}, nullptr);
    const auto what = fmt::format("security {}", static_cast<int>(security));
    with_echoes([&](std::uint16_t tcp, std::uint16_t udp) -> asio::awaitable<void> {
      // The same echo is reached through both address forms: a literal in the host travels as a
      // domain, which v2ray has to parse, and the plain address travels as IPv4.
      for (auto m : {to("127.0.0.1", std::nullopt, tcp), to("", kV4, tcp)}) {
        auto stream = co_await adapter.dial_tcp(m);
        EXPECT_TRUE(stream) << what << ": " << (stream ? "" : stream.error().message());
        if (!stream) co_return;
        EXPECT_EQ(co_await proxy_test::echo_round(**stream, "over vmess"), "over vmess") << what;
        // More than one record each way.
        std::string big(100000, 'z');
        // 100000 bytes exceed the 65519 that a sealed record can hold, and also the 65535 of an
        // unsealed one. The repeating alphabet makes lost or misplaced pieces show up in the
        // comparison, which a string of one letter would hide unless its length changed.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(co_await proxy_test::echo_round(**stream, big), big) << what;
      }
      if (udp) co_await udp_round(adapter, udp, what.c_str());
    });
  }
}

TEST_F(V2rayPeer, VlessTcpAndUdp) {
  koru_proxy::VlessAdapter adapter("v2", "127.0.0.1", vless_port_, kUuid, true, {}, nullptr);
  with_echoes([&](std::uint16_t tcp, std::uint16_t udp) -> asio::awaitable<void> {
    auto stream = co_await adapter.dial_tcp(to("127.0.0.1", std::nullopt, tcp));
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
    if (!stream) co_return;
    EXPECT_EQ(co_await proxy_test::echo_round(**stream, "over vless"), "over vless");
    const std::string big(100000, 'q');
    EXPECT_EQ(co_await proxy_test::echo_round(**stream, big), big);
    if (udp) co_await udp_round(adapter, udp, "vless");
  });
}

// A relay chain whose first hop is dante-server: VMess and VLESS run their
// requests over the stream the SOCKS5 hop opened to v2ray.
TEST_F(V2rayPeer, ConnectOverASocks5Hop) {
  auto danted = proxy_test::find_program("danted");
  // Checked in the test and not in SetUp, because only this test needs the SOCKS5 server.
  KORU_REQUIRE_PEER(danted, "danted (dante-server) is not installed (scripts/setup installs it)");
  const std::uint16_t socks_port = proxy_test::free_port();
  auto dante = koru_test::start_dante(*danted, dir_, socks_port);
  ASSERT_TRUE(dante);
  ASSERT_TRUE(proxy_test::accepting(socks_port));
  koru_proxy::Socks5Adapter socks("dante", "127.0.0.1", socks_port, std::nullopt, false, false, nullptr);
  koru_proxy::VmessAdapter vm("vm", "127.0.0.1", vmess_port_, kUuid, koru_proxy::VmessSecurity::Aes128Gcm, false,
                              {}, nullptr);
  koru_proxy::VlessAdapter vl("vl", "127.0.0.1", vless_port_, kUuid, false, {}, nullptr);
  with_echoes([&](std::uint16_t tcp, std::uint16_t) -> asio::awaitable<void> {
    // Both adapters are used through the common base class. Each is paired with the v2ray port
    // that speaks its protocol, since it is the SOCKS5 hop that opens the connection to that port.
    for (auto [hop, port] : {std::pair<koru_common::OutboundAdapter*, std::uint16_t>{&vm, vmess_port_},
                             std::pair<koru_common::OutboundAdapter*, std::uint16_t>{&vl, vless_port_}}) {
      // The SOCKS5 hop is asked for v2ray, not for the echo. The echo's address is passed to
      // connect_over below, which takes over the opened stream and sends its own request through
      // it.
      auto first = co_await socks.dial_tcp(to("127.0.0.1", std::nullopt, port));
      EXPECT_TRUE(first) << (first ? "" : first.error().message());
      if (!first) co_return;
      auto stream = co_await hop->connect_over(std::move(*first), to("127.0.0.1", std::nullopt, tcp));
      EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
      if (!stream) co_return;
      EXPECT_EQ(co_await proxy_test::echo_round(**stream, "two hops"), "two hops") << hop->name();
    }
  });
}

TEST(VmessVlessBuilders, RegisteredWithAndWithoutMux) {
  auto& registry = koru_proxy::OutboundBuilderRegistry::global();
  koru_proxy::OutboundBuildContext ctx{"n", nullptr};
  koru_proxy::VmessOptions vm;
  vm.server = "127.0.0.1";
  vm.port = 1;
  // The builder is looked up by adapter type and called with the options. Building must not need a
  // connection, as the test has started nothing on port 1.
  auto ok = registry.find(koru_common::AdapterType::Vmess)(koru_proxy::OutboundSpec(vm), ctx);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->adapter_type(), koru_common::AdapterType::Vmess);
  EXPECT_EQ((*ok)->detail_text(), "127.0.0.1:1");
  // A mux block builds: the node's dials go to its multiplexer.
  vm.mux = koru_proxy::MuxOptions{};
  auto mux = registry.find(koru_common::AdapterType::Vmess)(koru_proxy::OutboundSpec(vm), ctx);
  ASSERT_TRUE(mux);
  // With a multiplexer in place the node still has to report the protocol's own type and address,
  // so code that lists or compares nodes sees no difference.
  EXPECT_EQ((*mux)->adapter_type(), koru_common::AdapterType::Vmess);
  EXPECT_EQ((*mux)->detail_text(), "127.0.0.1:1");

  koru_proxy::VlessOptions vl;
  vl.server = "127.0.0.1";
  vl.port = 1;
  EXPECT_TRUE(registry.find(koru_common::AdapterType::Vless)(koru_proxy::OutboundSpec(vl), ctx));
  // The same options are reused, so the two VLESS builds differ in nothing but the mux block.
  vl.mux = koru_proxy::MuxOptions{};
  auto vmux = registry.find(koru_common::AdapterType::Vless)(koru_proxy::OutboundSpec(vl), ctx);
  ASSERT_TRUE(vmux);
  EXPECT_EQ((*vmux)->adapter_type(), koru_common::AdapterType::Vless);
}

// Every stream transport builds under both protocols, behind TLS or not; the
// XHTTP settings its requests would refuse fail the build in the layer's
// own words.
TEST(VmessVlessBuilders, EachTransportBuilds) {
  auto& registry = koru_proxy::OutboundBuilderRegistry::global();
  const koru_proxy::OutboundBuildContext ctx{"n", nullptr};
  // Starts from settings that build and lets the case change them, so each failing case is wrong
  // in just one respect and its error text can come only from that.
  const auto xhttp = [](auto&& edit) {
    koru_proxy::XhttpOptions o;
    o.hosts = {"cdn.test"};
    o.scheme = "http";
    edit(o);
    return koru_proxy::StreamLayer(koru_proxy::XhttpLayer{std::move(o)});
  };
  const auto as_is = [](koru_proxy::XhttpOptions&) {};
  struct Case {
    const char* name;
    std::vector<koru_proxy::StreamLayer> layers;
    // The complete error text, compared exactly, so a build that fails for another reason does not
    // pass.
    std::optional<std::string> error;  // none: built
  };
  const std::vector<Case> cases = {
      {"ws", {koru_proxy::WsConfig{"/", "cdn.test", {}, std::nullopt, 0}}, std::nullopt},
      {"h2", {koru_proxy::H2Layer{"/", {"cdn.test"}}}, std::nullopt},
      {"grpc", {koru_proxy::GrpcLayer{"GunService", "cdn.test"}}, std::nullopt},
      {"http-upgrade", {koru_proxy::HttpUpgradeLayer{"/", {}, "cdn.test"}}, std::nullopt},
      {"xhttp", {xhttp(as_is)}, std::nullopt},
      {"xhttp behind tls",
       {koru_proxy::TlsOptions{"cdn.test", {"h2"}, false, std::nullopt, std::nullopt, std::nullopt},
        xhttp([](koru_proxy::XhttpOptions& o) { o.scheme = "https"; })},
       std::nullopt},
      {"xhttp padding over its cap",
       {xhttp([](koru_proxy::XhttpOptions& o) { o.padding_max = 70000; })},
       "xhttp: x_padding_bytes max (70000) exceeds 65536"},
      {"xhttp padding reversed",
       {xhttp([](koru_proxy::XhttpOptions& o) {
         o.padding_min = 9;
         o.padding_max = 3;
       })},
       "xhttp: invalid x_padding_bytes: min (9) cannot exceed max (3)"},
      {"xhttp path without its slash",
       {xhttp([](koru_proxy::XhttpOptions& o) { o.path = "tunnel"; })},
       "xhttp: path must start with '/'"},
      {"xhttp without a host",
       {xhttp([](koru_proxy::XhttpOptions& o) { o.hosts.clear(); })},
       "xhttp: hosts must not be empty"},
  };
  for (const auto kind : {koru_common::AdapterType::Vless, koru_common::AdapterType::Vmess}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", kind == koru_common::AdapterType::Vless ? "vless" : "vmess", c.name));
      koru_proxy::TransportChain chain;
      // Layers are pushed from the connection outwards to the protocol, so TLS comes before the
      // XHTTP layer that runs inside it.
      for (const auto& layer : c.layers) chain.push(layer);
      // Only a starting value, for the variable needs one before the branches; each of them
      // replaces it with options that carry the server and the chain.
      koru_proxy::OutboundSpec spec = koru_proxy::VmessOptions{};
      if (kind == koru_common::AdapterType::Vless) {
        koru_proxy::VlessOptions o;
        o.server = "127.0.0.1";
        o.port = 1;
        o.chain = chain;
        spec = std::move(o);
      } else {
        koru_proxy::VmessOptions o;
        o.server = "127.0.0.1";
        o.port = 1;
        o.chain = chain;
        spec = std::move(o);
      }
      auto built = registry.find(kind)(spec, ctx);
      // A successful build becomes nullopt and a failed one its text. One comparison therefore
      // catches an unexpected failure, an unexpected success and a wrong message alike.
      EXPECT_EQ(built ? std::nullopt : std::optional<std::string>(built.error().text), c.error);
    }
  }
}

}  // namespace
