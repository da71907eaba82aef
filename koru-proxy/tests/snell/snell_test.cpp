// Snell v3 and v4: the key derivation and counter nonce against values from
// python3-argon2 and python3-cryptography, streams round-tripping under random
// write sizes with a server side made of the same session stream, the v4
// chunk schedule on a driven clock, a table of bad server bytes, and the
// adapter against a Snell server written in the test.

#include <random>

#include <gtest/gtest.h>

#include <koru_common/time/clock.hpp>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <koru_proxy/outbound_builders.hpp>
#include "shadowsocks/protocol.hpp"
#include "snell/adapter.hpp"
#include <koru_proxy/snell/stream.hpp>

#include "support/peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

namespace snell = koru_proxy::snell;
using koru_common::Metadata;
using koru_common::ProxyStreamPtr;
using proxy_test::run_bounded;
using Bytes = std::vector<std::uint8_t>;

const asio::ip::address kV4 = asio::ip::make_address("127.0.0.1");

using proxy_test::hex;

// The salt holds the bytes 0 to 15 and is the same on every call. Reply relies on this: it puts
// one copy in front of the stream and derives its key from another, and the two must match for a
// client to open anything.
Bytes salt16() {
  Bytes s(16);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

TEST(SnellCipher, Argon2idKeyAndCounterNonceMatchReferenceValues) {
  const auto key = snell::derive_key("psk-1", salt16(), 32);
  EXPECT_EQ(hex(key), "ab5a9671fe9e7a31f1d1d62eef875ee63c0d9ae49c97911f0c12bd6a3b44da56");
  koru_proxy::shadowsocks::AeadCipher cipher(koru_proxy::shadowsocks::Method::Aes128Gcm,
                                             snell::derive_key("psk-1", salt16()));
  Bytes out;
  // Both seals append to `out` and share one cipher, so the second result depends on the counter
  // having moved on after the first. An empty plaintext still yields its 16-byte tag, and three
  // bytes yield 3 + 16, so the reference value is 35 bytes or 70 hex digits.
  cipher.seal({}, out);
  cipher.seal(Bytes{'a', 'b', 'c'}, out);
  EXPECT_EQ(hex(out), "6f2481df3f3e239e9916dd675fb65e8ad552a362de98b9e1d682148faf52a54b79eaf8");
}

TEST(SnellStream, RoundTripsUnderRandomWriteSizes) {
  // The fixed seed gives the same sizes and bytes on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (auto framing : {snell::Framing::V3, snell::Framing::V4}) {
    Bytes upload(std::uniform_int_distribution<std::size_t>(1, 60000)(rng));
    for (auto& b : upload) b = static_cast<std::uint8_t>(rng());
    Bytes got_up, got_down;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = koru_common::duplex_pipe(ex, 1 << 16);
      snell::SnellStream client(std::move(a), "psk", framing);
      snell::SnellStream server(std::move(b), "psk", framing);
      // Each side writes its bytes, then a zero chunk; each reads until the
      // other's zero chunk.
      auto send = [&](snell::SnellStream& s, const Bytes& data) -> asio::awaitable<void> {
        // A write may take fewer bytes than it was offered, so the position moves by what was
        // accepted and the rest is offered again with a new random size. The bounds keep n between
        // 1 and what is left.
        for (std::size_t pos = 0; pos < data.size();) {
          const std::size_t n = std::min(data.size() - pos, std::uniform_int_distribution<std::size_t>(1, 30000)(rng));
          auto w = co_await s.write(std::span(data).subspan(pos, n));
          EXPECT_TRUE(w && *w > 0);
          // EXPECT_TRUE records a failure but does not stop the coroutine. Without this return a
          // write that takes nothing would repeat forever, and a failed one would be dereferenced
          // below.
          if (!w || *w == 0) co_return;
          pos += *w;
        }
        (void)co_await s.write({});
      };
      auto receive = [&](snell::SnellStream& s, Bytes& into) -> asio::awaitable<void> {
        std::array<std::uint8_t, 5000> buf{};
        for (;;) {
          auto n = co_await s.read(buf);
          // The peer's zero chunk arrives as a read error, not as a count of 0, so an error is the
          // way out of this loop. is_zero_chunk separates the expected end from a real failure.
          if (!n) {
            EXPECT_TRUE(snell::is_zero_chunk(n.error())) << n.error().message();
            co_return;
          }
          into.insert(into.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      };
      // The && operator runs both coroutines at once and waits for both. The pipe holds 65536
      // bytes, so the reader must drain it while the sender writes.
      co_await (send(client, upload) && receive(server, got_up));
      // The server sends back what it received, over the same two streams and after the client has
      // already sent its zero chunk. This shows that a zero chunk ends one direction only, and
      // that got_down can be compared with the original upload.
      co_await (send(server, got_up) && receive(client, got_down));
    }));
    EXPECT_EQ(got_up, upload);
    EXPECT_EQ(got_down, upload);
  }
}

TEST(SnellStream, V4ChunkScheduleFollowsTheClock) {
  auto now = std::make_shared<koru_common::time::ManualTimeSource>();
  std::vector<std::size_t> accepted;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Nobody reads from `b` in this test. The 4 MiB capacity lets all five writes finish without a
    // reader, and holding `b` keeps the other end of the pipe alive meanwhile.
    auto [a, b] = koru_common::duplex_pipe(ex, 1 << 22);
    snell::SnellStream client(std::move(a), "psk", snell::Framing::V4, now, 300);
    Bytes data(20000, 'd');
    for (int i = 0; i < 5; ++i) {
      // The clock moves just before the fourth write, so the first three share one instant and the
      // last two share another.
      if (i == 3) now->advance(std::chrono::seconds(31));
      auto w = co_await client.write(data);
      // Each write offers 20000 bytes, more than the schedule allows, so the accepted count is the
      // chunk size itself. A failed write is noted as 0 and breaks the comparison.
      accepted.push_back(w ? *w : 0);
    }
    (void)b;
  }));
  // Sizes grow by 1421 per chunk: 1105, then 2526, then 3947. After the 31-second gap the schedule
  // starts over at 1421 and goes on to 2842. The first chunk of the stream is 316 bytes short of
  // 1421, and that shortfall does not come back with the restart.
  EXPECT_EQ(accepted, (std::vector<std::size_t>{1105, 2526, 3947, 1421, 2842}));
}

// A server reply built by hand: salt, then sealed pieces under the
// server's key.
struct Reply {
  Bytes bytes = salt16();
  // The cipher keeps a running counter, so pieces have to be sealed in the order in which the
  // client will open them. The password "psk" is the one read_all gives its client.
  koru_proxy::shadowsocks::AeadCipher cipher{koru_proxy::shadowsocks::Method::Aes128Gcm,
                                             snell::derive_key("psk", salt16())};
  // Appends the ciphertext and its 16-byte tag, then returns the object so that a header and a
  // payload can be chained in one expression.
  Reply& seal(Bytes plain) {
    cipher.seal(plain, bytes);
    return *this;
  }
  // Appends bytes as they are and leaves the cipher's counter alone. The table uses it for pieces
  // that are cut short or that cannot pass the tag check.
  Reply& raw(Bytes more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
};

// Feeds all server bytes to a client stream and returns what the client read, followed by "|" and
// the error text if it ended with an error. The result stays "hung" if the coroutine never gets to
// the last assignment.
std::string read_all(snell::Framing framing, const Bytes& server) {
  std::string out = "hung";
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = koru_common::duplex_pipe(ex, 1 << 20);
    snell::SnellStream client(std::move(a), "psk", framing);
    (void)co_await koru_common::write_all(*b, server);
    // The server's end is closed before the client reads at all, so running out of bytes shows up
    // as an end of stream and the read does not wait for more. The 1 MiB pipe holds every table
    // entry whole.
    co_await b->shutdown();
    out = co_await proxy_test::read_to_end_or_error(client);
  });
  return out;
}

TEST(SnellStream, BadServerBytesGiveTheirErrors) {
  using F = snell::Framing;
  // Builds the seven plaintext bytes of a v4 header: the type, two zero bytes, then padding and
  // length, both high byte first. For example v4(0, 0x4000) gives 04 00 00 00 00 40 00.
  auto v4 = [](std::uint16_t pad, std::uint16_t len, std::uint8_t first = 0x04) {
    return Bytes{first, 0, 0, static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad),
                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  };
  struct Case {
    std::string name;
    F framing;
    Bytes server;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing at all", F::V4, {}, "|snell v4 EOF before salt"});
  cases.push_back({"cut salt", F::V3, Bytes(5, 1), "|snell v3 EOF before salt"});
  // An end of stream right after the salt falls on a frame boundary, so it counts as a normal end
  // with no data and no error.
  cases.push_back({"salt only", F::V4, salt16(), ""});
  // A sealed header takes 7 + 16 = 23 bytes. Ten bytes stop inside it and give the EOF text, while
  // the next case supplies all 23 and so gets as far as the tag check.
  cases.push_back({"cut header", F::V4, Reply().raw(Bytes(10, 0)).bytes, "|snell v4 EOF mid-header"});
  cases.push_back({"forged header", F::V4, Reply().raw(Bytes(23, 0)).bytes, "|snell v4 decrypt failed"});
  cases.push_back({"bad frame type", F::V4, Reply().seal(v4(0, 1, 0x05)).bytes, "|snell v4 invalid frame header"});
  cases.push_back({"zero chunk", F::V4, Reply().seal(v4(0, 0)).bytes, "|snell: zero chunk"});
  cases.push_back({"zero chunk with padding", F::V4, Reply().seal(v4(3, 0)).bytes, "|snell v4 zero chunk with padding"});
  cases.push_back({"oversized", F::V4, Reply().seal(v4(0, 0x4000)).bytes, "|snell v4 frame too large"});
  // The header announces 2 bytes of padding and 3 of payload, and the payload alone needs 3 + 16
  // bytes with its tag. Only 5 follow, so the stream ends inside the body.
  cases.push_back({"cut body", F::V4, Reply().seal(v4(2, 3)).raw(Bytes(5, 0)).bytes, "|snell v4 EOF mid-body"});
  // The length bytes C0 03 read as 0xC003. With the top two bits dropped the length is 3, which
  // matches the sealed "abc". The stream then ends on a frame boundary, so no error text follows.
  cases.push_back({"v3 top length bits ignored", F::V3, Reply().seal({0xC0, 0x03}).seal({'a', 'b', 'c'}).bytes, "abc"});
  cases.push_back({"v3 zero chunk", F::V3, Reply().seal({0x00, 0x00}).bytes, "|snell v3: zero chunk"});
  // A 3-byte payload takes 19 bytes with its tag. One byte is a cut payload, and the 19 zero bytes
  // of the next case are a complete one that fails to decrypt.
  cases.push_back({"v3 cut payload", F::V3, Reply().seal({0x00, 0x03}).raw({1}).bytes, "|snell v3 EOF mid-payload"});
  cases.push_back({"v3 forged payload", F::V3, Reply().seal({0x00, 0x03}).raw(Bytes(19, 0)).bytes,
                   "|snell v3 decrypt failed"});
  for (const auto& c : cases) EXPECT_EQ(read_all(c.framing, c.server), c.want) << c.name;
}

TEST(SnellProtocol, RequestHeaderAndTarget) {
  // The fourth byte is the length of the host name, which follows it, and the port comes last with
  // its high byte first: 443 is 0x01BB, hence 1 and 0xBB.
  EXPECT_EQ(*snell::request_header("ab", 443, false), (Bytes{1, 1, 0, 2, 'a', 'b', 1, 0xBB}));
  // The last argument changes the second byte from 1 to 5. The pool tests below look at this byte
  // to see which kind of request the adapter sent.
  EXPECT_EQ((*snell::request_header("ab", 443, true))[1], 0x05);
  // The name's length has a single byte, so 255 is the longest that fits and gives 4 + 255 + 2 =
  // 261 bytes. A name of 256 must be refused, since its length would wrap to 0.
  EXPECT_EQ(snell::request_header(std::string(255, 'h'), 1, false)->size(), 4u + 255 + 2);
  EXPECT_EQ(snell::request_header(std::string(256, 'h'), 1, false).error().message(), "snell: host name too long");
  Metadata m;
  m.destination_ip = asio::ip::make_address("2001:db8::1");
  m.destination_port = 53;
  EXPECT_EQ(snell::target_of(m)->first, "2001:db8::1");
  // No host was set above, so the address was the sole source of a target. Without it target_of
  // has to return an error.
  m.destination_ip.reset();
  EXPECT_EQ(snell::target_of(m).error().message(), "Proxy error: snell: metadata has neither host nor dst_ip");
}

// A Snell server from the protocol: it reads the request, answers with
// `reply_byte`, echoes the client's data until the client's zero chunk and
// ends with its own zero chunk. `request` receives the request header.
asio::awaitable<void> snell_server(asio::ip::tcp::acceptor& acceptor, snell::Framing framing, std::uint8_t reply_byte,
                                   Bytes* request) {
  // as_tuple returns a failed accept as an error code, where plain use_awaitable would throw out
  // of the coroutine.
  auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  snell::SnellStream s(std::make_unique<koru_common::TcpProxyStream>(std::move(socket)), "server-psk", framing);
  std::array<std::uint8_t, 4096> buf{};
  auto n = co_await s.read(buf);
  if (!n) co_return;
  // The whole first read is kept as the request. The tests compare it with the exact header bytes,
  // so they also check that the header comes in a chunk of its own, with no user data behind it.
  request->assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  Bytes first{reply_byte};
  (void)co_await koru_common::write_all(s, first);
  for (;;) {
    auto got = co_await s.read(buf);
    // The client's zero chunk makes `got` an error, which ends the echo loop. Any other failure
    // leaves the same way, and the closing zero chunk is still attempted.
    if (!got || *got == 0) break;
    (void)co_await koru_common::write_all(s, std::span(buf).first(*got));
  }
  (void)co_await s.write({});
}

// The destination the test servers here answer for.
Metadata echo_test() {
  // Only the host is set, with no address, so the request must carry the name itself: length 9,
  // "echo.test", then port 7 as the bytes 0 and 7.
  Metadata m;
  m.host = "echo.test";
  m.destination_port = 7;
  return m;
}

// Every version but V3 maps to V4 framing. V5 does speak it, while for V6 the value only fills the
// parameter: the v6 servers below are built from their mode and ignore the framing.
snell::Framing framing_of(koru_proxy::SnellVersion version) {
  return version == koru_proxy::SnellVersion::V3 ? snell::Framing::V3 : snell::Framing::V4;
}

// A node of `version` for the test server listening on `acceptor`.
koru_proxy::SnellOptions node_for(const asio::ip::tcp::acceptor& acceptor, koru_proxy::SnellVersion version,
                                  std::string psk) {
  koru_proxy::SnellOptions options;
  options.server = "127.0.0.1";
  // The acceptors are bound to port 0, so the system picks a free port and the real number has to
  // be read back from the socket.
  options.port = acceptor.local_endpoint().port();
  options.psk = std::move(psk);
  options.version = version;
  return options;
}

TEST(SnellAdapter, TunnelsThroughATestServer) {
  for (auto version : {koru_proxy::SnellVersion::V3, koru_proxy::SnellVersion::V4, koru_proxy::SnellVersion::V5}) {
    const auto framing = framing_of(version);
    struct Case {
      std::uint8_t reply;
      std::string want;
    };
    // Replies 0x00 and 0x01 both open the tunnel. 0x02 and an unknown code must surface as error
    // texts, which the client records whether they come from the dial or from the first read.
    for (const Case& c : {Case{0x00, "hello snell|"}, Case{0x01, "hello snell|"},
                          Case{0x02, "snell: server returned error response (use read_reply for details)"},
                          Case{0x7F, "snell: unknown response code 0x7f"}}) {
      std::string got = "hung";
      Bytes request;
      ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // The cast is unchecked and holds because the coroutine runs on an io_context. The
        // acceptor gets the same context, so client and server take turns within one run.
        auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
        asio::ip::tcp::acceptor acceptor(io, {kV4, 0});
        koru_proxy::SnellOptions options = node_for(acceptor, version, "server-psk");
        koru_proxy::SnellAdapter adapter("snell", options, nullptr);
        auto client = [&]() -> asio::awaitable<void> {
          const Metadata m = echo_test();
          auto stream = co_await adapter.dial_tcp(m);
          if (!stream) {
            got = stream.error().message();
            co_return;
          }
          (void)co_await koru_common::write_all(**stream, proxy_test::bytes("hello snell"));
          std::array<std::uint8_t, 11> buf{};
          auto r = co_await koru_common::read_exact(**stream, buf);
          if (!r) {
            got = r.error().message();
            co_await (*stream)->shutdown();
            co_return;
          }
          // The buffer has exactly the 11 bytes of "hello snell". The "|" separates the echo from
          // whatever arrives after the shutdown, so a result ending in "|" proves that nothing
          // extra was sent back.
          got = std::string(buf.begin(), buf.end()) + "|";
          co_await (*stream)->shutdown();
          got += co_await proxy_test::read_to_end(**stream);
        };
        co_await (client() && snell_server(acceptor, framing, c.reply, &request));
      }));
      EXPECT_EQ(got, c.want) << static_cast<int>(version) << " reply " << int{c.reply};
      EXPECT_EQ(request, (Bytes{1, 1, 0, 9, 'e', 'c', 'h', 'o', '.', 't', 'e', 's', 't', 0, 7}));
    }
  }
}

TEST(SnellAdapter, BuilderChecksTheEntry) {
  const auto builder = koru_proxy::OutboundBuilderRegistry::global().find(koru_common::AdapterType::Snell);
  ASSERT_TRUE(builder);
  // Gives an entry that the builder accepts as it stands. Each case edits a fresh copy, so an
  // error text can only come from that case's own edit.
  auto entry = [] {
    koru_proxy::SnellOptions options;
    options.server = "127.0.0.1";
    options.port = 1;
    options.psk = "p";
    return options;
  };
  struct Case {
    std::function<void(koru_proxy::SnellOptions&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto&) {}, "ok"},
      {[](auto& o) { o.version = koru_proxy::SnellVersion::V6; }, "ok"},
      {[](auto& o) {
         // A v6 mode is accepted only together with version 6. The last case of the table sets a
         // mode and leaves the version at its default, and is refused.
         o.version = koru_proxy::SnellVersion::V6;
         o.v6_mode = koru_proxy::SnellV6Mode::UnsafeRaw;
       },
       "ok"},
      {[](auto& o) { o.psk.clear(); }, "snell[s]: psk must not be empty"},
      {[](auto& o) { o.port = 0; }, "snell[s]: port must be non-zero"},
      {[](auto& o) { o.server.clear(); }, "snell[s]: server must not be empty"},
      {[](auto& o) {
         o.version = koru_proxy::SnellVersion::V6;
         o.obfs = {koru_proxy::SnellObfsMode::Http, "h.test"};
       },
       "snell[s]: v6 has no obfs support"},
      {[](auto& o) { o.v6_mode = koru_proxy::SnellV6Mode::Unshaped; }, "snell[s]: mode needs version 6"},
  };
  for (const auto& c : cases) {
    auto options = entry();
    c.edit(options);
    // The name "s" passed here is the one that shows up in the error texts as "snell[s]".
    auto built = builder(koru_proxy::OutboundSpec(options), koru_proxy::OutboundBuildContext{"s", nullptr});
    EXPECT_EQ(built ? "ok" : built.error().text, c.want);
  }
}

}  // namespace

namespace {

TEST(SnellAdapter, ThroughObfsServerInFrontOfTheTestServer) {
  auto obfs_server = proxy_test::find_program("obfs-server");
  KORU_REQUIRE_PEER(obfs_server, "obfs-server (simple-obfs) is needed");
  for (const std::string mode : {"http", "tls"}) {
    asio::io_context io;
    // The acceptor is open before the peer starts, because the peer needs the port on its command
    // line. A connection that comes in before the test accepts waits in the listen queue.
    asio::ip::tcp::acceptor acceptor(io, {kV4, 0});
    proxy_test::TempDir dir;
    const std::uint16_t port = proxy_test::free_port();
    auto peer = proxy_test::Peer::start({*obfs_server, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode,
                                         "-r", fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port())},
                                        dir.path() / "obfs.log");
    // The peer is a separate process that needs time to bind its port. Dialing before it accepts
    // would fail the test for a reason that has nothing to do with the adapter.
    ASSERT_TRUE(proxy_test::accepting(port));
    std::string got = "hung";
    Bytes request;
    // The listening socket moves to the context that serves it.
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      // release() takes the handle out of `acceptor`, which can no longer report its endpoint
      // afterwards. The port was therefore read earlier, for the peer's arguments.
      asio::ip::tcp::acceptor here(ex, asio::ip::tcp::v4(), acceptor.release());
      koru_proxy::SnellOptions options;
      options.server = "127.0.0.1";
      options.port = port;
      options.psk = "server-psk";
      options.obfs = {mode == "http" ? koru_proxy::SnellObfsMode::Http : koru_proxy::SnellObfsMode::Tls,
                      "www.example.com"};
      koru_proxy::SnellAdapter adapter("snell", options, nullptr);
      auto client = [&]() -> asio::awaitable<void> {
        const Metadata m = echo_test();
        auto stream = co_await adapter.dial_tcp(m);
        if (!stream) {
          got = stream.error().message();
          co_return;
        }
        // At 100000 bytes the echo takes the server at least 25 reads of 4096, so data crosses the
        // peer in many pieces. A reordered or altered piece gives "garbled", and a failed read
        // gives its error text.
        const std::string big(100000, 'y');
        (void)co_await koru_common::write_all(**stream, proxy_test::bytes(big));
        std::string back(big.size(), 0);
        auto r = co_await koru_common::read_exact(
            **stream, std::span(reinterpret_cast<std::uint8_t*>(back.data()), back.size()));
        got = r ? (back == big ? "echoed" : "garbled") : r.error().message();
        co_await (*stream)->shutdown();
      };
      // The options above leave the version at its default, so this V4 server matches only as long
      // as the default version speaks V4 framing.
      co_await (client() && snell_server(here, snell::Framing::V4, 0x00, &request));
    }));
    EXPECT_EQ(got, "echoed") << mode;
    EXPECT_EQ(request, (Bytes{1, 1, 0, 9, 'e', 'c', 'h', 'o', '.', 't', 'e', 's', 't', 0, 7})) << mode;
  }
}

}  // namespace

namespace {

TEST(SnellUdp, FramesBothWays) {
  // The second byte tells the two kinds of frame apart. In an IP frame it is 0 and an address
  // family byte follows, while in a domain frame it is the length of the name. Both end with a
  // two-byte port and the payload.
  EXPECT_EQ(snell::encode_ip_frame({kV4, 53}, Bytes{'q'}), (Bytes{1, 0, 4, 127, 0, 0, 1, 0, 53, 'q'}));
  EXPECT_EQ(snell::encode_domain_frame("ab", 53, Bytes{'q'}), (Bytes{1, 2, 'a', 'b', 0, 53, 'q'}));
  Bytes mapped{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1, 0, 9, 'x', 'y', 'z'};
  struct Case {
    std::string name;
    Bytes frame;
    std::size_t buffer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ipv4", {4, 127, 0, 0, 1, 0, 53, 'o', 'k'}, 16, "ok@127.0.0.1:53"},
      {"mapped ipv6 reads as ipv4", mapped, 16, "xyz@10.0.0.1:9"},
      {"cut to the buffer", mapped, 2, "xy@10.0.0.1:9"},
      {"empty", {}, 16, "snell udp: empty response frame"},
      {"short ipv4", {4, 1, 2}, 16, "snell udp: short IPv4 response frame"},
      {"short ipv6", {6, 1, 2}, 16, "snell udp: short IPv6 response frame"},
      {"unknown family", {5, 1, 2}, 16, "snell udp: unknown address family 0x5"},
  };
  for (const auto& c : cases) {
    // The buffer's size is part of the case. With room for 2 bytes the 3-byte payload is cut to
    // "xy" and the rest is dropped without an error.
    std::vector<std::uint8_t> buf(c.buffer);
    auto got = snell::decode_response(c.frame, buf);
    EXPECT_EQ(got ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)) + "@" +
                        got->from.to_string()
                  : got.error().message(),
              c.want)
        << c.name;
  }
}

// A Snell UDP server from the protocol: it takes the UDP request, answers
// (v4: a reply record; v3: the reply byte in front of the first frame) and
// echoes each datagram back from its target.
asio::awaitable<void> snell_udp_server(asio::ip::tcp::acceptor& acceptor, snell::Framing framing, Bytes* request,
                                       std::optional<koru_proxy::SnellV6Mode> v6 = std::nullopt) {
  auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  auto tcp = std::make_unique<koru_common::TcpProxyStream>(std::move(socket));
  // A v6 mode takes precedence over `framing`. Both ends derive the profile from the same mode and
  // password, and they have to agree on it to read each other's records.
  auto stream = v6 ? std::make_unique<snell::SnellStream>(std::move(tcp), "udp-psk", *v6,
                                                          snell::v6_shape::derive_profile(*v6, "udp-psk"))
                   : std::make_unique<snell::SnellStream>(std::move(tcp), "udp-psk", framing);
  snell::SnellStream& s = *stream;
  // read_record hands over one whole record. Datagrams depend on that, because the frames carry no
  // payload length and a record's end is also the end of its datagram.
  auto first = co_await s.read_record();
  if (!first) co_return;
  *request = *first;
  // In v3 the reply byte shares a record with the first response, so sending it waits until a
  // datagram has come in. The other versions send it now as a record of its own.
  bool prefix = framing == snell::Framing::V3;
  const Bytes ok{0x00};
  if (!prefix) (void)co_await s.write_record(ok);
  // Two rounds match the two words the client sends. The server then returns, which the && in the
  // test needs in order to finish.
  for (int i = 0; i < 2; ++i) {
    auto frame = co_await s.read_record();
    // Nine bytes are the shortest IPv4 frame: three leading bytes, four of address and two of
    // port, with an empty payload. Anything shorter could not be answered from its target.
    if (!frame || frame->size() < 9) co_return;
    Bytes reply;
    if (prefix) reply.push_back(0x00);
    // The flag is cleared after the first response, so the second one starts directly with the
    // address family.
    prefix = false;
    reply.push_back(0x04);
    // Skipping three bytes drops the command, the zero and the family byte, which is written anew
    // above. A frame 1 0 4 127 0 0 1 20 233 "one" comes back as 4 127 0 0 1 20 233 "one", so it
    // seems to come from port 5353.
    reply.insert(reply.end(), frame->begin() + 3, frame->end());  // address, port, payload
    (void)co_await s.write_record(reply);
  }
}

TEST(SnellUdp, AssociationThroughATestServer) {
  using Mode = std::optional<koru_proxy::SnellV6Mode>;
  const std::vector<std::pair<koru_proxy::SnellVersion, Mode>> versions = {
      {koru_proxy::SnellVersion::V3, std::nullopt},
      {koru_proxy::SnellVersion::V4, std::nullopt},
      {koru_proxy::SnellVersion::V6, koru_proxy::SnellV6Mode::Default},
      {koru_proxy::SnellVersion::V6, koru_proxy::SnellV6Mode::Unshaped},
  };
  for (const auto& entry : versions) {
    const koru_proxy::SnellVersion version = entry.first;
    const Mode mode = entry.second;
    const auto framing = framing_of(version);
    std::string got = "hung";
    Bytes request;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
      asio::ip::tcp::acceptor acceptor(io, {kV4, 0});
      koru_proxy::SnellOptions options = node_for(acceptor, version, "udp-psk");
      options.v6_mode = mode;
      options.udp = true;
      koru_proxy::SnellAdapter adapter("snell", options, nullptr);
      auto client = [&]() -> asio::awaitable<void> {
        Metadata m;
        m.network = koru_common::NetworkType::Udp;
        m.destination_ip = kV4;
        // The association is opened with port 53 but the datagrams go to port 5353. The expected
        // replies name 5353, which shows that the target travels with each datagram and is not
        // taken from this metadata.
        m.destination_port = 53;
        auto conn = co_await adapter.dial_udp(m);
        if (!conn) {
          got = conn.error().message();
          co_return;
        }
        got.clear();
        for (std::string_view word : {"one", "two"}) {
          (void)co_await (*conn)->send_to(proxy_test::bytes(word), {kV4, 5353});
          std::array<std::uint8_t, 64> buf{};
          auto r = co_await (*conn)->recv_from(buf);
          got += r ? std::string(reinterpret_cast<const char*>(buf.data()), r->size) + "@" + r->from.to_string() + ";"
                   : r.error().message();
        }
      };
      co_await (client() && snell_udp_server(acceptor, framing, &request, mode));
    }));
    EXPECT_EQ(got, "one@127.0.0.1:5353;two@127.0.0.1:5353;") << int(version);
    // The UDP request is three bytes with no host or port, since each frame names its own target.
    EXPECT_EQ(request, (Bytes{1, 6, 0}));
  }
  // `udp` keeps its default here. Nothing is expected to listen on port 1, so getting this text,
  // and not a connect error, shows that the check comes before any connection.
  koru_proxy::SnellOptions off;
  off.server = "127.0.0.1";
  off.port = 1;
  koru_proxy::SnellAdapter adapter("snell", off, nullptr);
  std::string disabled;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    Metadata m;
    m.network = koru_common::NetworkType::Udp;
    auto r = co_await adapter.dial_udp(m);
    disabled = r ? "ok" : r.error().message();
  }));
  EXPECT_EQ(disabled, "Not supported: snell UDP is disabled for this proxy (set `udp: true`)");
}

}  // namespace

namespace {

// A Snell server that keeps its connections: each one serves requests until
// the client closes it, each request ending with zero chunks both ways. With
// `close_after_first`, a connection closes after its first response.
struct PoolServer {
  // Not used when `v6` is set, because serve_requests then builds the stream from the mode.
  snell::Framing framing = snell::Framing::V4;
  std::optional<koru_proxy::SnellV6Mode> v6;
  bool close_after_first = false;
  int accepted = 0;
  // Counts connections whose server side is fully gone. The pool test waits on it before it dials
  // again.
  int closed = 0;
  int client_zero_chunks = 0;
  // Holds the request headers of all connections in order of arrival, without any data that came
  // along with them.
  std::vector<Bytes> requests;
};

asio::awaitable<void> serve_requests(PoolServer& server, asio::ip::tcp::socket socket) {
  auto tcp = std::make_unique<koru_common::TcpProxyStream>(std::move(socket));
  auto stream = server.v6 ? std::make_unique<snell::SnellStream>(
                                std::move(tcp), "server-psk", *server.v6,
                                snell::v6_shape::derive_profile(*server.v6, "server-psk"))
                          : std::make_unique<snell::SnellStream>(std::move(tcp), "server-psk", server.framing);
  snell::SnellStream& s = *stream;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await s.read(buf);
    // Between requests the connection waits here. The client closing it, or any other failure,
    // ends the loop and with it the connection.
    if (!n || *n == 0) break;
    // v6 carries the first data behind the header in the same record.
    const std::size_t header = *n >= 4 ? std::min<std::size_t>(*n, 4u + buf[3] + 2) : *n;
    server.requests.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(header));
    const Bytes reply{0x00};
    (void)co_await koru_common::write_all(s, reply);
    if (*n > header) (void)co_await koru_common::write_all(s, std::span(buf).subspan(header, *n - header));
    for (;;) {
      auto got = co_await s.read(buf);
      if (!got) {
        // The loop ends on any error, but only a real zero chunk is counted. That lets the test
        // tell a finished request from a stream that was simply dropped.
        if (snell::is_zero_chunk(got.error())) ++server.client_zero_chunks;
        break;
      }
      if (*got == 0) break;
      (void)co_await koru_common::write_all(s, std::span(buf).first(*got));
    }
    // The server's own zero chunk completes the request. When it cannot be written the peer is
    // gone, so the connection is not kept.
    if (!co_await s.write({})) break;
    if (server.close_after_first) break;
  }
}

// The stream is a local of serve_requests, so it is destroyed when that coroutine ends, before the
// counter goes up. Counting inside serve_requests would report a connection that is still open.
asio::awaitable<void> serve_pooled(PoolServer& server, asio::ip::tcp::socket socket) {
  co_await serve_requests(server, std::move(socket));
  ++server.closed;  // the connection is closed by now
}

asio::awaitable<void> accept_pooled(PoolServer& server, asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++server.accepted;
    // Each connection runs as its own detached task, so a second one can be accepted while the
    // first sits idle. The tasks hold `server` by reference, and it must outlive the context they
    // run on.
    asio::co_spawn(acceptor.get_executor(), serve_pooled(server, std::move(socket)), asio::detached);
  }
}

// One request: `word` there and back; with `finish`, the client's zero chunk
// and the server's are exchanged before the stream is dropped.
asio::awaitable<std::string> exchange(koru_proxy::SnellAdapter& adapter, std::string word, bool finish) {
  const Metadata m = echo_test();
  auto stream = co_await adapter.dial_tcp(m);
  if (!stream) co_return stream.error().message();
  std::string got = co_await proxy_test::echo_round(**stream, word);
  // The order matters: the server sends its zero chunk only after it has seen the client's, so the
  // shutdown must precede reading to the end. With `finish` false the stream is dropped in the
  // middle of the response, and its connection must not be used again.
  if (finish) {
    if (auto s = co_await (*stream)->shutdown(); !s) co_return s.error().message();
    got += "|" + co_await proxy_test::read_to_end(**stream);
    // A second shutdown sends nothing more and succeeds.
    if (auto s = co_await (*stream)->shutdown(); !s) co_return s.error().message();
  }
  co_return got;
}

// Lets the other tasks of the context run (no time passes).
asio::awaitable<void> settle() {
  // Each post goes to the back of the queue, so fifty rounds give handlers that are already due
  // their turn before the caller goes on.
  for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(SnellPool, ReusesCleanConnectionsAndDropsTheRest) {
  struct Case {
    std::string name;
    koru_proxy::SnellVersion version;
    std::optional<koru_proxy::SnellV6Mode> mode;
    bool reuse;
    bool close_after_first;
    bool finish_first;
    bool reset_during_first;
    int advance_seconds;  // between the two requests
    // One accepted connection means the second request reused the first one's, and two mean that a
    // new one was dialed.
    int want_accepted;
    // The expected second byte of both request headers. In this table it is 5 for v4 and v5 with
    // reuse on and for v6 in any case, and 1 otherwise.
    std::uint8_t want_command;
  };
  using V = koru_proxy::SnellVersion;
  using M = koru_proxy::SnellV6Mode;
  const auto none = std::nullopt;
  // The idle limits are tested from both sides: 14 seconds is still reused and 16 is not, while
  // for v6 the values are 59 and 61.
  const std::vector<Case> cases = {
      {"v4 reuses one connection", V::V4, none, true, false, true, false, 0, 1, 0x05},
      {"v5 reuses one connection", V::V5, none, true, false, true, false, 14, 1, 0x05},
      {"without reuse", V::V4, none, false, false, true, false, 0, 2, 0x01},
      {"v3 never pools", V::V3, none, true, false, true, false, 0, 2, 0x01},
      {"closed by the server while idle", V::V4, none, true, true, true, false, 0, 2, 0x05},
      {"idle past 15 s", V::V4, none, true, false, true, false, 16, 2, 0x05},
      {"response left before its zero chunk", V::V4, none, true, false, false, false, 0, 2, 0x05},
      {"reset while handed out", V::V4, none, true, false, true, true, 0, 2, 0x05},
      {"v6 default reuses one connection", V::V6, M::Default, true, false, true, false, 59, 1, 0x05},
      {"v6 unshaped reuses one connection", V::V6, M::Unshaped, true, false, true, false, 0, 1, 0x05},
      {"v6 unsafe-raw reuses one connection", V::V6, M::UnsafeRaw, true, false, true, false, 0, 1, 0x05},
      {"v6 without reuse", V::V6, M::Default, false, false, true, false, 0, 2, 0x05},
      {"v6 closed by the server while idle", V::V6, M::Default, true, true, true, false, 0, 2, 0x05},
      {"v6 idle past 60 s", V::V6, M::Unshaped, true, false, true, false, 61, 2, 0x05},
  };
  for (const auto& c : cases) {
    PoolServer server;
    server.framing = framing_of(c.version);
    server.v6 = c.mode;
    server.close_after_first = c.close_after_first;
    std::string first = "hung", second = "hung";
    // The test expects 0 or 1, so 99 shows that the count was never taken.
    std::size_t idle_after_first = 99;
    auto now = std::make_shared<koru_common::time::ManualTimeSource>();
    now->advance(std::chrono::hours(1));
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
      asio::ip::tcp::acceptor acceptor(io, {kV4, 0});
      asio::co_spawn(io, accept_pooled(server, acceptor), asio::detached);
      koru_proxy::SnellOptions options = node_for(acceptor, c.version, "server-psk");
      options.v6_mode = c.mode;
      options.reuse = c.reuse;
      koru_proxy::SnellAdapter adapter("snell", options, nullptr, now);
      if (c.reset_during_first) {
        const Metadata m = echo_test();
        auto stream = co_await adapter.dial_tcp(m);
        if (!stream) co_return;
        first = co_await proxy_test::echo_round(**stream, "one");
        // The reset comes while the stream is in use. The stream must go on working to its end, so
        // `first` is still "one|", but its connection must not enter the pool afterwards.
        adapter.reset();
        (void)co_await (*stream)->shutdown();
        first += "|" + co_await proxy_test::read_to_end(**stream);
      } else {
        first = co_await exchange(adapter, "one", c.finish_first);
      }
      // The count is taken before the server's side has run to its end. A connection that the
      // server is about to close therefore still counts as idle, and it is the next dial that has
      // to notice and replace it.
      idle_after_first = adapter.idle_count();
      // The server's side of the first request runs to its end.
      while (server.close_after_first && server.closed == 0) co_await settle();
      co_await settle();
      // The clock moves only after the first connection has gone idle, so the whole advance counts
      // as idle time.
      now->advance(std::chrono::seconds(c.advance_seconds));
      second = co_await exchange(adapter, "two", true);
      // Closing the acceptor makes the pending accept fail, which ends accept_pooled.
      acceptor.close();
    }));
    EXPECT_EQ(first, c.finish_first ? "one|" : "one") << c.name;
    EXPECT_EQ(second, "two|") << c.name;
    EXPECT_EQ(server.accepted, c.want_accepted) << c.name;
    ASSERT_EQ(server.requests.size(), 2u) << c.name;
    for (const auto& r : server.requests) EXPECT_EQ(r[1], c.want_command) << c.name;
    // The second request always finishes. The first adds its zero chunk only if it was finished
    // too, which includes the case with the reset.
    EXPECT_EQ(server.client_zero_chunks, c.finish_first ? 2 : 1) << c.name;
    // Two accepted connections do not mean the pool stayed empty. When the server closed the
    // connection or the idle limit passed, it had been pooled first and was rejected at the next
    // dial, so the count is 1 there as well.
    const bool pooled = c.want_accepted == 1 || c.close_after_first || c.advance_seconds > 0;
    EXPECT_EQ(idle_after_first, pooled ? 1u : 0u) << c.name;
  }
}

}  // namespace

namespace {

using koru_proxy::SnellV6Mode;

// Derives the profile from the same mode and password that the stream gets, so a client and a
// server made by this helper always agree on the shape of their records.
std::unique_ptr<snell::SnellStream> v6_stream(ProxyStreamPtr t, const std::string& psk, SnellV6Mode mode,
                                              std::shared_ptr<koru_common::time::TimeSource> clock = {}) {
  return std::make_unique<snell::SnellStream>(std::move(t), psk, mode, snell::v6_shape::derive_profile(mode, psk),
                                              std::move(clock));
}

// Reads exactly `size` bytes of opened data, however the records fall.
asio::awaitable<Bytes> read_n(snell::SnellStream& s, std::size_t size) {
  Bytes out;
  std::array<std::uint8_t, 5000> buf{};
  while (out.size() < size) {
    // The read is capped at what is still needed, so anything behind the wanted bytes stays in the
    // stream for the next read. On an error the result is short, and the caller's comparison shows
    // it.
    auto n = co_await s.read(std::span(buf).first(std::min(buf.size(), size - out.size())));
    if (!n || *n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// Shaped records (and the other two modes) decode for random PSKs: a
// deferred header and data of random sizes one way, random sizes back, zero
// chunks both ways.
TEST(SnellV6, RecordsDecodeForRandomPsks) {
  std::mt19937 rng(20261231);
  for (int round = 0; round < 24; ++round) {
    // The 24 rounds go through the three modes in turn, eight rounds each.
    const auto mode = static_cast<SnellV6Mode>(round % 3);
    // The password has 1 to 40 bytes of any value, zero included. It must be handled by its length
    // and not as zero-terminated text.
    std::string psk(1 + rng() % 40, '\0');
    for (auto& ch : psk) ch = static_cast<char>(rng());
    // The upload has at least one byte, so that a data write exists to carry the deferred header.
    // The download may be empty, and then the server sends nothing but its zero chunk.
    Bytes up(1 + rng() % 60000), down(rng() % 30000);
    for (auto& b : up) b = static_cast<std::uint8_t>(rng());
    for (auto& b : down) b = static_cast<std::uint8_t>(rng());
    const Bytes header{1, 5, 0, 2, 'h', 't', 0, 80};
    Bytes got_up, got_down;
    std::string client_end, server_end;
    auto now = std::make_shared<koru_common::time::ManualTimeSource>();
    now->advance(std::chrono::hours(5));
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // One coroutine plays both ends in turn: the whole upload is written before the server reads
      // any of it. The 4 MiB pipe has to hold it all, padding included, or the write would wait
      // forever.
      auto [a, b] = koru_common::duplex_pipe(ex, 1 << 22);
      auto client = v6_stream(std::move(a), psk, mode, now);
      auto server = v6_stream(std::move(b), psk, mode);
      (void)client->defer_request(header);
      for (std::size_t pos = 0; pos < up.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 20000, up.size() - pos);
        auto w = co_await client->write(std::span(up).subspan(pos, n));
        if (!w || *w == 0) co_return;
        // The result counts the caller's own bytes and not the deferred header that went out with
        // the first of them. Otherwise `pos` would run ahead and leave out data.
        pos += *w;
        now->advance(std::chrono::seconds(rng() % 40));  // now and then past the idle reset
      }
      (void)co_await client->write({});
      got_up = co_await read_n(*server, header.size() + up.size());
      std::array<std::uint8_t, 16> buf{};
      // All expected bytes have been taken, so this read must meet the zero chunk. Extra data
      // would turn server_end into "data".
      auto end = co_await server->read(buf);
      server_end = end ? "data" : end.error().message();
      for (std::size_t pos = 0; pos < down.size();) {
        const std::size_t n = std::min<std::size_t>(1 + rng() % 9000, down.size() - pos);
        auto w = co_await server->write(std::span(down).subspan(pos, n));
        if (!w || *w == 0) co_return;
        pos += *w;
      }
      (void)co_await server->write({});
      got_down = co_await read_n(*client, down.size());
      end = co_await client->read(buf);
      client_end = end ? "data" : end.error().message();
    }));
    Bytes want_up = header;
    want_up.insert(want_up.end(), up.begin(), up.end());
    EXPECT_TRUE(got_up == want_up) << "round " << round;
    EXPECT_TRUE(got_down == down) << "round " << round;
    EXPECT_EQ(server_end, "snell: zero chunk") << "round " << round;
    EXPECT_EQ(client_end, "snell: zero chunk") << "round " << round;
  }
}

// On the wire: one record for a small first write with its deferred header;
// in mode "default" preamble, prefix and padding (less 16) cover at least
// max(ceil(w / 3), 192) bytes; a write takes at most 16384 bytes; a client
// that reads first sends its header as a record of its own.
TEST(SnellV6, WireShapeOfTheFirstRecords) {
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    const auto mode = static_cast<SnellV6Mode>(round % 3);
    const std::string psk = fmt::format("psk-{}", rng());
    std::size_t first_size = 0, taken = 0, read_first_size = 0;
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = koru_common::duplex_pipe(ex, 1 << 22);
      auto client = v6_stream(std::move(a), psk, mode);
      (void)client->defer_request(Bytes{1, 5, 0, 1, 'h', 0, 80});
      (void)co_await client->write(proxy_test::bytes("GET /"));
      std::array<std::uint8_t, 8192> buf{};
      // Reads from the bare pipe end, without a SnellStream, so the count is the size on the wire
      // with salt, tags and padding.
      auto n = co_await b->read(buf);
      first_size = n ? *n : 0;
      // Far more than one record is offered, so the accepted count shows the limit for a single
      // write.
      auto big = co_await client->write(Bytes(100000, 'x'));
      taken = big ? *big : 0;
      auto [c, d] = koru_common::duplex_pipe(ex, 1 << 22);
      auto reader = v6_stream(std::move(c), psk, mode);
      (void)reader->defer_request(Bytes{1, 5, 0, 1, 'h', 0, 80});
      auto closer = [](ProxyStreamPtr& peer) -> asio::awaitable<void> { co_await peer->shutdown(); };
      // The peer ends its direction before the reader starts, so the read below returns at once.
      // Its other direction stays open, and the header record can still be collected from `d`.
      co_await closer(d);
      (void)co_await reader->read(buf);  // the server ends at once; the header went out first
      auto r = co_await d->read(buf);
      read_first_size = r ? *r : 0;
    }));
    // The deferred header has 7 bytes and "GET /" has 5, so the first record carries 12.
    const std::size_t payload = 7 + 5;
    const auto profile = snell::v6_shape::derive_profile(mode, psk);
    EXPECT_EQ(taken, 16384u) << round;
    if (mode == SnellV6Mode::UnsafeRaw) {
      // Raw mode has no salt and no tags: 7 header bytes plus 12 of payload make 19, and a header
      // record sent alone takes 7 + 7 = 14.
      EXPECT_EQ(first_size, 7 + payload) << round;
      EXPECT_EQ(read_first_size, 7u + 7u) << round;
    } else if (mode == SnellV6Mode::Unshaped) {
      // The salt takes 16 bytes, the sealed header 7 + 16 = 23 and the sealed payload 12 + 16,
      // which makes 67. The header sent alone gives 62.
      EXPECT_EQ(first_size, 16 + 23 + payload + 16) << round;
      EXPECT_EQ(read_first_size, 16u + 23u + 7u + 16u) << round;
    } else {
      const std::size_t w = 16 + 23 + payload + 16;
      // Removes the sealed parts, 51 bytes, and another 16 from the wire size. Here w is 67 and a
      // third of it rounds up to 23, so the floor of 192 decides and the first record has at least
      // 67 + 192 = 259 bytes.
      const std::size_t cover = first_size - (23 + payload + 16) - 16;
      EXPECT_GE(cover, std::max<std::size_t>((w + 2) / 3, 192)) << round;
      EXPECT_GE(first_size, profile->preamble_length + profile->prefix_min + 23 + payload + 16) << round;
    }
  }
}

// Bad server bytes in the sealed and plain modes give their texts.
TEST(SnellV6, BadServerBytesGiveTheirErrors) {
  const std::string psk = "server-psk";
  // Makes a complete record: salt, sealed header and sealed payload. The password is a parameter
  // of its own so that one case can seal with a different one from the client's. In the header the
  // fourth and fifth bytes are the padding and the last two the length.
  auto sealed_record = [&](std::array<std::uint8_t, 7> header, const Bytes& payload, const std::string& key) {
    Bytes salt(16, 0x21);
    Bytes out = salt;
    koru_proxy::shadowsocks::AeadCipher cipher(koru_proxy::shadowsocks::Method::Aes128Gcm, snell::derive_key(key, salt));
    cipher.seal(header, out);
    // An empty payload adds nothing, since sealing it would still append a 16-byte tag that no
    // header announces.
    if (!payload.empty()) cipher.seal(payload, out);
    return out;
  };
  struct Case {
    std::string name;
    SnellV6Mode mode;
    Bytes wire;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unshaped padding", SnellV6Mode::Unshaped, sealed_record({4, 0, 0, 0, 1, 0, 1}, {'x'}, psk),
       "snell v6: unexpected padding in non-default record"},
      {"unshaped reserved", SnellV6Mode::Unshaped, sealed_record({4, 0, 0xFF, 0, 0, 0, 1}, {'x'}, psk),
       "snell v6: reserved header bytes are non-zero"},
      {"bad version", SnellV6Mode::Unshaped, sealed_record({3, 0, 0, 0, 0, 0, 1}, {'x'}, psk),
       "snell v6: bad record version 3"},
      {"wrong psk", SnellV6Mode::Unshaped, sealed_record({4, 0, 0, 0, 0, 0, 1}, {'x'}, "other"),
       "snell v6: decrypt failed (psk or mode mismatch?)"},
      {"good record", SnellV6Mode::Unshaped, sealed_record({4, 0, 0, 0, 0, 0, 1}, {'x'}, psk), "x"},
      {"closed at once", SnellV6Mode::Default, {},
       "snell v6: server closed before its first record (psk or mode mismatch?)"},
      {"cut salt", SnellV6Mode::Unshaped, Bytes(5, 1), "snell v6: EOF inside a record"},
      {"cut raw record", SnellV6Mode::UnsafeRaw, Bytes{4, 0, 0, 0, 0, 0, 9, 'a'}, "snell v6: EOF inside a record"},
      {"raw padding", SnellV6Mode::UnsafeRaw, Bytes{4, 0, 0, 0, 2, 0, 1, 'a'},
       "snell v6: unexpected padding in non-default record"},
      {"raw zero chunk", SnellV6Mode::UnsafeRaw, Bytes{4, 0, 0, 0, 0, 0, 0}, "snell: zero chunk"},
  };
  for (const auto& c : cases) {
    std::string got = "hung";
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = koru_common::duplex_pipe(ex, 1 << 20);
      auto client = v6_stream(std::move(a), psk, c.mode);
      (void)co_await koru_common::write_all(*b, c.wire);
      co_await b->shutdown();
      std::array<std::uint8_t, 64> buf{};
      auto n = co_await client->read(buf);
      got = n ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)) : n.error().message();
    }));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The socket is never opened. That is enough here, because defer_request refuses a v4 stream by
  // its framing without any input or output.
  asio::io_context io;
  snell::SnellStream v4(std::make_unique<koru_common::TcpProxyStream>(asio::ip::tcp::socket(io)), psk,
                        snell::Framing::V4);
  EXPECT_EQ(v4.defer_request({1}).error().message(), "snell: deferred requests are v6-only");
}

// The record-size schedule: the first record is capped, sizes grow by the
// step, and after more than the idle reset the size starts over.
TEST(SnellV6, RecordSizesRestartAfterTheIdleReset) {
  for (int i = 0; i < 40; ++i) {
    const auto p = snell::v6_shape::derive_profile(SnellV6Mode::Default, fmt::format("k{}", i));
    // Many passwords are tried because the mode follows from the derived profile and cannot be
    // chosen here. Profiles with another mode are skipped.
    if (p->size_mode != 0) continue;  // the size is the schedule's own in mode 0
    // The clock object carries the schedule's state from one call to the next, so the three calls
    // below depend on their order.
    snell::v6_shape::RecordClock clock;
    EXPECT_EQ(snell::v6_shape::next_record_size(*p, clock, 100, 0), std::min(p->initial_record, p->first_record_cap));
    // The gap is exactly the idle reset, which does not yet count as idle, so the size still
    // grows. It grows from initial_record, even if the cap made the first record smaller.
    const std::uint32_t second = snell::v6_shape::next_record_size(*p, clock, 100 + p->idle_reset_seconds, 1);
    EXPECT_EQ(second, std::min(p->max_record, p->initial_record + p->growth_step));
    // The gap to the second call is one second more than the idle reset. With a reset of 30
    // seconds the calls fall at 100, 130 and 161, which makes gaps of 30 and 31.
    const std::int64_t later = 101 + 2 * static_cast<std::int64_t>(p->idle_reset_seconds);
    // After the restart the size is initial_record again, but at least 64. The cap of the first
    // record does not apply a second time.
    EXPECT_EQ(snell::v6_shape::next_record_size(*p, clock, later, 2), std::max<std::uint32_t>(p->initial_record, 64));
  }
}

}  // namespace
