// First-flight recovery over in-memory pipes (a peer that closes or resets
// before answering the ClientHello, a second failure, a hanging redial) and
// the transport chain helpers.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <koru_common/time/clock.hpp>

#include "first_flight.hpp"

#include "support/peers.hpp"
#include "koru_test/step_clock.hpp"

namespace {

using koru_common::IoError;
using koru_common::IoErrorKind;
using koru_common::IoResult;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;
using koru_proxy::FirstFlightStream;
using koru_proxy::first_flight::ClientHelloCheck;
using koru_proxy::first_flight::classify_client_hello;
using proxy_test::run_bounded;
using Bytes = std::vector<std::uint8_t>;

// A minimal ClientHello in one record: TLS 1.2 client version, an empty
// session id, TLS_AES_128_GCM_SHA256, no extensions.
Bytes client_hello(std::uint16_t suite = 0x1301, std::uint8_t session_id = 0) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0xAB);
  body.push_back(session_id);
  body.insert(body.end(), session_id, 0x01);
  body.insert(body.end(), {0x00, 0x02, static_cast<std::uint8_t>(suite >> 8), static_cast<std::uint8_t>(suite)});
  body.insert(body.end(), {0x01, 0x00, 0x00, 0x00});
  Bytes hs = {0x01, 0, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {22, 3, 1, static_cast<std::uint8_t>(hs.size() >> 8), static_cast<std::uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

TEST(FirstFlight, ClassifiesClientHellos) {
  const Bytes hello = client_hello();
  struct Case {
    const char* what;
    Bytes bytes;
    ClientHelloCheck expect;
  };
  const Case cases[] = {
      {"whole", hello, ClientHelloCheck::Complete},
      {"first half", Bytes(hello.begin(), hello.begin() + 20), ClientHelloCheck::Incomplete},
      {"header only", Bytes(hello.begin(), hello.begin() + 5), ClientHelloCheck::Incomplete},
      {"not a handshake record", Bytes{23, 3, 3, 0, 50}, ClientHelloCheck::NotReplayable},
      {"more than one record", [&] { Bytes b = hello; b.push_back(22); return b; }(), ClientHelloCheck::NotReplayable},
      {"a session id", client_hello(0x1301, 32), ClientHelloCheck::NotReplayable},
      {"only an old suite", client_hello(0x002F), ClientHelloCheck::NotReplayable},
      {"ChaCha20 suite", client_hello(0xCCA8), ClientHelloCheck::Complete},
      {"record too short", Bytes{22, 3, 1, 0, 20}, ClientHelloCheck::NotReplayable},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_client_hello(c.bytes), c.expect) << c.what;
}

// A server end of a pipe: reads `expect` bytes (recording them), then
// answers: closes, or writes `answer`.
struct Server {
  Bytes seen;
  bool done = false;
};

asio::awaitable<void> serve(ProxyStreamPtr end, std::size_t expect, std::optional<std::string> answer, Server* rec) {
  std::array<std::uint8_t, 512> buf{};
  while (rec->seen.size() < expect) {
    auto n = co_await end->read(buf);
    if (!n || *n == 0) break;
    rec->seen.insert(rec->seen.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  if (answer) {
    (void)co_await koru_common::write_all(*end, proxy_test::bytes(*answer));
    std::array<std::uint8_t, 16> rest{};
    (void)co_await end->read(rest);  // until the client goes
  }
  rec->done = true;
}

TEST(FirstFlight, ReplaysTheClientHelloOnceAfterAnEarlyClose) {
  const Bytes hello = client_hello();
  Server first, second;
  int dials = 0;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, a_peer] = koru_common::duplex_pipe(ex);
    asio::co_spawn(ex, serve(std::move(a_peer), hello.size(), std::nullopt, &first), asio::detached);
    FirstFlightStream stream(std::move(a), [&, ex]() -> asio::awaitable<IoResult<ProxyStreamPtr>> {
      ++dials;
      auto [b, b_peer] = koru_common::duplex_pipe(ex);
      asio::co_spawn(ex, serve(std::move(b_peer), hello.size(), std::string("server hello"), &second),
                     asio::detached);
      co_return std::move(b);
    });
    // Written in two parts, replayed as one.
    const std::span<const std::uint8_t> all(hello);
    EXPECT_TRUE(co_await koru_common::write_all(stream, all.first(10)));
    EXPECT_TRUE(co_await koru_common::write_all(stream, all.subspan(10)));
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await stream.read(buf);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "server hello");
    }
    EXPECT_TRUE(stream.redialed());
  }));
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(first.seen, hello);
  EXPECT_EQ(second.seen, hello);
}

// A stream whose reads fail with one error, after accepting every write.
class ResettingStream final : public ProxyStream {
 public:
  explicit ResettingStream(IoErrorKind kind) : kind_(kind) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t>) override {
    co_return koru_common::fail(IoError(kind_, "reset by peer"));
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override { co_return d.size(); }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  IoErrorKind kind_;
};

TEST(FirstFlight, WhenNoRedialIsAllowed) {
  struct Case {
    const char* what;
    Bytes written;
    std::string expect;  // what the read reports
    int dials;
  };
  const Bytes hello = client_hello();
  const Case cases[] = {
      {"first byte not a handshake record", Bytes{0x47, 0x45, 0x54}, "reset by peer", 0},
      {"incomplete ClientHello", Bytes(hello.begin(), hello.begin() + 30), "reset by peer", 0},
      {"second reset after the redial", hello, "reset by peer", 1},
  };
  for (const Case& c : cases) {
    int dials = 0;
    std::string got = "hung";
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      FirstFlightStream stream(std::make_unique<ResettingStream>(IoErrorKind::ConnectionReset),
                               [&]() -> asio::awaitable<IoResult<ProxyStreamPtr>> {
                                 ++dials;
                                 co_return ProxyStreamPtr(
                                     std::make_unique<ResettingStream>(IoErrorKind::ConnectionReset));
                               });
      (void)co_await koru_common::write_all(stream, c.written);
      std::array<std::uint8_t, 8> buf{};
      auto n = co_await stream.read(buf);
      got = n ? std::to_string(*n) : n.error().message();
    }));
    EXPECT_EQ(got, c.expect) << c.what;
    EXPECT_EQ(dials, c.dials) << c.what;
  }
}

TEST(FirstFlight, AHangingRedialRunsOutOfBudget) {
  const Bytes hello = client_hello();
  std::string got = "hung";
  bool over_early = false;
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // The budget is the stream's parameter (4 s in service), on the test's
    // clock: a tick short of it the redial still runs.
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    FirstFlightStream stream(
        std::make_unique<ResettingStream>(IoErrorKind::UnexpectedEof),
        []() -> asio::awaitable<IoResult<ProxyStreamPtr>> {
          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await never.async_wait(asio::use_awaitable);
          co_return koru_common::fail(IoError(IoErrorKind::Other, "unreachable"));
        },
        std::chrono::milliseconds(30), clock);
    bool over = false, advanced = false;
    asio::co_spawn(
        ex, koru_test::step_through_limit(*clock, std::chrono::milliseconds(30), over, over_early, &advanced),
        asio::detached);
    (void)co_await koru_common::write_all(stream, hello);
    std::array<std::uint8_t, 8> buf{};
    auto n = co_await stream.read(buf);
    over = true;
    got = n ? std::to_string(*n) : n.error().message();
    while (!advanced) co_await asio::post(ex, asio::use_awaitable);
  }));
  EXPECT_FALSE(over_early);
  EXPECT_EQ(got, "TLS first-flight redial budget");
}

// A layer that appends its tag to a log on wrap and on wrap_last.
class TagLayer final : public koru_transport::StreamLayer {
 public:
  TagLayer(std::string tag, std::vector<std::string>* log) : tag_(std::move(tag)), log_(log) {}
  asio::awaitable<koru_transport::StreamResult> wrap(ProxyStreamPtr inner) const override {
    log_->push_back("wrap " + tag_);
    co_return std::move(inner);
  }
  asio::awaitable<koru_transport::StreamResult> wrap_last(ProxyStreamPtr inner) const override {
    log_->push_back("last " + tag_);
    co_return std::move(inner);
  }

 private:
  std::string tag_;
  std::vector<std::string>* log_;
};

TEST(TransportChain, AppliesLayersInnermostFirst) {
  std::vector<std::string> log;
  const koru_proxy::transport_chain::Layers one = {std::make_shared<TagLayer>("a", &log)};
  const koru_proxy::transport_chain::Layers two = {std::make_shared<TagLayer>("a", &log),
                                                   std::make_shared<TagLayer>("b", &log)};
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_FALSE(co_await koru_proxy::transport_chain::outer_connect({}));
    EXPECT_FALSE(co_await koru_proxy::transport_chain::outer_connect(two)) << "the layers open nothing";
    auto [s, peer] = koru_common::duplex_pipe(ex);
    ProxyStream* given = s.get();
    auto same = co_await koru_proxy::transport_chain::wrap_stream({}, std::move(s));
    EXPECT_TRUE(same && same->get() == given);
    auto r1 = co_await koru_proxy::transport_chain::connect_stream(one, std::move(*same));
    EXPECT_TRUE(r1);
    auto r2 = co_await koru_proxy::transport_chain::connect_stream(two, std::move(*r1));
    EXPECT_TRUE(r2);
    auto r3 = co_await koru_proxy::transport_chain::wrap_stream(two, std::move(*r2));
    EXPECT_TRUE(r3);
  }));
  EXPECT_EQ(log, (std::vector<std::string>{"last a", "wrap a", "last b", "wrap a", "wrap b"}));
}

}  // namespace
