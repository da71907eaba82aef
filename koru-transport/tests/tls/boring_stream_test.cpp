// The BoringSSL stream: a bulk echo with reads and writes running at once on
// one stream, what one read takes of the records already received, the raw
// passthrough switches of XTLS Vision, and connect_typed handing the stream
// back after a failed handshake.

#include <random>

#include <gtest/gtest.h>

#include "koru_transport/tls/tls_layer.hpp"
#include "support/boring_server.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"
#include "tls/boring_backend.hpp"
#include "tls/boring_stream.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;
using koru_common::ProxyStream;

// A view, not a copy: the text must outlive each co_await that uses the span. The callers pass
// string literals, which do.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class BoringStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki_.ok()); }
  std::shared_ptr<tls::TlsLayer> layer() {
    tls::TlsOptions o;
    o.sni = kServerName;
    o.additional_roots.push_back(pki_.der("root.pem"));
    auto made = tls::TlsLayer::create(o);
    EXPECT_TRUE(made);
    return *made;
  }
  // Not static, so each test makes its own certificates.
  TestPki pki_;
};

TEST_F(BoringStreamTest, BulkEchoWithConcurrentReadsAndWrites) {
  BoringServer server(pki_);
  auto l = layer();
  // 1 MiB. A TLS record carries at most 16384 bytes, so this takes 64 records or more each way.
  std::vector<std::uint8_t> sent(1 << 20);
  // The fixed seed makes the bytes, and the chunk sizes drawn from the same generator later, equal
  // in each run.
  std::mt19937 rng(3);
  for (auto& b : sent) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> echoed;
  std::optional<std::string> failure;
  bool writer_done = false;
  const bool finished = run_bounded(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        asio::co_spawn(ex, server.serve_echo(acceptor), asio::detached);
        auto tcp = co_await connect_loopback(acceptor.local_endpoint().port());
        auto tls = co_await l->connect(std::move(*tcp));
        if (!tls) {
          failure = tls.error().message();
          co_return;
        }
        // The writer borrows this pointer; `tls` keeps ownership in the outer coroutine, which
        // stays alive until read_to_end returns.
        ProxyStream* stream = tls->get();
        asio::co_spawn(
            ex,
            [&, stream]() -> asio::awaitable<void> {
              std::span<const std::uint8_t> rest(sent);
              while (!rest.empty()) {
                // 1 to 30000 bytes, capped by what is left. The range goes past one record on
                // purpose: a remainder of 19999 gives a chunk of 20000 bytes, which needs at least
                // two records, while small chunks leave records partly filled.
                const std::size_t chunk = std::min<std::size_t>(rest.size(), 1 + rng() % 30000);
                auto w = co_await koru_common::write_all(*stream, rest.first(chunk));
                if (!w) {
                  failure = w.error().message();
                  co_return;
                }
                rest = rest.subspan(chunk);
              }
              (void)co_await stream->shutdown();
              writer_done = true;
            },
            asio::detached);
        // Runs while the writer is still sending. Reading only after the last write could stall
        // both sides, since 1 MiB may exceed what the socket buffers hold and the echo would then
        // have nowhere to go.
        auto body = co_await read_to_end(*stream);
        if (!body)
          failure = body.error().message();
        else
          echoed.assign(body->begin(), body->end());
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(finished);
  // Either coroutine may set `failure`, so this covers connecting, writing and reading.
  ASSERT_FALSE(failure) << *failure;
  EXPECT_TRUE(writer_done);
  EXPECT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent);
}

// One read opens every whole record already received, up to the reader's
// room, and waits for nothing more; what stops it (a record not received yet,
// the peer's close, a bad record) is met by the next read. Over a plain
// socket (read in place) and over any other stream alike.
TEST_F(BoringStreamTest, OneReadTakesTheWholeRecordsAlreadyReceived) {
  enum class After { Close, LaterRecord, BadRecord };
  struct Case {
    std::string_view name;
    std::vector<std::string> records;  // sealed one by one, written out at once
    After after;                       // what follows them
    std::size_t room;                  // the reader's buffer
    std::vector<std::string> reads;    // what each read returns, before the end
    bool ends_in_error;                // the last read fails instead of returning 0
  };
  // In the third case the room is 4 bytes: the first read takes "abc" and the "d" of the next
  // record, and the second returns the kept "ef" before the close is reported. In the second case
  // "three" needs a read of its own because it is not sent until the first read has returned.
  const std::vector<Case> cases = {
      {"records and the close in one write", {"one ", "two ", "three"}, After::Close, 65536,
       {"one two three"}, false},
      {"a record sent after the first read", {"one ", "two "}, After::LaterRecord, 65536,
       {"one two ", "three"}, false},
      {"the room ends inside a record", {"abc", "def"}, After::Close, 4, {"abcd", "ef"}, false},
      {"a bad record after them", {"one ", "two "}, After::BadRecord, 65536, {"one two "}, true},
  };
  BoringServer server(pki_);
  auto l = layer();
  for (const Case& c : cases) {
    for (const bool plain_socket : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (plain_socket ? ", plain socket" : ", other stream"));
      std::vector<std::string> reads;
      std::optional<std::string> end;  // "eof" or the error's text
      const bool finished = run_bounded([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
        // The two timers serve as signals: they never expire, so a wait on them ends through
        // cancel(). The waits take the resulting error in `ec`, as it would otherwise be thrown.
        asio::steady_timer first_read(ex, asio::steady_timer::time_point::max());
        asio::steady_timer done(ex, asio::steady_timer::time_point::max());
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
              auto conn = co_await server.accept_tls(acceptor);
              if (!conn) co_return;
              SSL* ssl = conn->ssl();
              // Seals each string as a record of its own. They go out together in drain(), so that
              // the client can find them all received at its first read.
              for (const std::string& r : c.records) SSL_write(ssl, r.data(), static_cast<int>(r.size()));
              // Done before drain(), so the close notice leaves in the same write as the records.
              if (c.after == After::Close) SSL_shutdown(ssl);
              (void)co_await conn->drain();
              asio::error_code ec;
              if (c.after == After::BadRecord) {
                // Written to the inner stream, around TLS. The length in the header matches the
                // 0x20 bytes added below, so the client gets a complete record and fails on its
                // content instead of waiting for more; change both together.
                std::vector<std::uint8_t> bad = {0x17, 0x03, 0x03, 0x00, 0x20};
                bad.resize(bad.size() + 0x20, 0x55);
                (void)co_await koru_common::write_all(conn->inner(), bad);
              }
              if (c.after == After::LaterRecord) {
                // Holds "three" back until the client's first read has returned, or that read
                // could take it too.
                co_await first_read.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                SSL_write(ssl, "three", 5);
                SSL_shutdown(ssl);
                (void)co_await conn->drain();
              }
              // Keeps the connection open until the client is done. Otherwise the socket could
              // close first, and the client's end might come from that and not from the case under
              // test.
              co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            },
            asio::detached);
        koru_common::ProxyStreamPtr tcp;
        // The same case runs over both kinds of stream, as the TLS stream reads from them in
        // different ways and must give the same results.
        if (plain_socket) {
          asio::ip::tcp::socket socket(ex);
          asio::error_code ec;
          co_await socket.async_connect(acceptor.local_endpoint(),
                                        asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          tcp = std::make_unique<koru_common::TcpProxyStream>(std::move(socket));
        } else {
          auto connected = co_await connect_loopback(acceptor.local_endpoint().port());
          if (!connected) co_return;
          tcp = std::move(*connected);
        }
        auto tls = co_await l->connect(std::move(tcp));
        if (!tls) co_return;
        std::vector<std::uint8_t> buf(c.room);
        for (;;) {
          auto n = co_await (*tls)->read(buf);
          if (!n) {
            end = n.error().message();
            break;
          }
          // Zero bytes is the orderly end; a failure comes back as an error instead. The loop has
          // to tell them apart, since the bad-record case expects the error.
          if (*n == 0) {
            end = "eof";
            break;
          }
          reads.emplace_back(reinterpret_cast<const char*>(buf.data()), *n);
          // Called after each read, but the server waits on this timer at most once, so later
          // calls find nothing to wake.
          first_read.cancel();
        }
        done.cancel();
      });
      ASSERT_TRUE(finished);
      EXPECT_EQ(reads, c.reads);
      // Still empty if connecting or the handshake gave up early with co_return, so such a run
      // fails here.
      ASSERT_TRUE(end);
      if (c.ends_in_error) {
        EXPECT_TRUE(end->starts_with("boring: read: ")) << *end;
      } else {
        EXPECT_EQ(*end, "eof");
      }
    }
  }
}

TEST_F(BoringStreamTest, RawSwitchesPassBytesAroundTls) {
  BoringServer server(pki_);
  auto l = layer();
  std::string tls_part, raw_part, raw_up;
  bool read_switch = false, write_switch = false;
  const bool finished = run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // The server ends TLS after one record and goes on in the clear, both ways.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await server.accept_tls(acceptor);
          if (!conn) co_return;
          const std::string_view inside = "inside tls";
          SSL_write(conn->ssl(), inside.data(), static_cast<int>(inside.size()));
          auto sealed_then_raw = conn->drain();
          (void)co_await std::move(sealed_then_raw);
          (void)co_await koru_common::write_all(conn->inner(), as_bytes("in the clear"));
          // The handshake or a TLS read may have pulled raw bytes in along with TLS data. Those
          // are taken first and the rest comes from the socket, until the 6 bytes of "raw up" are
          // there.
          std::uint8_t buf[64];
          std::size_t n = conn->take_buffered_in(buf);
          while (n < 6) {
            auto got = co_await conn->inner().read(std::span(buf + n, sizeof buf - n));
            if (!got || *got == 0) break;
            n += *got;
          }
          raw_up.assign(reinterpret_cast<char*>(buf), n);
        },
        asio::detached);
    auto tcp = co_await connect_loopback(acceptor.local_endpoint().port());
    auto tls = co_await l->connect(std::move(*tcp));
    if (!tls) co_return;
    ProxyStream& stream = **tls;
    std::uint8_t buf[64];
    while (tls_part.size() < 10) {
      // The room is cut to what is left of the 10 bytes of "inside tls": after 4 bytes, the next
      // read may take 6. A full buffer stops the read before it meets the clear bytes, which are
      // no TLS record.
      auto n = co_await stream.read(std::span(buf, 10 - tls_part.size()));
      if (!n || *n == 0) co_return;
      tls_part.append(reinterpret_cast<char*>(buf), *n);
    }
    // Only now, with the TLS part read in full. The clear text may already have been received with
    // the last record, and raw reads must return it as well.
    read_switch = tls::TlsStream::enable_raw_read(stream);
    while (raw_part.size() < 12) {
      auto n = co_await stream.read(buf);
      if (!n || *n == 0) break;
      raw_part.append(reinterpret_cast<char*>(buf), *n);
    }
    // Each direction has its own switch: up to here reads were raw while writes would still have
    // been sealed.
    write_switch = tls::TlsStream::enable_raw_write(stream);
    (void)co_await koru_common::write_all(stream, as_bytes("raw up"));
    asio::steady_timer wait(ex);
    // Gives the server coroutine up to 400 times 5 ms, about 2 s, to store what it received, and
    // leaves as soon as it has.
    for (int i = 0; i < 400 && raw_up.empty(); ++i) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
  });
  ASSERT_TRUE(finished);
  EXPECT_EQ(tls_part, "inside tls");
  EXPECT_TRUE(read_switch);
  EXPECT_EQ(raw_part, "in the clear");
  EXPECT_TRUE(write_switch);
  EXPECT_EQ(raw_up, "raw up");
}

TEST_F(BoringStreamTest, SwitchesRefuseStreamsThatAreNotTls) {
  // All start as true, so a body that never ran would fail the checks below.
  bool read_switch = true, write_switch = true, certificate = true;
  run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // A socket that was never opened is enough, as nothing is sent or read.
    TcpStream plain{asio::ip::tcp::socket(ex)};
    read_switch = tls::TlsStream::enable_raw_read(plain);
    write_switch = tls::TlsStream::enable_raw_write(plain);
    certificate = tls::TlsStream::peer_certificate(plain).has_value();
    co_return;
  });
  EXPECT_FALSE(read_switch);
  EXPECT_FALSE(write_switch);
  EXPECT_FALSE(certificate);
}

TEST_F(BoringStreamTest, ConnectTypedHandsTheStreamBackAfterAFailure) {
  const std::uint16_t port = free_port();
  auto s_server = start_s_server(pki_, port);
  ASSERT_TRUE(s_server->ready());
  tls::TlsOptions o;
  // The root is added, so the chain itself verifies and only the name is at fault. That gives one
  // definite verify result to look for.
  o.sni = "wrong.koru.example";
  o.additional_roots.push_back(pki_.der("root.pem"));
  auto l = tls::TlsLayer::create(o);
  ASSERT_TRUE(l);
  bool got_stream_back = false;
  // Zero equals X509_V_OK, so the mismatch code expected below can only come from the failed
  // handshake.
  long verify_result = 0;
  std::string text;
  run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(port);
    auto result = co_await tls::connect_typed(**l, std::move(*tcp));
    if (result) co_return;
    text = result.error().error.message();
    // An error may come without a connection, so this is checked before use.
    if (result.error().conn) {
      verify_result = SSL_get_verify_result(result.error().conn->ssl());
      // Takes the transport out of the failed TLS connection. The cast shows it is the TcpStream
      // type itself and not a wrapper; the stream is destroyed at the end of this statement, so
      // only the null test is kept.
      got_stream_back = dynamic_cast<TcpStream*>(result.error().conn->take_inner().get()) != nullptr;
    }
  });
  EXPECT_TRUE(got_stream_back);
  EXPECT_EQ(verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_TRUE(text.starts_with("tls handshake: boring TLS handshake: TLS handshake failed")) << text;

  // Creating a REALITY layer succeeds; it is connect_typed that refuses it, through the same error
  // type.
  tls::TlsOptions reality;
  reality.sni = kServerName;
  reality.reality = tls::RealityConfig{};
  auto rl = tls::TlsLayer::create(reality);
  ASSERT_TRUE(rl);
  run_bounded([&]() -> asio::awaitable<void> {
    auto tcp = co_await connect_loopback(port);
    auto result = co_await tls::connect_typed(**rl, std::move(*tcp));
    if (!result) text = result.error().error.message();
  });
  // `text` still held the first part's message, so a match proves that the second call replaced
  // it.
  EXPECT_EQ(text, "invalid config: connect_typed is not supported on the REALITY backend");
}

}  // namespace
