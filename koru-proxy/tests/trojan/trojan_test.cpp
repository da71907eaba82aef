// Trojan: the request header's layout, the UDP frames against scripted
// server bytes (cut frames, bad line ends, unknown types, the desync that
// follows), and Debian's trojan server on loopback with a test certificate
// in front of TCP and UDP echoes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include "trojan/adapter.hpp"

#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

namespace trojan = koru_proxy::trojan;
using koru_common::Metadata;
using koru_common::ProxyStreamPtr;
using koru_common::SocketAddr;
using proxy_test::run_bounded;
using Bytes = std::vector<std::uint8_t>;

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");
// The request header carries the hash as 56 lowercase hex characters, not as 28 raw bytes, so the
// same text serves for comparing with password_hash and for building the expected headers.
const std::string kHash = "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6";  // sha224("password")

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in order, and an empty part adds nothing, so a table row reads from left to
// right as the bytes do on the wire.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using proxy_test::to;

TEST(TrojanHeader, Layouts) {
  EXPECT_EQ(trojan::password_hash("password"), kHash);
  // The hash has a fixed length whatever the password's length, which is what lets the header
  // start with a field of constant size.
  EXPECT_EQ(trojan::password_hash(std::string(1000, 'p')).size(), 56u);
  const Bytes crlf{0x0D, 0x0A};
  struct Case {
    std::string name;
    Metadata metadata;
    std::uint8_t command;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"11-byte name on 443", to("example.com", kV4, 443), trojan::kConnect,
       cat({text(kHash), crlf, {0x01, 0x03, 0x0B}, text("example.com"), {0x01, 0xBB}, crlf})},
      {"IPv4 only", to("", kV4, 80), trojan::kConnect, cat({text(kHash), crlf, {0x01, 0x01, 127, 0, 0, 1, 0, 80}, crlf})},
      {"IPv6 only", to("", asio::ip::make_address("::1"), 53), trojan::kUdpAssociate,
       cat({text(kHash), crlf, {0x03, 0x04}, Bytes(15, 0), {1, 0, 53}, crlf})},
      {"neither", to("", std::nullopt, 7), trojan::kConnect, cat({text(kHash), crlf, {0x01, 0x01, 0, 0, 0, 0, 0, 7}, crlf})},
  };
  for (const auto& c : cases) {
    auto h = trojan::write_request_header(kHash, c.command, c.metadata);
    ASSERT_TRUE(h) << c.name;
    EXPECT_EQ(*h, c.want) << c.name;
  }
  // 56 hash characters, 2 for CRLF, 1 command, 1 address type, 1 name length, 11 name bytes, 2
  // port bytes and 2 for the last CRLF make 76.
  EXPECT_EQ(trojan::write_request_header(kHash, 1, to("example.com", std::nullopt, 443))->size(), 76u);
  // The name's length travels in a single byte, so 255 is the longest that fits and 256 has to be
  // refused, not cut or wrapped to 0.
  auto too_long = trojan::write_request_header(kHash, 1, to(std::string(256, 'a'), std::nullopt, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Proxy error: trojan: domain name too long (256 > 255)");
}

// Builds one UDP frame: address, two length bytes with the high one first, the line end, then the
// payload. The stated length and the real payload size are separate arguments so that a row can
// promise more than it delivers. A length of 1500 becomes 0x05 0xDC.
Bytes frame(Bytes address, std::size_t length, Bytes tail, std::size_t payload) {
  Bytes out = address;
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.insert(out.end(), tail.begin(), tail.end());
  out.insert(out.end(), payload, 'p');
  return out;
}

const Bytes kFromEcho{0x01, 127, 0, 0, 1, 0x1F, 0x90};

// Feeds `server` bytes to a packet connection and receives into a buffer of
// `buffer` bytes until a failure, then tries one send; one note per step.
std::string receive_all(const Bytes& server, std::size_t buffer,
                        std::optional<std::pair<std::string, std::uint16_t>> fixed = std::nullopt,
                        Bytes* sent = nullptr, std::optional<SocketAddr> send_first = std::nullopt) {
  // This text survives only if the coroutine never gets as far as the clear below. The result of
  // run_bounded is not looked at here, so a run that stops later shows up as a trace that is too
  // short for the caller's comparison.
  std::string notes = "hung";
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The whole script is written before the first receive, by the same coroutine, so the pipe
    // must be able to hold it without a reader.
    auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
    auto conn = trojan::make_packet_conn(std::move(ours), fixed);
    notes.clear();
    // This send has to come before any receive, because the connection's last target can influence
    // how a name in a received frame is reported.
    if (send_first) {
      auto s = co_await conn->send_to(text("x"), *send_first);
      notes += s ? "sent;" : s.error().message() + ";";
    }
    (void)co_await koru_common::write_all(*theirs, server);
    // Ending the stream turns the wait for a further frame into an early eof error, which is what
    // finishes the loop below.
    co_await theirs->shutdown();
    std::vector<std::uint8_t> buf(buffer);
    // No script holds more than two good frames, so a failure is due by the third receive; the
    // limit of 8 only keeps a wrong result from looping on.
    for (int i = 0; i < 8; ++i) {
      auto got = co_await conn->recv_from(buf);
      if (!got) {
        notes += got.error().message() + ";";
        break;
      }
      notes += fmt::format("{}@{};", got->size, got->from.to_string());
    }
    // A failed receive also closes the sending direction: once the reader has lost its place in
    // the stream, a send must report the desync and put nothing on the wire.
    auto s = co_await conn->send_to(text("after"), SocketAddr{kV4, 9});
    notes += s ? "sent" : s.error().message();
    // Reads what reached the far end. The "after" packet was refused, so only the frame from
    // `send_first` is expected here.
    if (sent) {
      std::array<std::uint8_t, 4096> b{};
      auto n = co_await theirs->read(b);
      if (n) sent->assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  return notes;
}

TEST(TrojanUdp, ServerFramesTable) {
  const Bytes crlf{0x0D, 0x0A};
  // Each row ends with this text, even the empty script, where the stream stops between two
  // frames: an end of stream counts as an incomplete frame too.
  const std::string desync = "Proxy error: udp-over-tcp: connection desynced by an earlier incomplete frame";
  struct Case {
    std::string name;
    Bytes server;
    std::size_t buffer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cut to the buffer, next frame intact",
       cat({frame(kFromEcho, 1500, crlf, 1500), frame(kFromEcho, 3, crlf, 3)}), 1000,
       "1000@127.0.0.1:8080;3@127.0.0.1:8080;IO error: early eof;" + desync},
      {"bad line end", frame(kFromEcho, 3, {0x00, 0x00}, 3), 100,
       "Proxy error: trojan udp: expected CRLF, got [0, 0];" + desync},
      {"unknown type", frame({0x05, 1, 2}, 3, crlf, 3), 100, "Proxy error: trojan udp: unknown ATYP 0x5;" + desync},
      {"IPv6 source", frame(cat({{0x04}, Bytes(15, 0), {1, 0, 53}}), 0, crlf, 0), 100,
       "0@[::1]:53;IO error: early eof;" + desync},
      {"literal name source", frame(cat({{0x03, 9}, text("127.0.0.2"), {0, 53}}), 2, crlf, 2), 100,
       "2@127.0.0.2:53;IO error: early eof;" + desync},
      {"other name source", frame(cat({{0x03, 4}, text("echo"), {0, 53}}), 2, crlf, 2), 100,
       "2@0.0.0.0:53;IO error: early eof;" + desync},
      {"bad utf8 name", frame(cat({{0x03, 2, 0xC3, 0x28}, {0, 53}}), 2, crlf, 2), 100,
       "Proxy error: trojan udp: bad domain utf8: invalid utf-8 sequence of 1 bytes from index 0;" + desync},
      {"cut inside the payload", Bytes(frame(kFromEcho, 10, crlf, 4)), 100, "IO error: early eof;" + desync},
      {"nothing at all", {}, 100, "IO error: early eof;" + desync},
  };
  for (const auto& c : cases) EXPECT_EQ(receive_all(c.server, c.buffer), c.want) << c.name;
}

TEST(TrojanUdp, NameSourceReadsAsTheLastTargetWhenThePortsMatch) {
  const Bytes crlf{0x0D, 0x0A};
  const SocketAddr target{asio::ip::make_address("127.0.0.5"), 53};
  const Bytes server =
      cat({frame(cat({{0x03, 4}, text("echo"), {0, 53}}), 1, crlf, 1), frame(cat({{0x03, 4}, text("echo"), {0, 54}}), 1, crlf, 1)});
  EXPECT_EQ(receive_all(server, 100, std::nullopt, nullptr, target),
            "sent;1@127.0.0.5:53;1@0.0.0.0:54;IO error: early eof;Proxy error: udp-over-tcp: connection desynced by "
            "an earlier incomplete frame");
}

TEST(TrojanUdp, SendFramesAndLimits) {
  // A fixed domain target names every frame, whatever the caller's target.
  Bytes sent;
  receive_all({}, 10, std::make_pair(std::string("dns.test"), std::uint16_t{53}), &sent, SocketAddr{kV4, 9});
  EXPECT_EQ(sent, cat({{0x03, 8}, text("dns.test"), {0, 53, 0, 1, 0x0D, 0x0A}, text("x")}));
  std::string notes = "hung";
  run_bounded([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // Nobody reads the other end while send_to runs, so the pipe has to take the largest frame
    // whole: 7 address bytes, 2 length bytes, CRLF and 65535 payload bytes, 65546 in all.
    auto [ours, theirs] = koru_common::duplex_pipe(ex, 1 << 20);
    auto conn = trojan::make_packet_conn(std::move(ours), std::nullopt);
    notes.clear();
    Bytes biggest(65535, 'b');
    auto a = co_await conn->send_to(biggest, SocketAddr{kV4, 1});
    notes += a ? fmt::format("{};", *a) : a.error().message() + ";";
    // The length field has 16 bits, so one byte more than 65535 could only be written as 0; the
    // send is refused instead.
    Bytes too_big(65536, 'b');
    auto b = co_await conn->send_to(too_big, SocketAddr{kV4, 1});
    notes += b ? fmt::format("{};", *b) : b.error().message();
  });
  EXPECT_EQ(notes, "65535;Proxy error: trojan udp: packet too large (65536 > 65535)");
}

TEST(TrojanAdapter, UdpDisabledAndBadDestinations) {
  // The seventh argument turns UDP on. It is false here and true for the adapter below, so the
  // first is refused for being disabled and the second gets as far as the check of the name's
  // length.
  auto adapter = koru_proxy::TrojanAdapter::create("t", "127.0.0.1", 1, "pw", "", true, false, nullptr);
  ASSERT_TRUE(adapter);
  EXPECT_EQ((*adapter)->tls_server_name(), "127.0.0.1");  // an empty sni names the server
  auto with_sni = koru_proxy::TrojanAdapter::create("t", "127.0.0.1", 1, "pw", "cover.test", true, true, nullptr);
  EXPECT_EQ((*with_sni)->tls_server_name(), "cover.test");
  std::string udp, long_name;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto r = co_await (*adapter)->dial_udp(to("", kV4, 53, koru_common::NetworkType::Udp));
    udp = r ? "ok" : r.error().message();
    auto l = co_await (*with_sni)->dial_udp(to(std::string(256, 'a'), std::nullopt, 53, koru_common::NetworkType::Udp));
    long_name = l ? "ok" : l.error().message();
  }));
  EXPECT_EQ(udp, "Not supported: Trojan UDP is disabled for this proxy (set `udp: true`)");
  EXPECT_EQ(long_name, "Not supported: trojan: domain UDP target exceeds ATYP_DOMAIN length");
}

TEST(TrojanAdapter, MuxNodeBuildsWithTheMultiplexer) {
  const auto builder = koru_proxy::OutboundBuilderRegistry::global().find(koru_common::AdapterType::Trojan);
  ASSERT_TRUE(builder);
  koru_proxy::TrojanOptions options;
  options.server = "127.0.0.1";
  options.port = 1;
  options.password = "pw";
  auto plain = builder(koru_proxy::OutboundSpec(options), koru_proxy::OutboundBuildContext{"t", nullptr});
  ASSERT_TRUE(plain);
  // Only the mux options change between the two builds. The multiplexed outbound must keep the
  // node's name and its Trojan type.
  options.mux = koru_proxy::MuxOptions{};
  options.mux->protocol = koru_proxy::MuxProtocol::Smux;
  auto muxed = builder(koru_proxy::OutboundSpec(options), koru_proxy::OutboundBuildContext{"t", nullptr});
  ASSERT_TRUE(muxed) << muxed.error().text;
  EXPECT_EQ((*muxed)->name(), "t");
  EXPECT_EQ((*muxed)->adapter_type(), koru_common::AdapterType::Trojan);
  EXPECT_NE(muxed->get(), plain->get());
}

// Debian's trojan server with a self-signed certificate, its fallback and
// the targets on loopback.
TEST(TrojanServer, TcpAndUdpThroughTrojan) {
  auto program = proxy_test::find_program("trojan");
  KORU_REQUIRE_PEER(program, "trojan is not installed (scripts/setup installs it)");
  proxy_test::TempDir dir;
  ASSERT_TRUE(proxy_test::self_signed_pem(dir));
  // The port is chosen before the server exists because both the configuration file and the
  // adapter need the number.
  const std::uint16_t port = proxy_test::free_port();
  // The test never runs this context; the fallback is there to give the configuration a remote
  // port to name.
  asio::io_context fallback_io;
  proxy_test::TcpEcho fallback(fallback_io, kV4);
  // The doubled braces are fmt escapes for single JSON braces. The four real placeholders take the
  // listening port, the fallback port, the certificate and the key, in that order.
  const auto config = dir.write(
      "trojan.json",
      fmt::format(R"({{"run_type":"server","local_addr":"127.0.0.1","local_port":{},"remote_addr":"127.0.0.1",
"remote_port":{},"password":["test-pass"],"log_level":1,
"ssl":{{"cert":"{}","key":"{}","prefer_server_cipher":true,"alpn":["http/1.1"],"reuse_session":true,
"session_ticket":false,"session_timeout":600,"plain_http_response":"","curves":"","dhparam":""}},
"tcp":{{"prefer_ipv4":true,"no_delay":true,"keep_alive":true,"reuse_port":false,"fast_open":false,"fast_open_qlen":20}}}})",
                  port, fallback.port(), (dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()));
  auto peer = proxy_test::Peer::start({*program, "-c", config.string()}, dir.path() / "trojan.log");
  ASSERT_TRUE(proxy_test::accepting(port));
  auto adapter = koru_proxy::TrojanAdapter::create("t", "127.0.0.1", port, "test-pass", "localhost", true, true, nullptr);
  ASSERT_TRUE(adapter);
  // The steps leave their outcome in these strings and the checks follow the run, since gtest's
  // ASSERT macros contain a plain return, which a coroutine cannot have. A failed step stores its
  // error message, so the comparison shows the reason.
  std::string tcp, big, udp, cut;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    // The cast holds only because run_bounded drives the coroutine on an asio::io_context. The
    // echo servers share that context with the client.
    auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
    proxy_test::TcpEcho echo(io, kV4);
    proxy_test::UdpEcho uecho(io, kV4, "echo:");
    auto stream = co_await (*adapter)->dial_tcp(to("", kV4, echo.port()));
    if (!stream) {
      tcp = stream.error().message();
    } else {
      tcp = co_await proxy_test::echo_round(**stream, "hello through trojan");
      // A TLS record holds at most 16384 bytes of plaintext, so 300000 bytes need at least 19
      // records each way and test reassembly.
      big = co_await proxy_test::echo_round(**stream, std::string(300000, 'q'));
    }
    auto conn = co_await (*adapter)->dial_udp(to("", kV4, uecho.port(), koru_common::NetworkType::Udp));
    if (!conn) {
      udp = conn.error().message();
      co_return;
    }
    const SocketAddr target{kV4, uecho.port()};
    (void)co_await (*conn)->send_to(proxy_test::bytes("ping"), target);
    std::array<std::uint8_t, 2048> buf{};
    auto got = co_await (*conn)->recv_from(buf);
    udp = got ? std::string(reinterpret_cast<const char*>(buf.data()), got->size) + "@" + got->from.to_string()
              : got.error().message();
    // A reply longer than the buffer is cut to it; the next one is whole.
    (void)co_await (*conn)->send_to(Bytes(1500, 'L'), target);
    (void)co_await (*conn)->send_to(proxy_test::bytes("next"), target);
    // The echo puts "echo:" in front, so the long reply has 1505 bytes and 1000 of them fit. The
    // next receive must start at a fresh frame.
    auto first = co_await (*conn)->recv_from(std::span(buf).first(1000));
    auto second = co_await (*conn)->recv_from(buf);
    cut = fmt::format("{}/{}", first ? first->size : 0,
                      second ? std::string(reinterpret_cast<const char*>(buf.data()), second->size) : second.error().message());
  }));
  EXPECT_EQ(tcp, "hello through trojan");
  EXPECT_EQ(big, std::string(300000, 'q'));
  // The echo's port is known only inside the coroutine, so the expected text borrows what follows
  // the last colon; the payload and the address are what is compared.
  EXPECT_EQ(udp, fmt::format("echo:ping@127.0.0.1:{}", udp.substr(udp.rfind(':') + 1)));
  EXPECT_EQ(cut, "1000/echo:next");
}

}  // namespace
