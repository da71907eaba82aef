// The stream and packet pieces: the in-memory pipe, the counting wrappers,
// the system dialer's UDP candidates, and the queued socket over a packet
// connection.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <koru_common/deadline_read.hpp>
#include <koru_common/log.hpp>
#include <koru_common/stream.hpp>
#include <koru_common/write_vectored.hpp>
#include <koru_common/tcp_dialer.hpp>

#include "koru_test/run_bounded.hpp"

namespace {

using namespace koru_common;
using Bytes = std::vector<std::uint8_t>;

using koru_test::run_bounded;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DuplexPipe, CarriesBothWaysAndEnds) {
  asio::io_context io;
  ASSERT_TRUE(run_bounded(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = duplex_pipe(io.get_executor(), 4);
    // A small capacity: the writer waits for the reader.
    auto writer = [](ProxyStream& s) -> asio::awaitable<void> {
      (void)co_await write_all(s, bytes("hello world"));
      (void)co_await s.shutdown();
    };
    asio::co_spawn(io, writer(*a), asio::detached);
    std::string got;
    std::array<std::uint8_t, 3> buf{};
    for (;;) {
      auto n = co_await b->read(buf);
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "hello world");
    EXPECT_TRUE(co_await write_all(*b, bytes("back")));
    std::array<std::uint8_t, 8> back{};
    auto n = co_await a->read(back);
    EXPECT_EQ(n.value_or(0), 4u);
    b.reset();
    auto w = co_await a->write(bytes("x"));
    EXPECT_FALSE(w) << "the other end is gone";
    if (!w) {
      EXPECT_EQ(w.error().kind(), IoErrorKind::BrokenPipe);
    }
    auto eof = co_await a->read(back);
    EXPECT_EQ(eof.value_or(99), 0u);
  }));
}

// A stream that takes at most `limit` bytes a call, vectored or not, and
// notes what it was given.
class TrickleStream final : public ProxyStream {
 public:
  TrickleStream(std::size_t limit, bool vectored) : limit_(limit), vectored_(vectored) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    ++writes;
    const std::size_t n = std::min(limit_, data.size());
    got.insert(got.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) override {
    ++vectored_writes;
    if (bufs.empty() || bufs.front().empty()) first_part_empty = true;
    std::size_t n = 0;
    for (auto b : bufs) {
      const std::size_t k = std::min(limit_ - n, b.size());
      got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(k));
      n += k;
    }
    co_return n;
  }
  bool is_write_vectored() const noexcept override { return vectored_; }

  Bytes got;
  int writes = 0, vectored_writes = 0;
  bool first_part_empty = false;

 private:
  std::size_t limit_;
  bool vectored_;
};

// Every byte of every part arrives once and in order, however little each
// write takes; a vectored write never starts at a used-up part; a stream
// that takes nothing fails with WriteZero.
TEST(WriteAllVectored, PartsArriveInOrderWhateverEachWriteTakes) {
  const std::vector<std::string> parts = {"", "frame one|", "", "2|", "the third frame, longer|", ""};
  std::string want;
  for (const auto& p : parts) want += p;
  struct Case {
    std::size_t limit;
    bool vectored;
    int calls;  // writes the stream sees
  };
  for (const Case c : {Case{1, true, 36}, Case{3, true, 12}, Case{10, true, 4}, Case{11, true, 4},
                       Case{1000, true, 1}, Case{4, false, 10}, Case{1000, false, 3}}) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << (c.vectored ? " vectored" : " plain"));
    asio::io_context io;
    TrickleStream s(c.limit, c.vectored);
    ASSERT_TRUE(run_bounded(io, [&]() -> asio::awaitable<void> {
      std::vector<std::span<const std::uint8_t>> spans;
      for (const auto& p : parts) spans.push_back(bytes(p));
      auto w = co_await write_all_vectored(s, spans);
      EXPECT_TRUE(w);
      for (auto sp : spans) EXPECT_TRUE(sp.empty());
    }));
    EXPECT_EQ(std::string(s.got.begin(), s.got.end()), want);
    EXPECT_FALSE(s.first_part_empty);
    EXPECT_EQ(c.vectored ? s.vectored_writes : s.writes, c.calls);
  }
  asio::io_context io;
  TrickleStream none(0, true);
  ASSERT_TRUE(run_bounded(io, [&]() -> asio::awaitable<void> {
    std::vector<std::span<const std::uint8_t>> spans{bytes("x")};
    auto w = co_await write_all_vectored(none, spans);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().kind(), IoErrorKind::WriteZero);
    }
  }));
}

TEST(CountingStream, CountsWhatMoved) {
  asio::io_context io;
  ASSERT_TRUE(run_bounded(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = duplex_pipe(io.get_executor());
    auto counters = std::make_shared<TrafficCounters>();
    CountingStream counted(std::move(a), counters);
    EXPECT_TRUE(co_await write_all(counted, bytes("12345")));
    const Bytes one(2, 1), two(3, 2);
    const std::array<std::span<const std::uint8_t>, 2> parts = {std::span<const std::uint8_t>(one),
                                                                std::span<const std::uint8_t>(two)};
    EXPECT_EQ((co_await counted.write_vectored(parts)).value_or(0), 2u) << "the first slice only";
    EXPECT_TRUE(co_await write_all(*b, bytes("abc")));
    std::array<std::uint8_t, 16> buf{};
    EXPECT_EQ((co_await counted.read(buf)).value_or(0), 3u);
    EXPECT_EQ(counters->upload.load(), 7u);
    EXPECT_EQ(counters->download.load(), 3u);
    WriteHalf half = counted.write_half();
    EXPECT_TRUE(co_await half.write(bytes("z")));
    EXPECT_EQ(counters->upload.load(), 8u);
  }));
}

TEST(SystemDialer, UdpCandidates) {
  asio::io_context io;
  asio::ip::udp::socket peer(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = peer.local_endpoint().port();
  auto dialer = make_plain_tcp_dialer();
  EXPECT_FALSE(dialer->is_chained());
  EXPECT_TRUE(dialer->supports_udp());
  EXPECT_EQ(dialer->leaf_outbound("h", 1), nullptr);
  ASSERT_TRUE(run_bounded(io, [&]() -> asio::awaitable<void> {
    // An IPv4-mapped target is dialed as IPv4.
    const auto mapped = asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::make_address_v4("127.0.0.1"));
    auto conn = co_await dialer->dial_packet(DialTarget::address(SocketAddr{mapped, port}), false);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) co_return;
    EXPECT_TRUE(co_await (*conn)->send_to(bytes("to peer"), SocketAddr{asio::ip::make_address("192.0.2.1"), 9}))
        << "connected: the target is ignored";
    std::array<std::uint8_t, 32> buf{};
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await peer.async_receive_from(asio::buffer(buf), from,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n), "to peer");
    peer.send_to(asio::buffer("re", 2), from);
    auto got = co_await (*conn)->recv_from(buf);
    EXPECT_TRUE(got && got->size == 2);
    if (got) {
      EXPECT_EQ(got->from, (SocketAddr{asio::ip::make_address("127.0.0.1"), port})) << "the peer fixed at connect";
    }

    auto socket = co_await dialer->bind_datagram(SocketAddr{mapped, port});
    EXPECT_TRUE(socket);
    if (socket) {
      EXPECT_FALSE((*socket)->max_datagram_size());
      EXPECT_TRUE((*socket)->local_addr());
    }
  }));
}

// A packet connection driven by the test: sends can be held, received
// datagrams are handed in, and a receive error can be injected.
class HeldConn final : public PacketConn {
 public:
  explicit HeldConn(const asio::any_io_executor& ex) : wake_(ex, 64) {}
  asio::awaitable<Result<Received, ProxyError>> recv_from(std::span<std::uint8_t> buf) override {
    auto [ec, datagram] = co_await wake_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || datagram.empty()) co_return fail(ProxyError::proxy("receive failed"));
    const std::size_t n = std::min(buf.size(), datagram.size());
    std::copy_n(datagram.begin(), n, buf.begin());
    co_return Received{n, SocketAddr{}};
  }
  asio::awaitable<Result<std::size_t, ProxyError>> send_to(std::span<const std::uint8_t> data, SocketAddr) override {
    ++sends;
    if (hold_sends) {
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      (void)co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    co_return data.size();
  }
  IoResult<SocketAddr> local_addr() const override { return SocketAddr{asio::ip::make_address("127.0.0.1"), 7}; }
  Result<void, ProxyError> close() override {
    ++closes;
    return {};
  }
  // An empty datagram makes the next receive fail.
  void deliver(Bytes datagram) { wake_.try_send(asio::error_code{}, std::move(datagram)); }

  bool hold_sends = false;
  int sends = 0;
  int closes = 0;

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, Bytes)> wake_;
};

asio::awaitable<void> settle() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(PacketConnSocket, QueuesDropsAndCloses) {
  asio::io_context io;
  log::Capture logs;
  ASSERT_TRUE(run_bounded(io, [&]() -> asio::awaitable<void> {
    auto conn = std::make_shared<HeldConn>(io.get_executor());
    conn->hold_sends = true;
    auto socket = std::make_unique<PacketConnSocket>(conn, SocketAddr{asio::ip::make_address("127.0.0.1"), 9},
                                                     io.get_executor());
    EXPECT_EQ(socket->max_datagram_size(), 1280u);
    EXPECT_EQ(socket->local_addr().value_or(SocketAddr{}).port, 7);
    // The writer takes the first datagram and hangs on it; 512 more fill the
    // queue; the 513th and later are dropped, yet reported as sent.
    EXPECT_EQ((co_await socket->send(bytes("first"))).value_or(0), 5u);
    co_await settle();
    for (int i = 0; i < 512; ++i) (void)co_await socket->send(bytes("q"));
    for (int i = 0; i < 4; ++i) EXPECT_EQ((co_await socket->send(bytes("over"))).value_or(0), 4u);
    EXPECT_EQ(socket->dropped_tx(), 4u);
    EXPECT_EQ(logs.count(log::Level::Debug, "packet conn socket: datagram dropped (write queue full)"), 3u)
        << "logged at 1, 2 and 4";

    // A long datagram is cut to the buffer.
    conn->deliver(Bytes(3000, 0x5A));
    std::array<std::uint8_t, 1500> buf{};
    EXPECT_EQ((co_await socket->recv(buf)).value_or(0), 1500u);

    // The reader's failure closes the connection; receives then fail.
    conn->deliver(Bytes{});
    auto after = co_await socket->recv(buf);
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_EQ(after.error().message(), "udp endpoint closed");
    }
    EXPECT_GE(conn->closes, 1);
    socket.reset();
    EXPECT_TRUE(logs.contains(log::Level::Debug, "packet conn socket closed with dropped datagrams"));
  }));
}

// A stream whose read takes its bytes a moment after it starts and cannot be
// stopped once under way (like a queue it has already popped from).
class LateReadStream final : public ProxyStream {
 public:
  explicit LateReadStream(Bytes data) : data_(std::move(data)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.begin(), n, buf.begin());
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(n));
    // The hand-over runs past the deadline and ignores its cancellation.
    for (int i = 0; i < 3; ++i) {
      co_await asio::post(executor, asio::use_awaitable);
    }
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override { co_return d.size(); }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  Bytes data_;
};

// A read that took bytes is never dropped for its deadline: the bytes are
// returned; only a read that took nothing times out.
TEST(ReadSomeUntil, BytesTakenWhenTheDeadlinePassesAreReturnedNotLost) {
  asio::io_context io;
  ASSERT_TRUE(run_bounded(io, [&]() -> asio::awaitable<void> {
    LateReadStream s(Bytes{'a', 'b', 'c'});
    std::array<std::uint8_t, 8> buf{};
    const auto passed = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto n = co_await read_some_until(s, buf, passed);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (n) {
      EXPECT_EQ(*n, 3u);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
    }
    auto none = co_await read_some_until(s, buf, passed, "first read timed out");
    EXPECT_FALSE(none.has_value() && *none > 0);
  }));
}

// A pipe that stays silent times out with the caller's text; data that comes
// in time is read.
TEST(ReadSomeUntil, TimesOutOnSilenceAndReadsWhatArrives) {
  asio::io_context io;
  ASSERT_TRUE(run_bounded(io, [&]() -> asio::awaitable<void> {
    auto [a, b] = duplex_pipe(io.get_executor(), 16);
    std::array<std::uint8_t, 8> buf{};
    auto silent = co_await read_some_until(*b, buf, std::chrono::steady_clock::now(), "quiet");
    EXPECT_FALSE(silent.has_value());
    if (!silent) {
      EXPECT_EQ(silent.error().kind(), IoErrorKind::TimedOut);
      EXPECT_EQ(silent.error().message(), "quiet");
    }
    EXPECT_TRUE(co_await write_all(*a, bytes("hi")));
    auto n = co_await read_some_until(*b, buf, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_EQ(n.value_or(0), 2u);
  }));
}

}  // namespace
