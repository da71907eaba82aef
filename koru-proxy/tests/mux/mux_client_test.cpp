// The multiplexing client: its wire bytes, its pool on a clock the tests
// drive, and smux streams, UDP records and bad servers against the Go test
// server (tests/support/mux_server, built on Debian's Go smux).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>
#include <koru_common/socket_protect.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_test/require_peer.hpp"
#include "mux/client.hpp"
#include "mux/muxcool/frame.hpp"
#include "support/peers.hpp"

namespace {

namespace mux = koru_proxy::mux;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using koru_common::IoErrorKind;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
using koru_proxy::MuxOptions;
using koru_proxy::MuxProtocol;

asio::awaitable<void> settle(int rounds = 100) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// ASSERT_ for coroutine bodies: the failure, then co_return.
#define CO_ASSERT_TRUE(c)                    \
  do {                                       \
    if (!(c)) {                              \
      ADD_FAILURE() << "expected true: " #c; \
      co_return;                             \
    }                                        \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

bool run(std::function<asio::awaitable<void>()> body) {
  return proxy_test::run_bounded(std::move(body), 30s);
}

TEST(MuxWire, PrefacesAndStreamRequests) {
  EXPECT_EQ(mux::encode_preface(MuxProtocol::Smux, false), (Bytes{0, 0}));
  EXPECT_EQ(mux::encode_preface(MuxProtocol::Yamux, false), (Bytes{0, 1}));
  EXPECT_EQ(mux::encode_preface(MuxProtocol::H2mux, false), (Bytes{0, 2}));
  std::size_t shortest = 9999, longest = 0;
  for (int i = 0; i < 400; ++i) {
    const auto p = mux::encode_preface(MuxProtocol::Yamux, true);
    ASSERT_GE(p.size(), 5u);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[1], 1);
    EXPECT_EQ(p[2], 1);
    const std::size_t n = (std::size_t{p[3]} << 8) | p[4];
    EXPECT_EQ(p.size(), 5 + n);
    shortest = std::min(shortest, n);
    longest = std::max(longest, n);
  }
  EXPECT_GE(shortest, 256u);
  EXPECT_LE(longest, 767u);
  EXPECT_GT(longest, 600u);  // the low 9 bits, not a narrower range

  struct Case {
    std::string dest;
    std::uint16_t port;
    bool udp;
    Bytes want;
  } cases[] = {
      {"1.2.3.4", 80, false, {0, 0, 1, 1, 2, 3, 4, 0, 80}},
      {"::1", 53, true, {0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}},
      {"example.com",
       443,
       false,
       {0, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 187}},
      {"_BrutalBwExchange", 0, false, {0,   0,   3,   17,  '_', 'B', 'r', 'u', 't', 'a', 'l', 'B',
                                       'w', 'E', 'x', 'c', 'h', 'a', 'n', 'g', 'e', 0,   0}},
  };
  for (const auto& c : cases) {
    auto got = mux::encode_stream_request(c.dest, c.port, c.udp);
    ASSERT_TRUE(got) << c.dest;
    EXPECT_EQ(*got, c.want) << c.dest;
  }
  auto longest_name = mux::encode_stream_request(std::string(255, 'a'), 1, false);
  ASSERT_TRUE(longest_name);
  EXPECT_EQ(longest_name->size(), 2 + 1 + 1 + 255 + 2u);
  const std::string too_long(256, 'a');
  auto refused = mux::encode_stream_request(too_long, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "mux address fqdn exceeds 255 bytes: " + too_long);
  EXPECT_EQ(mux::kCarrierHost.size(), 20u);
}

// ---- the pool, over sessions that need no server ----

struct FakeWorld {
  int dials = 0;
  // Dials under way at once, and the most there ever were; a dial yields
  // this many turns of the executor before it connects.
  int dialling = 0;
  int most_dialling = 0;
  int dial_turns = 0;
  // The next `hang_dials` dials wait until `release` is raised (or their
  // set-up gives up on them).
  int hang_dials = 0;
  koru_common::sync::Notify release;
  int closes = 0;
  std::vector<ProxyStreamPtr> far_ends;
  // The rate a bandwidth exchange stream is answered with.
  std::uint64_t brutal_rate = 0;
  int exchanges = 0;
  // Streams answer with a status byte, and the next `refuse` opens hand out
  // a stream the server refused unseen (its session then takes no more).
  bool status = false;
  int refuse = 0;
  int refused_dropped = 0;
  // Each session says the server took streams of it (an h2mux GOAWAY's
  // last stream id), though none has been answered.
  bool took = false;
  // After the `refuse` streams, the next `refuse_opens` opens fail: the
  // session went away under the request (as h2mux's "h2mux io error").
  int refuse_opens = 0;
};

// A stream the server refused unseen: what is written goes nowhere, and the
// first read tells the refusal.
class RefusedStream final : public ProxyStream {
 public:
  explicit RefusedStream(std::shared_ptr<FakeWorld> w) : w_(std::move(w)) {}
  ~RefusedStream() override { ++w_->refused_dropped; }
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return koru_common::fail(koru_common::IoError(IoErrorKind::ConnectionRefused, "refused unseen"));
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    co_return data.size();
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { co_return koru_common::IoResult<void>{}; }

 private:
  std::shared_ptr<FakeWorld> w_;
};

class FakeSession final : public mux::MuxSession {
 public:
  FakeSession(std::shared_ptr<FakeWorld> w, ProxyStreamPtr carrier)
      : w_(std::move(w)), carrier_(std::move(carrier)) {}
  MuxProtocol protocol() const noexcept override { return MuxProtocol::Smux; }
  bool is_closed() const noexcept override { return closed_; }
  void close() override {
    closed_ = true;
    ++w_->closes;
  }
  bool exhausted() const noexcept override { return gone_away_; }
  bool tells_refused() const noexcept override { return true; }
  bool took_streams() const noexcept override { return w_->took; }
  asio::awaitable<koru_common::IoResult<ProxyStreamPtr>> open_stream(std::string_view destination,
                                                                     std::uint16_t, bool) override {
    auto ex = co_await asio::this_coro::executor;
    if (w_->refuse > 0 && destination != "_BrutalBwExchange") {
      --w_->refuse;
      gone_away_ = true;
      co_return ProxyStreamPtr(std::make_unique<RefusedStream>(w_));
    }
    if (w_->refuse_opens > 0 && destination != "_BrutalBwExchange") {
      --w_->refuse_opens;
      gone_away_ = true;
      co_return koru_common::fail(koru_common::IoError(IoErrorKind::Other, "the session went away"));
    }
    auto [a, b] = koru_common::duplex_pipe(ex);
    if (destination == "_BrutalBwExchange") {
      ++w_->exchanges;
      auto answer = [](ProxyStreamPtr far, std::uint64_t rate) -> asio::awaitable<void> {
        std::array<std::uint8_t, 8> request{};
        if (!co_await koru_common::read_exact(*far, request, "exchange")) co_return;
        std::vector<std::uint8_t> reply{1};
        for (int i = 7; i >= 0; --i) reply.push_back(static_cast<std::uint8_t>(rate >> (8 * i)));
        (void)co_await koru_common::write_all(*far, reply);
        (void)co_await far->flush();
      };
      asio::co_spawn(ex, answer(std::move(b), w_->brutal_rate), asio::detached);
      co_return std::move(a);
    }
    w_->far_ends.push_back(std::move(b));
    co_return std::move(a);
  }
  bool answers_status() const noexcept override { return w_->status; }
  bool closed_ = false;
  bool gone_away_ = false;

 private:
  std::shared_ptr<FakeWorld> w_;
  ProxyStreamPtr carrier_;
};

struct Pool {
  std::shared_ptr<koru_common::time::ManualTimeSource> clock =
      std::make_shared<koru_common::time::ManualTimeSource>();
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  std::function<void()> on_dial;  // runs inside each dial
  mux::MuxClientPtr client;

  explicit Pool(MuxOptions o) {
    o.protocol = MuxProtocol::Smux;
    auto w = world;
    w->brutal_rate = 1000000;
    auto hook = &on_dial;
    client = mux::MuxClient::create(
        o,
        [w, hook]() -> asio::awaitable<mux::ProxyResult> {
          ++w->dials;
          if (*hook) (*hook)();
          w->most_dialling = std::max(w->most_dialling, ++w->dialling);
          co_await settle(w->dial_turns);
          if (w->hang_dials > 0) {
            --w->hang_dials;
            const bool released = co_await w->release.take();
            if (!released) {
              --w->dialling;
              co_return koru_common::fail(koru_common::ProxyError::proxy("dial given up"));
            }
          }
          --w->dialling;
          auto [a, b] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
          w->far_ends.push_back(std::move(b));
          co_return std::move(a);
        },
        clock,
        [w](const asio::any_io_executor&, ProxyStreamPtr carrier, const MuxOptions&,
            const std::shared_ptr<koru_common::time::TimeSource>&)
            -> koru_common::Result<mux::MuxSessionPtr, koru_common::ProxyError> {
          return mux::MuxSessionPtr(std::make_shared<FakeSession>(w, std::move(carrier)));
        });
  }
  asio::awaitable<ProxyStreamPtr> open() {
    auto opening = client->open_stream("example.com", 80, false);
    auto r = co_await std::move(opening);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    co_return r ? std::move(r->first) : nullptr;
  }
};

MuxOptions counts(std::uint64_t conns, std::uint64_t min, std::uint64_t max) {
  MuxOptions o;
  o.protocol = MuxProtocol::Smux;
  o.max_connections = conns;
  o.min_streams = min;
  o.max_streams = max;
  return o;
}

MuxOptions with_brutal(MuxOptions o) {
  o.brutal = koru_proxy::BrutalRates{1 << 20, 1 << 20};
  return o;
}

TEST(MuxPool, ChoiceRuleSpreadsStreamsOverSessions) {
  struct Case {
    const char* what;
    MuxOptions options;
    int streams;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"defaults 4/4/4: four share, the fifth sets up a second", counts(4, 4, 4), 5, {4, 1}},
      {"4/4/4 fills four sessions, then spreads on the least loaded", counts(4, 4, 4), 18, {5, 5, 4, 4}},
      {"0/0/0: a session with a stream is never shared", counts(0, 0, 0), 3, {1, 1, 1}},
      {"max-connections 2: both full, streams still spread", counts(2, 4, 4), 11, {6, 5}},
      {"max-connections 0 with max-streams 6", counts(0, 2, 6), 7, {6, 1}},
      {"brutal: every stream on the front session whatever the counts", with_brutal(counts(0, 0, 0)), 6, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Pool p(c.options);
      std::vector<ProxyStreamPtr> held;
      for (int i = 0; i < c.streams; ++i) held.push_back(co_await p.open());
      EXPECT_EQ(p.client->pool_counts(), c.want);
      EXPECT_EQ(p.world->dials, static_cast<int>(c.want.size()));
      // One bandwidth exchange per session, on a stream of its own.
      EXPECT_EQ(p.world->exchanges, c.options.brutal ? p.world->dials : 0);
      // With every stream gone, the next one shares the first session.
      held.clear();
      held.push_back(co_await p.open());
      EXPECT_EQ(p.world->dials, static_cast<int>(c.want.size()));
      EXPECT_EQ(p.client->pool_counts().front(), 1u);
    }));
  }
}

// A burst of opens on an empty pool: one carrier dial is under way at a
// time, and the opens that come meanwhile wait for it and share what it
// set up, so the burst dials no more sessions than the choice rule asks for.
TEST(MuxPool, ABurstDialsOneCarrierAtATime) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Pool p(counts(4, 4, 4));
    p.world->dial_turns = 50;
    constexpr int kBurst = 100;
    std::vector<ProxyStreamPtr> held;
    int done = 0;
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kBurst; ++i) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            held.push_back(co_await p.open());
            ++done;
          },
          asio::detached);
    }
    while (done < kBurst) co_await settle(1);
    EXPECT_EQ(p.world->most_dialling, 1);
    EXPECT_EQ(p.world->dials, 4);
    EXPECT_EQ(p.client->pool_counts(), (std::vector<std::uint64_t>{25, 25, 25, 25}));
  }));
}

// A carrier whose set-up hangs holds up only the streams the choice rule
// sends to a new session: one that can share a pooled session is answered
// at once. When the hanging set-up times out, only its own stream fails;
// a stream that waited for it sets up a session of its own.
TEST(MuxPool, AHangingSetUpHoldsOnlyTheStreamsThatNeedANewSession) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Pool p(counts(4, 4, 4));
    std::vector<ProxyStreamPtr> held;
    for (int i = 0; i < 4; ++i) held.push_back(co_await p.open());
    CO_ASSERT_TRUE(p.client->pool_counts() == (std::vector<std::uint64_t>{4}));
    const auto ex = co_await asio::this_coro::executor;
    p.world->hang_dials = 1;
    std::optional<std::string> first;  // the error of the stream whose set-up hangs, "" when opened
    std::optional<std::string> waiter;
    std::optional<bool> sharer;
    auto opener = [&](std::optional<std::string>* out) -> asio::awaitable<void> {
      auto r = co_await p.client->open_stream("example.com", 80, false);
      if (r) held.push_back(std::move(r->first));
      *out = r ? std::string() : r.error().message();
    };
    asio::co_spawn(ex, opener(&first), asio::detached);
    co_await settle(20);
    EXPECT_EQ(p.world->dials, 2);
    EXPECT_FALSE(first);
    // The rule sends this one to a new session too: it waits for the set-up.
    p.clock->advance(1s);
    asio::co_spawn(ex, opener(&waiter), asio::detached);
    co_await settle(20);
    EXPECT_FALSE(waiter);
    // A stream of the session ends: the next one shares it, set-up or not.
    held.erase(held.begin());
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto s = co_await p.open();
          sharer = s != nullptr;
          held.push_back(std::move(s));
        },
        asio::detached);
    co_await settle(20);
    EXPECT_EQ(sharer, std::optional<bool>(true));
    EXPECT_EQ(p.client->pool_counts(), (std::vector<std::uint64_t>{4}));
    EXPECT_FALSE(first);
    EXPECT_FALSE(waiter);
    // The hanging set-up reaches its deadline; the waiter's own is a second
    // later, so it sets up the next session, and that dial connects.
    p.clock->advance(4s);
    for (int i = 0; i < 100 && !(first && waiter); ++i) co_await settle(1);
    CO_ASSERT_TRUE(first && waiter);
    EXPECT_EQ(*first, "IO error: mux: session setup timed out");
    EXPECT_EQ(*waiter, "");
    EXPECT_EQ(p.world->dials, 3);
    EXPECT_EQ(p.client->pool_counts(), (std::vector<std::uint64_t>{4, 1}));
  }));
}

// A stream behind a queue of set-ups waits for each as long as a set-up
// may take, not for all of them together: with 0/0/0 every stream needs a
// session of its own, and the third waits through the first set-up (3 s)
// and the second (2.5 s more) before it sets up its own.
TEST(MuxPool, AStreamBehindSetUpsThatEachEndInTimeIsNotTimedOut) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Pool p(counts(0, 0, 0));
    p.world->hang_dials = 2;
    std::vector<ProxyStreamPtr> held;
    std::optional<std::string> outcomes[3];  // "" when opened, else the error
    const auto ex = co_await asio::this_coro::executor;
    for (auto& out : outcomes) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            auto r = co_await p.client->open_stream("example.com", 80, false);
            if (r) held.push_back(std::move(r->first));
            out = r ? std::string() : r.error().message();
          },
          asio::detached);
    }
    co_await settle(20);
    EXPECT_EQ(p.world->dials, 1);
    p.clock->advance(3s);
    p.world->release.notify();
    co_await settle(20);
    EXPECT_EQ(outcomes[0], std::optional<std::string>(""));
    EXPECT_EQ(p.world->dials, 2);
    // Past five seconds from the third stream's first choice; the second
    // set-up is still within its own.
    p.clock->advance(2500ms);
    co_await settle(20);
    EXPECT_FALSE(outcomes[1]);
    EXPECT_FALSE(outcomes[2]);
    p.world->release.notify();
    for (int i = 0; i < 100 && !(outcomes[1] && outcomes[2]); ++i) co_await settle(1);
    EXPECT_EQ(outcomes[1], std::optional<std::string>(""));
    EXPECT_EQ(outcomes[2], std::optional<std::string>(""));
    EXPECT_EQ(p.world->dials, 3);
    EXPECT_EQ(p.client->pool_counts(), (std::vector<std::uint64_t>{1, 1, 1}));
  }));
}

// A stream the server refused unseen opens again on a session the pool
// chooses afresh (the refusing one took no more streams) and sends what was
// written once more; the caller sees only the answer. Past the kept bytes'
// bound, or refused on every session it tries, the refusal stands: soon
// where no session took anything, later where each said it took streams
// (a draining server's sessions, whose refusals are no sign of a dead one).
TEST(MuxPool, ARefusedStreamOpensAgainAndReplaysWhatWasWritten) {
  constexpr int kReopens = mux::MuxStream::kMaxReopens;
  constexpr int kDrainReopens = mux::MuxStream::kMaxDrainReopens;
  const struct Case {
    const char* what;
    int refusals;
    std::size_t written;
    bool answered;
    int dials;
    bool took = false;
    int refused_opens = 0;
    int reopens = -1;  // -1: one per dial after the first
  } cases[] = {
      {"refused once: replayed on a second session", 1, 5, true, 2},
      {"refused on every session it tries", 100, 5, false, 1 + kReopens},
      {"refused on every session, each of which took streams", 100, 5, false, 1 + kDrainReopens, true},
      {"refused by sessions that took streams, then answered", kReopens + 4, 5, true, kReopens + 5, true},
      // The first reopening's open tries ten sessions, each gone under it;
      // the second tries three, the last of which answers.
      {"its reopenings refused at the open too, then answered", 1, 5, true, 14, true, 12, 2},
      {"more written than is kept: not replayed", 1, mux::MuxStream::kReplayLimit + 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Pool p(counts(4, 4, 4));
      p.world->status = true;
      p.world->refuse = c.refusals;
      p.world->took = c.took;
      p.world->refuse_opens = c.refused_opens;
      const int reopens = c.reopens >= 0 ? c.reopens : c.dials - 1;
      auto s = co_await p.open();
      CO_ASSERT_TRUE(s);
      const std::string sent(c.written, 'x');
      CO_ASSERT_TRUE(co_await koru_common::write_all(*s, proxy_test::bytes(sent)));
      // The far end of the stream that was opened again: the replay, then
      // the status and an answer.
      std::string replayed;
      if (c.answered) {
        auto answer = [&]() -> asio::awaitable<void> {
          // The carriers of every dial, then the new stream.
          const auto at = static_cast<std::size_t>(c.dials);
          while (p.world->far_ends.size() <= at) co_await settle(1);
          auto& far = *p.world->far_ends[at];
          std::string got(c.written, '\0');
          auto reading = koru_common::read_exact(
              far, std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()), "replay");
          if (!co_await std::move(reading)) co_return;
          replayed = got;
          (void)co_await koru_common::write_all(far, proxy_test::bytes(std::string("\0ok", 3)));
          (void)co_await far.flush();
        };
        asio::co_spawn(co_await asio::this_coro::executor, answer(), asio::detached);
      }
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await s->read(buf);
      EXPECT_EQ(p.world->dials, c.dials);
      auto* muxed = dynamic_cast<mux::MuxStream*>(s.get());
      CO_ASSERT_TRUE(muxed);
      if (c.answered) {
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*r)), "ok");
        EXPECT_EQ(replayed, sent);
        EXPECT_EQ(muxed->reopened(), reopens);
        // Nothing holds the refused streams (nor their sessions) any more.
        EXPECT_EQ(p.world->refused_dropped, c.refusals);
        // The refusing session left the pool; the stream counts on the new one.
        EXPECT_EQ(p.client->pool_counts(), (std::vector<std::uint64_t>{1}));
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), IoErrorKind::ConnectionRefused);
        EXPECT_EQ(muxed->reopened(), reopens);
      }
      s.reset();
      for (auto n : p.client->pool_counts()) EXPECT_EQ(n, 0u);
    }));
  }
}

TEST(MuxPool, IdleSessionLeavesAtSixtySeconds) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Pool p(counts(4, 4, 4));
    auto s = co_await p.open();
    s.reset();
    p.clock->advance(59999ms);
    s = co_await p.open();  // kept and shared: opening it counts as use
    EXPECT_EQ(p.world->dials, 1);
    s.reset();
    p.clock->advance(60000ms);
    s = co_await p.open();
    EXPECT_EQ(p.world->dials, 2);
    EXPECT_EQ(p.client->pool_counts(), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(p.world->closes, 0);  // idle sessions are dropped, not closed
  }));
}

TEST(MuxPool, ResetsDuringSetUp) {
  for (const int resets : {1, 2}) {
    SCOPED_TRACE(resets);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Pool p(counts(4, 4, 4));
      int left = resets;
      p.on_dial = [&] {
        if (left-- > 0) p.client->reset();
      };
      auto opening = p.client->open_stream("example.com", 80, false);
      auto r = co_await std::move(opening);
      EXPECT_EQ(p.world->dials, 2);
      EXPECT_EQ(p.world->closes, resets);  // the sessions that lost the race
      if (resets == 1) {
        EXPECT_TRUE(r);
        EXPECT_EQ(p.client->pool_counts(), (std::vector<std::uint64_t>{1}));
      } else {
        CO_ASSERT_FALSE(r);
        CO_ASSERT_TRUE(r.error().io_error());
        EXPECT_EQ(r.error().io_error()->message(), "mux: session pool reset during setup");
        EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::ConnectionAborted);
        EXPECT_TRUE(p.client->pool_counts().empty());
      }
    }));
  }
}

TEST(MuxPool, ResetClosesPooledSessionsAndStreamsGoOn) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Pool p(counts(4, 4, 4));
    auto s = co_await p.open();
    p.client->reset();
    EXPECT_EQ(p.world->closes, 1);
    EXPECT_TRUE(p.client->pool_counts().empty());
    auto t = co_await p.open();
    EXPECT_EQ(p.world->dials, 2);
  }));
}

// A carrier dial that never ends: the set-up gives up at its deadline, and
// a caller that stops waiting earlier leaves the pool free and no carrier.
TEST(MuxPool, SetUpDeadlines) {
  struct Live {
    int* count;
    explicit Live(int* c) : count(c) { ++*count; }
    ~Live() { --*count; }
  };
  for (const bool caller_gives_up : {false, true}) {
    SCOPED_TRACE(caller_gives_up ? "the caller's own deadline" : "the set-up deadline");
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
      int live = 0;
      bool hang = true;
      std::vector<ProxyStreamPtr> far_ends;
      auto never = std::make_shared<koru_common::sync::Notify>();
      auto client = mux::MuxClient::create(
          counts(4, 4, 4),
          [&]() -> asio::awaitable<mux::ProxyResult> {
            auto [a, b] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
            far_ends.push_back(std::move(b));
            Live mark(&live);
            if (hang) co_await never->wait();
            co_return std::move(a);
          },
          clock);
      auto ex = co_await asio::this_coro::executor;
      std::optional<koru_common::Result<void, koru_common::ProxyError>> outcome;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            koru_common::sync::Notify caller;
            auto opening = client->open_stream("example.com", 80, false);
            auto giving_up = clock->wait_until(clock->now() + 1s, caller);
            if (caller_gives_up) {
              auto race = std::move(opening) || std::move(giving_up);
              auto raced = co_await std::move(race);
              outcome = raced.index() == 1 ? koru_common::Result<void, koru_common::ProxyError>{}
                                           : koru_common::fail(koru_common::ProxyError::proxy("finished"));
            } else {
              auto r = co_await std::move(opening);
              if (r)
                outcome = koru_common::Result<void, koru_common::ProxyError>{};
              else
                outcome = koru_common::fail(std::move(r.error()));
            }
          },
          asio::detached);
      co_await settle();
      EXPECT_EQ(live, 1);
      clock->advance(caller_gives_up ? 1s : 5s);
      co_await settle();
      CO_ASSERT_TRUE(outcome);
      if (caller_gives_up) {
        EXPECT_TRUE(*outcome);
      } else {
        CO_ASSERT_FALSE(*outcome);
        CO_ASSERT_TRUE(outcome->error().io_error());
        EXPECT_EQ(outcome->error().io_error()->message(), "mux: session setup timed out");
        EXPECT_EQ(outcome->error().io_error()->kind(), IoErrorKind::TimedOut);
      }
      EXPECT_EQ(live, 0);
      // The lock is free: the next stream sets up at once.
      hang = false;
      auto opening = client->open_stream("example.com", 80, false);
      auto next = co_await std::move(opening);
      EXPECT_TRUE(next);
    }));
  }
}

TEST(MuxClient, DestinationsAndDeclinedUdp) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    auto o = counts(4, 4, 4);
    o.only_tcp = true;
    Pool p(o);
    koru_common::Metadata none;
    auto tcp = co_await p.client->dial_tcp(none, "ss");
    EXPECT_TRUE(!tcp && tcp.error().message() == "Proxy error: ss mux: metadata has no destination host")
        << (tcp ? "" : tcp.error().message());
    koru_common::Metadata m;
    m.network = koru_common::NetworkType::Udp;
    m.host = "example.com";
    m.destination_port = 53;
    auto udp = co_await p.client->dial_udp(m, "ss");
    EXPECT_TRUE(udp && !*udp);
    EXPECT_EQ(p.world->dials, 0);  // the pool was not touched
    Pool q(counts(4, 4, 4));
    m.host = std::string(256, 'a');
    auto long_name = co_await q.client->dial_udp(m, "trojan");
    CO_ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().kind(), koru_common::ProxyErrorKind::NotSupported);
    EXPECT_NE(long_name.error().message().find("trojan mux: domain UDP target exceeds 255 bytes"),
              std::string::npos);
  }));
}

TEST(MuxClient, RefusedCombinationsDialNoCarrier) {
  struct Case {
    MuxProtocol protocol;
    bool brutal;
    koru_common::ProxyErrorKind kind;
    std::string_view text;
  } cases[] = {
      {MuxProtocol::Muxcool, true, koru_common::ProxyErrorKind::Proxy,
       "mux: brutal-opts is sing-mux only (smux/yamux/h2mux); `protocol: muxcool` has no bandwidth exchange"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      int dials = 0;
      MuxOptions o;
      o.protocol = c.protocol;
      if (c.brutal) o = with_brutal(o);
      auto client = mux::MuxClient::create(o, [&]() -> asio::awaitable<mux::ProxyResult> {
        ++dials;
        co_return koru_common::fail(koru_common::ProxyError::proxy("no"));
      });
      auto opening = client->open_stream("example.com", 80, false);
      auto r = co_await std::move(opening);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
      EXPECT_EQ(dials, 0);
    }));
  }
}

koru_common::Metadata target(std::string host, std::uint16_t port, bool udp = false);

// mux.cool through the pool: the carrier carries its frames from the first
// byte (no preface), streams and UDP flows count on their session, and a
// named UDP target is left to the node itself.
TEST(MuxClient, MuxCoolSessionsThroughThePool) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    std::vector<ProxyStreamPtr> far_ends;
    int dials = 0;
    MuxOptions o;
    o.protocol = MuxProtocol::Muxcool;
    auto client = mux::MuxClient::create(o, [&]() -> asio::awaitable<mux::ProxyResult> {
      ++dials;
      auto [a, b] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
      far_ends.push_back(std::move(b));
      co_return std::move(a);
    });
    auto tcp = co_await client->dial_tcp(target("example.com", 80), "vmess");
    CO_ASSERT_TRUE(tcp);
    CO_ASSERT_TRUE(far_ends.size() == 1);
    auto want = koru_proxy::mux::muxcool::encode_new_frame(1, koru_proxy::mux::muxcool::Network::Tcp,
                                                           "example.com", 80);
    CO_ASSERT_TRUE(want);
    Bytes first(want->size());
    auto r = co_await koru_common::read_exact(*far_ends[0], first);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(first, *want);
    auto udp = co_await client->dial_udp(target("127.0.0.1", 53, true), "vmess");
    CO_ASSERT_TRUE(udp && *udp);
    EXPECT_EQ(client->pool_counts(), (std::vector<std::uint64_t>{2}));
    udp->reset();
    EXPECT_EQ(client->pool_counts(), (std::vector<std::uint64_t>{1}));
    auto named = co_await client->dial_udp(target("example.com", 53, true), "vmess");
    EXPECT_TRUE(named && !*named);
    EXPECT_EQ(dials, 1);
  }));
}

// A mux.cool carrier that goes silent (a NAT that forgot it: no byte, no
// end) is left once a request on it has gone unanswered for 15 s: the next
// stream opens a new carrier. Its streams fail once 60 s have passed. A
// carrier whose server answers is shared on, however long it was quiet.
TEST(MuxClient, ASilentMuxCoolCarrierTakesNoNewStreams) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    namespace mc = koru_proxy::mux::muxcool;
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    std::vector<ProxyStreamPtr> far_ends;
    MuxOptions o;
    o.protocol = MuxProtocol::Muxcool;
    auto client = mux::MuxClient::create(
        o,
        [&]() -> asio::awaitable<mux::ProxyResult> {
          auto [a, b] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
          far_ends.push_back(std::move(b));
          co_return std::move(a);
        },
        clock);
    const auto bytes = [](std::string_view t) { return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); };
    auto answered = co_await client->dial_tcp(target("example.com", 80), "vmess");
    CO_ASSERT_TRUE(answered);
    auto wrote = co_await (*answered)->write(bytes("GET"));
    CO_ASSERT_TRUE(wrote);
    const Bytes reply = {0, 4, 0, 1, 2, 1, 0, 2, 'o', 'k'};
    auto fed = co_await koru_common::write_all(*far_ends[0], reply);
    CO_ASSERT_TRUE(fed);
    std::array<std::uint8_t, 16> buf{};
    auto got = co_await (*answered)->read(buf);
    CO_ASSERT_TRUE(got && *got == 2);
    clock->advance(20s);
    co_await settle();
    auto shared = co_await client->dial_tcp(target("example.com", 81), "vmess");
    CO_ASSERT_TRUE(shared);
    EXPECT_EQ(far_ends.size(), 1u) << "a quiet carrier that answered is shared";

    // The carrier goes silent: a request on it waits 15 s, and the next
    // stream goes to a new carrier.
    wrote = co_await (*shared)->write(bytes("GET"));
    CO_ASSERT_TRUE(wrote);
    clock->advance(14999ms);
    co_await settle();
    auto still = co_await client->dial_tcp(target("example.com", 82), "vmess");
    CO_ASSERT_TRUE(still);
    EXPECT_EQ(far_ends.size(), 1u);
    clock->advance(1ms);
    co_await settle();
    auto fresh = co_await client->dial_tcp(target("example.com", 83), "vmess");
    CO_ASSERT_TRUE(fresh);
    CO_ASSERT_TRUE(far_ends.size() == 2);
    EXPECT_EQ(client->pool_counts(), (std::vector<std::uint64_t>{1}));
    auto want = mc::encode_new_frame(1, mc::Network::Tcp, "example.com", 83);
    CO_ASSERT_TRUE(want);
    Bytes first(want->size());
    auto read = co_await koru_common::read_exact(*far_ends[1], first);
    CO_ASSERT_TRUE(read);
    EXPECT_EQ(first, *want);
    const Bytes hi = {0, 4, 0, 1, 2, 1, 0, 2, 'h', 'i'};
    fed = co_await koru_common::write_all(*far_ends[1], hi);
    CO_ASSERT_TRUE(fed);
    got = co_await (*fresh)->read(buf);
    CO_ASSERT_TRUE(got && *got == 2);

    // 60 s after the unanswered request the silent carrier's streams fail;
    // the new carrier goes on.
    clock->advance(45s);
    co_await settle();
    auto dead = co_await (*still)->read(buf);
    CO_ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(dead.error().message(),
              "mux.cool session aborted: mux.cool: the server sent nothing for 60 s; carrier presumed dead");
    auto next = co_await client->dial_tcp(target("example.com", 84), "vmess");
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(far_ends.size(), 2u);
  }));
}

// ---- against the Go server ----

struct GoServer {
  proxy_test::TempDir dir;
  std::unique_ptr<proxy_test::Peer> peer;
  std::uint16_t port = 0;

  bool start(std::vector<std::string> extra = {}) {
    peer = proxy_test::start_on_free_port(koru_test::PortUse::Tcp, [&](std::uint16_t p) {
      std::vector<std::string> argv{KORU_MUX_SERVER, "-listen", "127.0.0.1:" + std::to_string(p)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      auto started = proxy_test::Peer::start(argv, dir.path() / "mux_server.log");
      if (started && !proxy_test::accepting(p)) started.reset();
      if (started) port = p;
      return started;
    });
    return static_cast<bool>(peer);
  }
};

#define REQUIRE_MUX_SERVER()                                                                             \
  KORU_REQUIRE_PEER(std::string_view(KORU_MUX_SERVER) != "" && std::filesystem::exists(KORU_MUX_SERVER), \
                    "the Go multiplexing test server is not built (scripts/setup installs Go)")

struct Dialed {
  std::shared_ptr<int> dials = std::make_shared<int>(0);
  mux::CarrierDialer dialer(std::uint16_t port) {
    auto d = dials;
    return [d, port]() -> asio::awaitable<mux::ProxyResult> {
      ++*d;
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::socket s(ex);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                           asio::experimental::as_tuple(asio::use_awaitable));
      if (ec)
        co_return koru_common::fail(koru_common::ProxyError::io(koru_common::IoError::from_error_code(ec)));
      co_return std::make_unique<koru_common::TcpProxyStream>(std::move(s));
    };
  }
};

koru_common::Metadata target(std::string host, std::uint16_t port, bool udp) {
  koru_common::Metadata m;
  m.network = udp ? koru_common::NetworkType::Udp : koru_common::NetworkType::Tcp;
  m.host = host;
  m.destination_port = port;
  return m;
}

TEST(MuxGoServer, SmuxStreamsEchoRelayAndRefusal) {
  REQUIRE_MUX_SERVER();
  GoServer server;
  ASSERT_TRUE(server.start({"-refuse", "127.0.0.1:9"}));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
    Dialed d;
    MuxOptions o;
    o.protocol = MuxProtocol::Smux;
    auto client = mux::MuxClient::create(o, d.dialer(server.port));
    std::vector<ProxyStreamPtr> streams;
    for (int i = 0; i < 5; ++i) {
      auto m = i % 2 ? target("127.0.0.1", echo.port()) : target("echo", 7);
      auto s = co_await client->dial_tcp(m, "test");
      EXPECT_TRUE(s) << (s ? "" : s.error().message());
      if (!s) co_return;
      streams.push_back(std::move(*s));
    }
    EXPECT_EQ(*d.dials, 2);  // four on the first carrier, the fifth on a second
    for (std::size_t i = 0; i < streams.size(); ++i) {
      std::string big(100000 + i, static_cast<char>('a' + i));
      auto got = co_await proxy_test::echo_round(*streams[i], big);
      EXPECT_EQ(got, big);
    }
    // A refused destination: the first read and every later one fail.
    auto refused = co_await client->dial_tcp(target("127.0.0.1", 9), "test");
    CO_ASSERT_TRUE(refused);
    auto early = co_await koru_common::write_all(**refused, proxy_test::bytes("sent before the status"));
    EXPECT_TRUE(early);  // writing needs no status
    for (int i = 0; i < 2; ++i) {
      std::array<std::uint8_t, 8> buf{};
      auto r = co_await (*refused)->read(buf);
      EXPECT_TRUE(!r && r.error().message() == "mux: remote stream error" &&
                  r.error().kind() == IoErrorKind::Other);
    }
    // A stream that ends after its data reads the end cleanly.
    auto half = co_await client->dial_tcp(target("echo", 7), "test");
    CO_ASSERT_TRUE(half);
    auto w = co_await koru_common::write_all(**half, proxy_test::bytes("last words"));
    EXPECT_TRUE(w);
    auto down = co_await (*half)->shutdown();
    EXPECT_TRUE(down);
    auto rest = co_await proxy_test::read_to_end(**half);
    EXPECT_EQ(rest, "last words");
  }));
}

// Every protocol of the set-up, bare, padded and with the bandwidth
// exchange, against the same server: streams of both destination kinds
// carry their bytes exactly, a refusal reaches the stream, UDP records
// travel, and the pool shares carriers as the counts say.
TEST(MuxGoServer, EveryProtocolPaddingAndBrutalCarryStreams) {
  REQUIRE_MUX_SERVER();
  GoServer server;
  ASSERT_TRUE(server.start({"-refuse", "127.0.0.1:9", "-brutal-rate", "500000"}));
  struct Case {
    MuxProtocol protocol;
    bool padding;
    bool brutal;
    int dials;
  } cases[] = {
      {MuxProtocol::Smux, false, false, 2},  {MuxProtocol::Yamux, false, false, 2},
      {MuxProtocol::H2mux, false, false, 2}, {MuxProtocol::Smux, true, false, 2},
      {MuxProtocol::Yamux, true, false, 2},  {MuxProtocol::H2mux, true, false, 2},
      {MuxProtocol::Yamux, false, true, 1},  {MuxProtocol::H2mux, true, true, 1},
      {MuxProtocol::Smux, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} padding={} brutal={}", koru_proxy::to_string(c.protocol), c.padding, c.brutal));
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
      proxy_test::TcpEcho echo(io, asio::ip::make_address("127.0.0.1"));
      Dialed d;
      MuxOptions o;
      o.protocol = c.protocol;
      o.padding = c.padding;
      if (c.brutal) o = with_brutal(o);
      auto client = mux::MuxClient::create(o, d.dialer(server.port));
      std::vector<ProxyStreamPtr> streams;
      for (int i = 0; i < 5; ++i) {
        auto m = i % 2 ? target("127.0.0.1", echo.port()) : target("echo", 7);
        auto s = co_await client->dial_tcp(m, "test");
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        if (!s) co_return;
        streams.push_back(std::move(*s));
      }
      EXPECT_EQ(*d.dials, c.dials);
      for (std::size_t i = 0; i < streams.size(); ++i) {
        std::string big(70000 + i, static_cast<char>('a' + i));
        auto got = co_await proxy_test::echo_round(*streams[i], big);
        EXPECT_EQ(got, big);
      }
      auto refused = co_await client->dial_tcp(target("127.0.0.1", 9), "test");
      CO_ASSERT_TRUE(refused);
      std::array<std::uint8_t, 8> buf{};
      auto r = co_await (*refused)->read(buf);
      EXPECT_TRUE(!r && r.error().message() == "mux: remote stream error");
      auto udp = co_await client->dial_udp(target("echo", 53, true), "test");
      CO_ASSERT_TRUE(udp && *udp);
      const koru_common::SocketAddr to{asio::ip::make_address("127.0.0.1"), 53};
      auto sent = co_await (*udp)->send_to(proxy_test::bytes("record"), to);
      EXPECT_EQ(sent.value_or(0), 6u);
      std::array<std::uint8_t, 64> in{};
      auto back = co_await (*udp)->recv_from(in);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(std::string(in.begin(), in.begin() + static_cast<long>(back->size)), "record");
    }));
  }
}

// A server that refuses the bandwidth exchange: the set-up fails with its
// text, and no session is pooled.
TEST(MuxGoServer, RefusedBandwidthExchangeFailsTheSetUp) {
  REQUIRE_MUX_SERVER();
  GoServer server;
  ASSERT_TRUE(server.start({"-brutal-refuse", "busy"}));
  for (auto protocol : {MuxProtocol::Smux, MuxProtocol::Yamux, MuxProtocol::H2mux}) {
    SCOPED_TRACE(koru_proxy::to_string(protocol));
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Dialed d;
      MuxOptions o;
      o.protocol = protocol;
      auto client = mux::MuxClient::create(with_brutal(o), d.dialer(server.port));
      auto s = co_await client->dial_tcp(target("echo", 7), "test");
      CO_ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), koru_common::ProxyErrorKind::Proxy);
      EXPECT_NE(s.error().message().find("mux: brutal exchange: "), std::string::npos) << s.error().message();
      EXPECT_NE(s.error().message().find("remote error: busy"), std::string::npos) << s.error().message();
      EXPECT_TRUE(client->pool_counts().empty());
    }));
  }
}

// A carrier the outbound wraps (TLS, WebSocket, its own handshake): the
// layers above hide the TCP socket, so only what the dial itself connected
// can take the agreed rate.
class Wrapped final : public ProxyStream {
 public:
  explicit Wrapped(ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> b) override {
    return inner_->read(b);
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override {
    return inner_->write(d);
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  ProxyStreamPtr inner_;
};

TEST(MuxGoServer, BrutalRateReachesTheSocketBeneathAWrappedCarrier) {
  REQUIRE_MUX_SERVER();
  GoServer server;
  ASSERT_TRUE(server.start({"-brutal-rate", "500000"}));
  const std::string hook = "brutal: TCP Brutal is only supported on Linux";
  const std::string none = "brutal: the carrier's dial connected no socket; send rate 500000 bytes/s not set";
  for (auto protocol : {MuxProtocol::Smux, MuxProtocol::Yamux, MuxProtocol::H2mux}) {
    for (bool protected_dial : {true, false}) {
      SCOPED_TRACE(fmt::format("{} protected={}", koru_proxy::to_string(protocol), protected_dial));
      koru_common::log::Capture logs;
      ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        Dialed plain;
        mux::CarrierDialer inner = plain.dialer(server.port);
        const koru_common::SocketAddr at{asio::ip::make_address("127.0.0.1"), server.port};
        mux::CarrierDialer dialer = [&, inner]() -> asio::awaitable<mux::ProxyResult> {
          ProxyStreamPtr tcp;
          if (protected_dial) {
            auto s = co_await koru_common::socket_protect::connect_protected(at);
            if (!s) co_return koru_common::fail(koru_common::ProxyError::io(s.error()));
            tcp = std::make_unique<koru_common::TcpProxyStream>(std::move(*s));
          } else {
            auto s = co_await inner();
            if (!s) co_return s;
            tcp = std::move(*s);
          }
          co_return ProxyStreamPtr(std::make_unique<Wrapped>(std::move(tcp)));
        };
        MuxOptions o;
        o.protocol = protocol;
        auto client = mux::MuxClient::create(with_brutal(o), dialer);
        auto s = co_await client->dial_tcp(target("echo", 7), "test");
        if (!s) {
          ADD_FAILURE() << s.error().message();
          co_return;
        }
        auto round = proxy_test::echo_round(**s, "after the exchange");
        const std::string back = co_await std::move(round);
        EXPECT_EQ(back, "after the exchange");
      }));
      EXPECT_EQ(logs.contains(koru_common::log::Level::Debug, hook), protected_dial);
      EXPECT_EQ(logs.contains(koru_common::log::Level::Debug, none), !protected_dial);
    }
  }
}

TEST(MuxGoServer, UdpRecordsOverAStream) {
  REQUIRE_MUX_SERVER();
  GoServer server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
    proxy_test::UdpEcho udp_echo(io, asio::ip::make_address("127.0.0.1"), "re:");
    Dialed d;
    MuxOptions o;
    o.protocol = MuxProtocol::Smux;
    auto client = mux::MuxClient::create(o, d.dialer(server.port));
    auto relayed = co_await client->dial_udp(target("127.0.0.1", udp_echo.port(), true), "test");
    CO_ASSERT_TRUE(relayed && *relayed);
    const koru_common::SocketAddr to{asio::ip::make_address("127.0.0.1"), udp_echo.port()};
    auto sent = co_await (*relayed)->send_to(proxy_test::bytes("ping"), to);
    EXPECT_EQ(sent.value_or(0), 4u);
    std::array<std::uint8_t, 64> buf{};
    auto got = co_await (*relayed)->recv_from(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(got->size)), "re:ping");
    EXPECT_EQ(got->from, to);
    EXPECT_FALSE((*relayed)->local_addr());

    auto echo = co_await client->dial_udp(target("echo", 53, true), "test");
    CO_ASSERT_TRUE(echo && *echo);
    struct Case {
      std::size_t size;
      std::size_t buffer;
      std::string error;
    } cases[] = {
        {0, 10, ""},
        {1500, 1000, "Proxy error: mux: UDP packet (1500 bytes) exceeds read buffer (1000 bytes)"},
        {1400, 1500, ""},
        {65535, 65535, ""},
    };
    for (const auto& c : cases) {
      Bytes dgram(c.size);
      for (std::size_t i = 0; i < c.size; ++i) dgram[i] = static_cast<std::uint8_t>(i * 13 + c.size);
      auto s = co_await (*echo)->send_to(dgram, to);
      EXPECT_EQ(s.value_or(99), c.size);
      Bytes in(c.buffer);
      auto r = co_await (*echo)->recv_from(in);
      if (c.error.empty()) {
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<long>(r->size)), dgram);
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
    Bytes too_big(65536);
    auto refused = co_await (*echo)->send_to(too_big, to);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Proxy error: mux: UDP packet (65536 bytes) exceeds u16 framing");
  }));
}

TEST(MuxGoServer, MisbehavingServerEndsTheSessionNotTheClient) {
  REQUIRE_MUX_SERVER();
  for (const std::string mode : {"syn", "version2", "finpayload"}) {
    SCOPED_TRACE(mode);
    GoServer server;
    ASSERT_TRUE(server.start({"-misbehave", mode}));
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Dialed d;
      MuxOptions o;
      o.protocol = MuxProtocol::Smux;
      auto client = mux::MuxClient::create(o, d.dialer(server.port));
      // The stream fails at its open (the session may be dead by then) or
      // at its first read; a dead session is never used again.
      for (int round = 0; round < 2; ++round) {
        auto s = co_await client->dial_tcp(target("echo", 7), "test");
        if (!s) continue;
        auto w = co_await koru_common::write_all(**s, proxy_test::bytes("hello"));
        std::array<std::uint8_t, 8> buf{};
        auto r = co_await (*s)->read(buf);
        EXPECT_FALSE(r && *r > 0) << "read " << (r ? *r : 0) << " bytes";
      }
      EXPECT_GE(*d.dials, 2);
    }));
  }
}

// An h2mux server that breaks the protocol on an open stream: the stream's
// read names the error and why, as the GOAWAY the client ended it with says.
TEST(MuxGoServer, AnH2muxServersProtocolErrorIsNamed) {
  REQUIRE_MUX_SERVER();
  const struct {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"h2settings", "SETTINGS: invalid SETTINGS_ENBLE_PUSH (PROTOCOL_ERROR)"},  // sic
      {"h2bigframe", "too large frame size (FRAME_SIZE_ERROR)"},
      {"h2push", "PUSH_PROMISE: push disabled (PROTOCOL_ERROR)"},
      {"h2data0", "DATA: stream_id == 0 (PROTOCOL_ERROR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    GoServer server;
    ASSERT_TRUE(server.start({"-misbehave", c.mode}));
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Dialed d;
      MuxOptions o;
      o.protocol = MuxProtocol::H2mux;
      auto client = mux::MuxClient::create(o, d.dialer(server.port));
      auto s = co_await client->dial_tcp(target("echo", 7), "test");
      CO_ASSERT_TRUE(s);
      auto w = co_await koru_common::write_all(**s, proxy_test::bytes("hello"));
      std::array<std::uint8_t, 8> buf{};
      auto r = co_await (*s)->read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string("h2: protocol error from the server: ") + c.reason);
    }));
  }
}

asio::awaitable<void> echo_into(koru_common::ProxyStream& s, std::string sent, std::string* back, int* finished,
                                koru_common::sync::Notify* all_done, int total) {
  *back = co_await proxy_test::echo_round(s, std::move(sent));
  if (++*finished == total) all_done->notify();
}

// The benchmark's server (-plain) serves h2mux carriers with a frame loop of
// its own instead of Go's HTTP/2 server. Streams at once, longer together
// than the connection's window and each than its stream's, come back byte
// for byte; a refused destination gets its status while its request is still
// coming, and the session goes on on the same carrier.
TEST(MuxGoServer, TheBenchmarksFrameLoopCarriesH2muxStreams) {
  REQUIRE_MUX_SERVER();
  GoServer server;
  ASSERT_TRUE(server.start({"-plain", "127.0.0.1:0", "-refuse", "127.0.0.1:9"}));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Dialed d;
    MuxOptions o;
    o.protocol = MuxProtocol::H2mux;
    o.max_connections = 1;
    auto client = mux::MuxClient::create(o, d.dialer(server.port));
    constexpr int kStreams = 4;
    std::vector<ProxyStreamPtr> streams;
    std::vector<std::string> sent(kStreams), back(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      auto s = co_await client->dial_tcp(target("echo", 7), "test");
      CO_ASSERT_TRUE(s);
      streams.push_back(std::move(*s));
      sent[i].resize((5 << 20) + i * 4099);
      std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(i + 1);
      for (char& c : sent[i]) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    }
    int finished = 0;
    koru_common::sync::Notify all_done;
    for (int i = 0; i < kStreams; ++i)
      asio::co_spawn(ex, echo_into(*streams[i], sent[i], &back[i], &finished, &all_done, kStreams), asio::detached);
    while (finished < kStreams) co_await all_done.wait();
    for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(back[i] == sent[i]) << "stream " << i;

    auto refused = co_await client->dial_tcp(target("127.0.0.1", 9), "test");
    CO_ASSERT_TRUE(refused);
    (void)co_await koru_common::write_all(**refused, proxy_test::bytes(std::string(300000, 'r')));
    std::array<std::uint8_t, 8> buf{};
    auto r = co_await (*refused)->read(buf);
    EXPECT_TRUE(!r && r.error().message() == "mux: remote stream error");
    auto after = co_await client->dial_tcp(target("echo", 7), "test");
    CO_ASSERT_TRUE(after);
    const std::string last(1 << 20, 'z');
    EXPECT_TRUE(co_await proxy_test::echo_round(**after, last) == last);
    EXPECT_EQ(*d.dials, 1);
  }));
}

}  // namespace

namespace {

// A stream whose writes and reads the test lets through piece by piece; a
// write or read with nothing let through waits (cancellably).
class Valve final : public ProxyStream {
 public:
  Bytes written;
  std::size_t write_allowance = 0;
  Bytes to_read;
  std::size_t read_allowance = 0;
  bool ended = false;  // reads give the end of stream once to_read is empty
  koru_common::sync::Notify wake;

  void let(std::size_t writes, std::size_t reads) {
    write_allowance += writes;
    read_allowance += reads;
    wake.notify();
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    if (ended && to_read.empty()) co_return std::size_t{0};
    while (read_allowance == 0 || to_read.empty()) {
      co_await wake.wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return koru_common::fail(koru_common::IoError(IoErrorKind::Interrupted, "cancelled"));
    }
    const std::size_t n = std::min({buf.size(), read_allowance, to_read.size()});
    std::copy_n(to_read.begin(), n, buf.begin());
    to_read.erase(to_read.begin(), to_read.begin() + static_cast<long>(n));
    read_allowance -= n;
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    while (write_allowance == 0) {
      co_await wake.wait();
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return koru_common::fail(koru_common::IoError(IoErrorKind::Interrupted, "cancelled"));
    }
    const std::size_t n = std::min(data.size(), write_allowance);
    written.insert(written.end(), data.begin(), data.begin() + static_cast<long>(n));
    write_allowance -= n;
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    co_return koru_common::IoResult<void>{};
  }
};

// Stops waiting for `op` once the tasks have had their turns.
template <class T>
asio::awaitable<std::optional<T>> give_up_soon(asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto soon = settle(20);
  auto race = std::move(op) || std::move(soon);
  auto raced = co_await std::move(race);
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

}  // namespace

// A send or receive given up half-way leaves the records framed: the next
// send finishes the half-written record first, the next receive goes on
// with the half-read one.
TEST(MuxPacketConn, AbandonedSendAndReceiveKeepTheFraming) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    auto valve = std::make_unique<Valve>();
    auto* v = valve.get();
    const koru_common::SocketAddr from{asio::ip::make_address("127.0.0.1"), 53};
    auto conn = mux::make_packet_conn(std::move(valve), from);

    v->let(3, 0);
    const Bytes first{'0', '1', '2', '3', '4', '5', '6', '7'};
    auto sending = conn->send_to(first, from);
    auto abandoned = co_await give_up_soon(std::move(sending));
    EXPECT_FALSE(abandoned);
    EXPECT_EQ(v->written.size(), 3u);
    v->let(1000, 0);
    const Bytes second{'a', 'b'};
    auto again = co_await conn->send_to(second, from);
    EXPECT_EQ(again.value_or(0), 2u);
    EXPECT_EQ(v->written, (Bytes{0, 8, '0', '1', '2', '3', '4', '5', '6', '7', 0, 2, 'a', 'b'}));

    // One length byte, then the caller gives up; the rest comes later.
    v->to_read = {0, 5, 'h', 'e', 'l', 'l', 'o', 0, 0};
    v->let(0, 1);
    std::array<std::uint8_t, 16> buf{};
    auto receiving = conn->recv_from(buf);
    auto half = co_await give_up_soon(std::move(receiving));
    EXPECT_FALSE(half);
    v->let(0, 100);
    auto whole = co_await conn->recv_from(buf);
    CO_ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(whole->size)), "hello");
    EXPECT_EQ(whole->from, from);
    auto empty = co_await conn->recv_from(buf);
    CO_ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0u);
  }));
}

// An end of the stream is never a clean end of the packet connection.
TEST(MuxPacketConn, StreamEndInsideOrBetweenRecords) {
  struct Case {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {{}, "IO error: mux: EOF while reading UDP packet length"},
      {{0}, "IO error: mux: EOF while reading UDP packet length"},
      {{0, 4, 'a'}, "IO error: mux: EOF while reading UDP packet payload"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      auto valve = std::make_unique<Valve>();
      valve->to_read = c.bytes;
      valve->ended = true;
      valve->let(0, 100);
      auto conn = mux::make_packet_conn(std::move(valve), {});
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await conn->recv_from(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::UnexpectedEof);
    }));
  }
}
