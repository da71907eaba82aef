// The restls connection over a scripted server: the default script's first
// record and the wait for the server's answer, the answers a server command
// asks for, the useless-record bound, relayed cover records (tickets, key
// updates, close_notify), refused records, cover mode, shutdown, and the TLS
// 1.2 cover's explicit nonces. The server side is tests/support/restls_peer.

#include <deque>
#include <random>

#include <gtest/gtest.h>

#include "restls/conn.hpp"
#include "support/restls_peer.hpp"
#include "support/scripted_stream.hpp"
#include "support/tcp_stream.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::restls;
using koru_transport::testing::RestlsPeer;
using koru_transport::testing::ScriptedStream;
using tls13::Bytes;

constexpr auto kSuite = tls13::CipherSuite::Aes128GcmSha256;

struct Fixture {
  ScriptedStream* stream = nullptr;
  std::unique_ptr<RestlsConn> conn;
  RestlsPeer peer;
  tls13::RecordLayer cover_server{kSuite, Bytes(32, 0x51)};  // seals what the cover sends
  tls13::RecordLayer cover_reader{kSuite, Bytes(32, 0xC1)};  // opens what the client sends the cover
  Bytes finished_record = Bytes{0x17, 3, 3, 0, 3, 9, 9, 9};

  explicit Fixture(std::vector<script::Item> items, bool masked = true, Bytes leftovers = {}) {
    peer.key.fill(7);
    peer.server_random.fill(3);
    auto s = std::make_unique<ScriptedStream>();
    stream = s.get();
    HandshakeResult hs;
    hs.stream = std::move(s);
    hs.server_read = std::make_unique<tls13::RecordLayer>(kSuite, Bytes(32, 0x51));
    hs.client_write = std::make_unique<tls13::RecordLayer>(kSuite, Bytes(32, 0xC1));
    hs.server_random = peer.server_random;
    hs.masked = masked;
    hs.leftovers = std::move(leftovers);
    hs.client_finished_record = finished_record;
    conn = std::make_unique<RestlsConn>(std::move(items), peer.key, std::move(hs));
  }

  // Runs f on a bounded loop.
  void run(std::function<asio::awaitable<void>()> f) {
    EXPECT_TRUE(koru_transport::testing::run_bounded(std::move(f)));
  }

  std::string write(std::string_view text) {
    std::string out = "ok";
    run([&]() -> asio::awaitable<void> {
      auto w =
          co_await conn->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      if (!w) out = w.error().message();
    });
    return out;
  }
  // One read; its bytes or its error text ("EOF" for end of stream).
  std::string read() {
    std::string out;
    run([&]() -> asio::awaitable<void> {
      std::uint8_t buf[4096];
      auto r = co_await conn->read(buf);
      if (!r) {
        out = "error: " + r.error().message();
      } else if (*r == 0) {
        out = "EOF";
      } else {
        out.assign(reinterpret_cast<char*>(buf), *r);
      }
    });
    return out;
  }
  // The records the client wrote, split.
  std::vector<Bytes> records() const {
    std::vector<Bytes> out;
    const Bytes all = stream->written();
    for (std::size_t at = 0; at + 5 <= all.size();) {
      const std::size_t len = static_cast<std::size_t>(all[at + 3]) << 8 | all[at + 4];
      out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
      at += 5 + len;
    }
    return out;
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
};

TEST(RestlsConn, DefaultScriptWaitsForTheServerAfterItsFirstRecord) {
  auto items = script::parse(script::kDefault);
  ASSERT_TRUE(items);
  Fixture f(*items);
  EXPECT_EQ(f.write("hello"), "ok");
  EXPECT_EQ(f.write("more"), "ok");
  auto recs = f.records();
  ASSERT_EQ(recs.size(), 1u) << "the second write waits for the server";
  const std::size_t total = recs[0][3] << 8 | recs[0][4];
  EXPECT_GE(total, 262u);
  EXPECT_LE(total, 361u);
  EXPECT_FALSE(f.peer.open(recs[0], 0)) << "the first MAC covers the client Finished record";
  auto first = f.peer.open(recs[0], 0, f.finished_record);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, Fixture::bytes("hello"));
  EXPECT_EQ(first->command, 1);
  EXPECT_EQ(first->count, 1);

  f.stream->reads.push_back(f.peer.seal(0, Fixture::bytes("hi")));
  EXPECT_EQ(f.read(), "hi");
  recs = f.records();
  ASSERT_EQ(recs.size(), 2u) << "the answer released the pending bytes";
  auto second = f.peer.open(recs[1], 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, Fixture::bytes("more"));
  EXPECT_EQ(second->command, 1) << "the second item waits again";
  EXPECT_TRUE(f.conn->awaiting_answer());
}

TEST(RestlsConn, ServerCommandsAreAnsweredWithEmptyRecords) {
  struct Case {
    const char* name;
    bool pending;
    std::uint8_t count;
    std::size_t answers;
  } cases[] = {
      {"releasing pending data", true, 3, 2}, {"nothing pending", false, 3, 3}, {"count 0", false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({{10, 0, true, 0}});
    EXPECT_EQ(f.write("x"), "ok");
    if (c.pending) {
      EXPECT_EQ(f.write("pending"), "ok");
    }
    if (!c.pending) {
      // A first answer without a command clears the wait.
      f.stream->reads.push_back(f.peer.seal(0, Fixture::bytes("a")));
      EXPECT_EQ(f.read(), "a");
    }
    const std::size_t before = f.records().size();
    f.stream->reads.push_back(f.peer.seal(c.pending ? 0 : 1, Fixture::bytes("go"), 1, c.count));
    EXPECT_EQ(f.read(), "go");
    const auto recs = f.records();
    const std::size_t sealed_pending = c.pending ? 1 : 0;
    ASSERT_EQ(recs.size(), before + sealed_pending + c.answers);
    for (std::size_t i = before + sealed_pending; i < recs.size(); ++i) {
      auto a = f.peer.open(recs[i], i);
      ASSERT_TRUE(a) << i;
      EXPECT_TRUE(a->data.empty());
    }
  }
}

// A write that would overfill the pending bytes while the client waits for
// the server parks until the server's next record releases them.
TEST(RestlsConn, AParkedWriterIsWokenByTheServersAnswer) {
  Fixture f({{10, 0, true, 0}});
  EXPECT_EQ(f.write("x"), "ok");
  const Bytes big(262145, 'b');
  bool written = false;
  std::string read;
  f.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto w = co_await f.conn->write(big);
          written = w && *w == big.size();
        },
        asio::detached);
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(written) << "the writer waits for the server";
    f.stream->reads.push_back(f.peer.seal(0, Fixture::bytes("go")));
    std::uint8_t buf[16];
    auto r = co_await f.conn->read(buf);
    if (r) read.assign(reinterpret_cast<char*>(buf), *r);
    for (int i = 0; i < 10 && !written; ++i) co_await asio::post(ex, asio::use_awaitable);
  });
  EXPECT_EQ(read, "go");
  EXPECT_TRUE(written);
  EXPECT_EQ(f.conn->pending_plaintext(), 0u);
}

TEST(RestlsConn, UselessRecordsAreBoundedAndDataResetsTheCount) {
  Fixture f({});
  std::uint64_t seq = 0;
  for (int i = 0; i < 32; ++i) f.stream->reads.push_back(f.peer.seal(seq++, {}, 0, 0, 20));
  f.stream->reads.push_back(f.peer.seal(seq++, Fixture::bytes("d")));
  for (int i = 0; i < 33; ++i) f.stream->reads.push_back(f.peer.seal(seq++, {}));
  EXPECT_EQ(f.read(), "d");
  EXPECT_EQ(f.read(), "error: restls: too many useless records");
}

TEST(RestlsConn, RelayedCoverRecordsAreOpenedCountedAndObeyed) {
  Fixture f({});
  // A ticket and a requested key update from the cover, then restls data at
  // the next sequence number, then the cover's close_notify.
  auto ticket = f.cover_server.seal(22, Bytes{4, 0, 0, 2, 0, 0});
  auto key_update = f.cover_server.seal(22, Bytes{24, 0, 0, 1, 1});
  f.cover_server.update_keys();
  f.stream->reads.push_back(*ticket);
  f.stream->reads.push_back(*key_update);
  f.stream->reads.push_back(f.peer.seal(2, Fixture::bytes("after")));
  f.stream->reads.push_back(f.cover_server.close_notify());
  EXPECT_EQ(f.read(), "after");
  EXPECT_EQ(f.read(), "EOF");
  const auto recs = f.records();
  ASSERT_EQ(recs.size(), 1u) << "the client answered the key update";
  auto opened = f.cover_reader.open_record(recs[0]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, 22);
  EXPECT_EQ(opened->second, (Bytes{24, 0, 0, 1, 0}));
}

TEST(RestlsConn, RefusedServerRecordsFailWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<Bytes(Fixture&)> record;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"wrong mac, not a cover record",
       [](Fixture&) {
         return Bytes{0x17, 3,  3,  0,  20, 1,  2,  3,  4,  5,  6,  7, 8,
                      9,    10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
       },
       "error: restls: record failed authentication"},
      {"wrong sequence", [](Fixture& f) { return f.peer.seal(5, Fixture::bytes("x")); },
       "error: restls: record failed authentication"},
      {"alert", [](Fixture&) { return Bytes{21, 3, 3, 0, 2, 2, 40}; }, "error: restls: alert record"},
      {"cover alert",
       [](Fixture& f) {
         return *f.cover_server.seal(21, Bytes{2, 40});
       },
       "error: restls: cover alert"},
      {"too large",
       [](Fixture&) {
         return Bytes{23, 3, 3, 0x41, 0x01};
       },
       "error: restls: record too large"},
      {"eof mid-record", [](Fixture&) { return Bytes{23, 3, 3, 0, 9, 1}; }, "error: restls: EOF mid-record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({});
    f.stream->reads.push_back(c.record(f));
    EXPECT_EQ(f.read(), c.text);
  }
}

TEST(RestlsConn, CoverModeTalksPlainTlsToTheCover) {
  Fixture f({}, false);
  EXPECT_EQ(f.write("GET /"), "ok");
  auto recs = f.records();
  ASSERT_EQ(recs.size(), 1u);
  auto opened = f.cover_reader.open_record(recs[0]);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, 23);
  EXPECT_EQ(opened->second, Fixture::bytes("GET /"));
  f.stream->reads.push_back(f.cover_server.seal_application_data(Fixture::bytes("200")));
  f.stream->reads.push_back(*f.cover_server.seal(25, Bytes{1}));
  EXPECT_EQ(f.read(), "200");
  EXPECT_EQ(f.read(), "error: restls: cover record type 25");

  Fixture g({}, false);
  g.stream->reads.push_back(g.peer.seal(0, Fixture::bytes("restls")));
  EXPECT_EQ(g.read(), "error: restls: bad cover record");
}

TEST(RestlsConn, ShutdownSendsOneCloseNotifyInEitherMode) {
  for (bool masked : {true, false}) {
    Fixture f({}, masked);
    f.run([&]() -> asio::awaitable<void> {
      (void)co_await f.conn->shutdown();
      (void)co_await f.conn->shutdown();
    });
    const auto recs = f.records();
    ASSERT_EQ(recs.size(), 1u);
    auto opened = f.cover_reader.open_record(recs[0]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, 21);
    EXPECT_EQ(opened->second, (Bytes{1, 0}));
  }
}

TEST(RestlsConn, LeftoverHelloRequestIsRefused) {
  Fixture f({}, true, Bytes{0, 0, 0, 0});
  auto n = f.conn->read_cover_handshake({});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "restls: cover renegotiation unsupported");
  Fixture g({}, true, Bytes(65541, 0));
  EXPECT_EQ(g.conn->read_cover_handshake({}).error().message(), "restls: oversized cover handshake message");
}

TEST(RestlsConn, Tls12CoverRecordsCarryExplicitNonces) {
  RestlsPeer peer;
  peer.key.fill(1);
  peer.server_random.fill(2);
  peer.tls12 = true;
  auto s = std::make_unique<ScriptedStream>();
  ScriptedStream* stream = s.get();
  HandshakeResult hs;
  hs.stream = std::move(s);
  const std::array<std::uint8_t, 4> iv{};
  hs.server_read = std::make_unique<tls12::RecordLayer>(0, Bytes(16, 1), iv);
  hs.client_write = std::make_unique<tls12::RecordLayer>(0, Bytes(16, 2), iv);
  hs.server_random = peer.server_random;
  hs.masked = true;
  hs.tls12 = true;
  RestlsConn conn({}, peer.key, std::move(hs));
  stream->reads.push_back(peer.seal(0, Bytes{'o', 'k'}));
  std::string got;
  koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
    for (char c : std::string("abc")) {
      const std::uint8_t b = static_cast<std::uint8_t>(c);
      (void)co_await conn.write(std::span(&b, 1));
    }
    std::uint8_t buf[16];
    auto r = co_await conn.read(buf);
    if (r) got.assign(reinterpret_cast<char*>(buf), *r);
  });
  EXPECT_EQ(got, "ok");
  const Bytes all = stream->written();
  std::uint64_t expected = 1;
  for (std::size_t at = 0; at < all.size(); ++expected) {
    const std::size_t len = static_cast<std::size_t>(all[at + 3]) << 8 | all[at + 4];
    std::uint64_t nonce = 0;
    for (int i = 0; i < 8; ++i) nonce = nonce << 8 | all[at + 5 + i];
    EXPECT_EQ(nonce, expected);
    auto opened = peer.open(std::span(all).subspan(at, 5 + len), expected - 1);
    ASSERT_TRUE(opened);
    at += 5 + len;
  }
  EXPECT_EQ(expected, 4u);
}

// The same server records split into random read sizes give the same data.
TEST(RestlsConn, RandomChunkingsGiveTheSameData) {
  std::mt19937 rng(17);
  for (int round = 0; round < 30; ++round) {
    Fixture f({});
    std::string want;
    for (std::uint64_t seq = 0; seq < 6; ++seq) {
      const std::string part = "part" + std::to_string(seq) + std::string(rng() % 300, 'z');
      want += part;
      f.stream->reads.push_back(f.peer.seal(seq, Fixture::bytes(part), 0, 0, rng() % 40));
    }
    f.stream->max_read = 1 + rng() % 23;
    std::string got;
    f.run([&]() -> asio::awaitable<void> {
      auto all = co_await koru_transport::testing::read_to_end(*f.conn);
      if (all) got = *all;
    });
    EXPECT_EQ(got, want);
  }
}

// An inner stream whose writes take a while and a part of the bytes, and
// whose reads give nothing for a few rounds: a reader and a writer of the
// connection then run at the same time, as in a relay.
class SlowStream final : public koru_common::ProxyStream {
 public:
  std::deque<Bytes> reads;
  Bytes written;
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
    if (reads.empty()) co_return std::size_t{0};
    const std::size_t n = std::min(buf.size(), reads.front().size());
    std::copy_n(reads.front().begin(), n, buf.begin());
    reads.front().erase(reads.front().begin(), reads.front().begin() + static_cast<std::ptrdiff_t>(n));
    if (reads.front().empty()) reads.pop_front();
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    const std::size_t n = std::min<std::size_t>(data.size(), 1000);
    written.insert(written.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    co_return koru_common::IoResult<void>{};
  }
};

TEST(RestlsConn, ConcurrentReadsAndWritesKeepTheRecordsWhole) {
  RestlsPeer peer;
  peer.key.fill(7);
  peer.server_random.fill(3);
  auto slow = std::make_unique<SlowStream>();
  SlowStream* raw = slow.get();
  for (std::uint64_t seq = 0; seq < 20; ++seq) raw->reads.push_back(peer.seal(seq, Bytes(500, 'r')));
  HandshakeResult hs;
  hs.stream = std::move(slow);
  hs.server_read = std::make_unique<tls13::RecordLayer>(kSuite, Bytes(32, 0x51));
  hs.client_write = std::make_unique<tls13::RecordLayer>(kSuite, Bytes(32, 0xC1));
  hs.server_random = peer.server_random;
  hs.masked = true;
  RestlsConn conn({}, peer.key, std::move(hs));
  Bytes sent;
  std::size_t received = 0;
  EXPECT_TRUE(koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool writer_done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 60; ++i) {
            const Bytes chunk(700 + i * 37, static_cast<std::uint8_t>(i));
            sent.insert(sent.end(), chunk.begin(), chunk.end());
            if (!co_await conn.write(chunk)) break;
          }
          (void)co_await conn.flush();
          writer_done = true;
        },
        asio::detached);
    std::uint8_t buf[4096];
    for (;;) {
      auto r = co_await conn.read(buf);
      if (!r || *r == 0) break;
      received += *r;
    }
    while (!writer_done) co_await asio::post(ex, asio::use_awaitable);
    (void)co_await conn.flush();
  }));
  EXPECT_EQ(received, 20u * 500);
  Bytes got;
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at + 5 <= raw->written.size(); ++seq) {
    const std::size_t len = static_cast<std::size_t>(raw->written[at + 3]) << 8 | raw->written[at + 4];
    ASSERT_LE(at + 5 + len, raw->written.size());
    auto opened = peer.open(std::span(raw->written).subspan(at, 5 + len), seq);
    ASSERT_TRUE(opened) << "record " << seq;
    got.insert(got.end(), opened->data.begin(), opened->data.end());
    at += 5 + len;
  }
  EXPECT_EQ(got, sent);
}

// Mutated records never crash the verifier; the intact one verifies.
TEST(RestlsWire, MutationsNeverCrashTheVerifier) {
  RestlsPeer peer;
  peer.key.fill(4);
  std::mt19937 rng(23);
  const Bytes good = peer.seal(0, Fixture::bytes("payload"), 1, 2, 9);
  EXPECT_TRUE(wire::verify_record(good, peer.key, peer.server_random, 0, false, false));
  for (int i = 0; i < 3000; ++i) {
    Bytes m = good;
    if (i % 2) m.resize(rng() % m.size());
    for (int k = 0; k < 2; ++k)
      if (!m.empty()) m[rng() % m.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    (void)wire::verify_record(m, peer.key, peer.server_random, 0, i % 3 == 0, false);
  }
}

TEST(RestlsWire, VerifyRefusesWhatIsNotARestlsRecord) {
  const Key key{};
  const std::array<std::uint8_t, 32> random{};
  struct Case {
    Bytes record;
    bool tls12;
    const char* text;
  } cases[] = {
      {{22, 3, 3, 0, 0}, false, "restls: not an appdata record"},
      {Bytes{23, 3, 3, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, "restls: short tagged record"},
      {Bytes(24, 23), true, "restls: short GCM tagged record"},
      {[] {
         Bytes r(30, 0);
         r[0] = 23;
         r[4] = 25;
         r[12] = 9;
         return r;
       }(),
       true, "restls: bad GCM nonce"},
      {[] {
         Bytes r(30, 0);
         r[0] = 23;
         r[4] = 25;
         return r;
       }(),
       false, "restls: bad record MAC"},
  };
  for (const Case& c : cases) {
    auto v = wire::verify_record(c.record, key, random, 0, c.tls12, false);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.text);
  }
}

}  // namespace
