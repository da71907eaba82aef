// The two-way copy loop over real loopback socket pairs: byte accounting,
// buffer growth, shaped writers, the half-close quiet period and the idle
// timeout on a clock the test drives, and the connection's close.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <koru_common/peer_watch.hpp>
#include <koru_common/read_lending.hpp>
#include <koru_common/stream_readiness.hpp>
#include <koru_common/sync/wake.hpp>
#include <koru_common/write_bytes.hpp>

#include "koru_tunnel/relay.hpp"
#include "support/loopback.hpp"

namespace koru_tunnel::relay {
namespace {

using koru_common::IoErrorKind;
using koru_common::IoResult;
using testing::ShapedStream;
using testing::TcpStream;

// A relay between two socket pairs: the test holds `user` (the client's far
// end) and `server`; the relay holds the near ends.
struct Rig {
  std::unique_ptr<TcpStream> user, server;
  std::unique_ptr<ShapedStream> client;    // relay side of the user's pair
  std::unique_ptr<ShapedStream> upstream;  // relay side of the server's pair
  // With open_plain: plain socket streams on the relay side instead.
  std::unique_ptr<koru_common::ProxyStream> plain_client, plain_upstream;
  RelayBuffers buffers;
  std::shared_ptr<void> unanswered;  // handed to the relay as its `unanswered`
  std::shared_ptr<ConnCounters> counters = std::make_shared<ConnCounters>();
  TrafficTotals totals;
  std::shared_ptr<koru_common::time::ManualTimeSource> clock =
      std::make_shared<koru_common::time::ManualTimeSource>();
  std::optional<IoResult<RelayTotals>> result;

  asio::awaitable<void> open() {
    auto [u, c] = co_await testing::socket_pair();
    auto [p, s] = co_await testing::socket_pair();
    user = std::move(u);
    server = std::move(s);
    client = std::make_unique<ShapedStream>(std::move(c));
    upstream = std::make_unique<ShapedStream>(std::move(p));
  }
  asio::awaitable<void> open_plain() {
    auto [u, c] = co_await testing::socket_pair();
    auto [p, s] = co_await testing::socket_pair();
    user = std::move(u);
    server = std::move(s);
    plain_client = std::make_unique<koru_common::TcpProxyStream>(std::move(c->socket()));
    plain_upstream = std::make_unique<koru_common::TcpProxyStream>(std::move(p->socket()));
  }
  // Starts the relay on the side; `result` is set when it ends.
  asio::awaitable<void> start(std::chrono::seconds idle = std::chrono::seconds(0)) {
    counters->linked = std::make_shared<TrafficTotals>();
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [this, idle]() -> asio::awaitable<void> {
          CounterSinks sinks{counters, &totals};
          koru_common::ProxyStream& near_client = plain_client ? *plain_client : *client;
          koru_common::ProxyStream& near_upstream = plain_upstream ? *plain_upstream : *upstream;
          result = co_await relay_bidirectional(near_client, near_upstream, buffers, std::move(sinks), idle,
                                                clock, nullptr, std::move(unanswered));
        },
        asio::detached);
  }
  asio::awaitable<bool> ended() {
    co_return co_await testing::yield_until([this] { return result.has_value(); });
  }
  // Until the relay's watch waits on the clock.
  asio::awaitable<bool> armed() {
    co_return co_await testing::yield_until([this] { return clock->waiting() > 0; });
  }
};

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(seed + i % 251);
  return s;
}

std::span<const std::uint8_t> bytes_of(const std::string& t) {
  return std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size());
}

std::span<std::uint8_t> room_of(std::string& t) {
  return std::span(reinterpret_cast<std::uint8_t*>(t.data()), t.size());
}

struct TransferCase {
  const char* name;
  std::size_t up, down;
  std::size_t max_write;  // of the upstream and client writers
  bool plain = false;     // plain socket streams on the relay side instead of shaped ones
};

TEST(Relay, BothDirectionsArriveWholeAndAreCountedOnce) {
  // Plain socket streams take the readiness wait and, past the growth point,
  // the pipe.
  const TransferCase cases[] = {
      {"empty", 0, 0, SIZE_MAX},
      {"one byte each way", 1, 1, SIZE_MAX},
      {"exactly one buffer", 4096, 4096, SIZE_MAX},
      {"past the growth point", 200 * 1024, 3000, SIZE_MAX},
      {"a megabyte down", 10, 1 << 20, SIZE_MAX},
      {"slow writers", 70000, 50000, 7},
      {"plain sockets, one byte each way", 1, 1, SIZE_MAX, true},
      {"plain sockets, past the growth point both ways", 300 * 1024, 200 * 1024, SIZE_MAX, true},
      {"plain sockets, four megabytes down", 10, 4 << 20, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      Rig rig;
      if (c.plain) {
        co_await rig.open_plain();
      } else {
        co_await rig.open();
        rig.client->max_write = rig.upstream->max_write = c.max_write;
      }
      co_await rig.start();
      const std::string up = pattern(c.up, 'a'), down = pattern(c.down, 'k');
      auto ex = co_await asio::this_coro::executor;
      std::string got_up, got_down;
      bool up_done = false, down_done = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await testing::send_and_shut(*rig.user, up);
            got_down = co_await testing::read_all(*rig.user);
            down_done = true;
          },
          asio::detached);
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await testing::send_and_shut(*rig.server, down);
            got_up = co_await testing::read_all(*rig.server);
            up_done = true;
          },
          asio::detached);
      EXPECT_TRUE(co_await rig.ended());
      EXPECT_TRUE(co_await testing::yield_until([&] { return up_done && down_done; }));
      CO_ASSERT_TRUE(rig.result->has_value());
      EXPECT_EQ((*rig.result)->up, c.up);
      EXPECT_EQ((*rig.result)->down, c.down);
      EXPECT_EQ(got_up, up);
      EXPECT_EQ(got_down, down);
      EXPECT_EQ(rig.counters->upload.load(), std::int64_t(c.up));
      EXPECT_EQ(rig.counters->download.load(), std::int64_t(c.down));
      EXPECT_EQ(rig.counters->linked->upload.load(), c.up);
      EXPECT_EQ(rig.totals.download.load(), c.down);
    }));
  }
}

TEST(Relay, ReadsAre4096BytesUntil128KiBMovedThen32KiB) {
  ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
    Rig rig;
    co_await rig.open();
    co_await rig.start();
    const std::string up = pattern(300 * 1024, 'x');
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, testing::send_and_shut(*rig.user, up), asio::detached);
    asio::co_spawn(ex, testing::send_and_shut(*rig.server, ""), asio::detached);
    std::string got = co_await testing::read_all(*rig.server);
    EXPECT_EQ(got.size(), up.size());
    EXPECT_TRUE(co_await rig.ended());
    std::size_t moved = 0;
    const auto& sizes = rig.client->read_sizes;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(sizes[i], moved < kGrowAfter ? kInitialBuffer : kGrownBuffer)
          << "read " << i << " at " << moved;
      moved += rig.client->read_got[i];
    }
    // the other direction moved nothing and kept its first buffer
    for (std::size_t s : rig.upstream->read_sizes) EXPECT_EQ(s, kInitialBuffer);
  }));
}

TEST(Relay, BetweenPlainSocketsAnIdleDirectionHoldsNoBuffer) {
  ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
    Rig rig;
    co_await rig.open_plain();
    co_await rig.start();
    co_await testing::yield(50);
    EXPECT_FALSE(rig.buffers.held(0));
    EXPECT_FALSE(rig.buffers.held(1));
    // A burst each way: the buffers come back once the sockets are empty.
    const std::string up = pattern(5000, 'u'), down = pattern(9000, 'd');
    CO_ASSERT_TRUE(co_await koru_common::write_all(*rig.user, bytes_of(up)));
    CO_ASSERT_TRUE(co_await koru_common::write_all(*rig.server, bytes_of(down)));
    std::string got_up(up.size(), '\0'), got_down(down.size(), '\0');
    CO_ASSERT_TRUE(co_await koru_common::read_exact(*rig.server, room_of(got_up)));
    CO_ASSERT_TRUE(co_await koru_common::read_exact(*rig.user, room_of(got_down)));
    EXPECT_EQ(got_up, up);
    EXPECT_EQ(got_down, down);
    EXPECT_TRUE(co_await testing::yield_until([&] { return !rig.buffers.held(0) && !rig.buffers.held(1); }));
    EXPECT_FALSE(rig.result.has_value());
    co_await rig.user->shutdown();
    co_await rig.server->shutdown();
    EXPECT_TRUE(co_await rig.ended());
    CO_ASSERT_TRUE(rig.result->has_value());
    EXPECT_EQ((*rig.result)->up, up.size());
    EXPECT_EQ((*rig.result)->down, down.size());
  }));
}

// A client stream that can wait for bytes without a buffer, as the TUN
// stack's connection does: readable once its socket has bytes or ends (or
// once readable_now() says so, for a stream built on it).
class ReadinessStream : public koru_common::ProxyStream, public koru_common::StreamReadiness {
 public:
  explicit ReadinessStream(std::unique_ptr<testing::TcpStream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  bool waits_readable() const noexcept override { return true; }
  bool readable_now() const noexcept override {
    asio::error_code ec;
    return inner_->socket().available(ec) > 0 || ec;
  }
  asio::awaitable<void> wait_readable() override {
    ++coroutine_waits;
    asio::error_code ec;
    if (readable_now()) co_return;
    co_await inner_->socket().async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }

  int coroutine_waits = 0;  // wait_readable() calls

 protected:
  std::unique_ptr<testing::TcpStream> inner_;
};

// The same stream whose wait keeps the handler in its socket's wait, as a
// protocol's client stream over a plain socket does: `held` while it waits.
class HandlerReadinessStream final : public ReadinessStream {
 public:
  using ReadinessStream::ReadinessStream;
  void async_wait_readable(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                           std::function<void(const asio::error_code&)> done) override {
    ++held;
    inner_->socket().async_wait(asio::socket_base::wait_read,
                                asio::bind_cancellation_slot(
                                    slot, asio::bind_executor(ex, [this, done = std::move(done)](
                                                                      const asio::error_code& ec) {
                                      --held;
                                      done(ec);
                                    })));
  }
  int held = 0;
};

// A stream reader's direction holds its buffer only while bytes wait, with
// the stream's own wait between bursts: its handler when it keeps one (no
// coroutine of the stream's waits then), else its wait_readable() as a task.
// A relay closed while that wait is held ends it, and ends.
TEST(Relay, AStreamThatWaitsForBytesHoldsNoBufferWhileIdle) {
  for (const bool by_handler : {false, true}) {
    for (const bool closed_waiting : {false, true}) {
      SCOPED_TRACE(std::string(by_handler ? "handler wait" : "coroutine wait") +
                   (closed_waiting ? ", closed while waiting" : ", both ends shut"));
      ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
        Rig rig;
        auto [u, c] = co_await testing::socket_pair();
        auto [p, s] = co_await testing::socket_pair();
        rig.user = std::move(u);
        rig.server = std::move(s);
        ReadinessStream* stream = nullptr;
        HandlerReadinessStream* keeper = nullptr;
        if (by_handler) {
          auto made = std::make_unique<HandlerReadinessStream>(std::move(c));
          stream = keeper = made.get();
          rig.plain_client = std::move(made);
        } else {
          auto made = std::make_unique<ReadinessStream>(std::move(c));
          stream = made.get();
          rig.plain_client = std::move(made);
        }
        rig.plain_upstream = std::make_unique<koru_common::TcpProxyStream>(std::move(p->socket()));
        co_await rig.start();
        co_await testing::yield(50);
        EXPECT_FALSE(rig.buffers.held(0));
        if (keeper != nullptr) {
          EXPECT_EQ(keeper->held, 1);
        }
        // Bursts with quiet between them: the client's direction holds its
        // buffer only while bytes wait, and every byte arrives in order.
        std::string sent;
        for (int burst = 0; burst < 3; ++burst) {
          const std::string up = pattern(3000 + 2000 * burst, char('a' + burst));
          sent += up;
          CO_ASSERT_TRUE(co_await koru_common::write_all(*rig.user, bytes_of(up)));
          std::string got(up.size(), '\0');
          CO_ASSERT_TRUE(co_await koru_common::read_exact(*rig.server, room_of(got)));
          EXPECT_EQ(got, up);
          EXPECT_TRUE(co_await testing::yield_until([&] { return !rig.buffers.held(0); }));
          if (keeper != nullptr) {
            EXPECT_TRUE(co_await testing::yield_until([&] { return keeper->held == 1; }));
          }
        }
        if (keeper != nullptr) {
          EXPECT_EQ(stream->coroutine_waits, 0);
        } else {
          EXPECT_GE(stream->coroutine_waits, 3);
        }
        if (closed_waiting) {
          rig.counters->close();
        } else {
          co_await rig.user->shutdown();
          co_await rig.server->shutdown();
        }
        EXPECT_TRUE(co_await rig.ended());
        CO_ASSERT_TRUE(rig.result->has_value());
        EXPECT_EQ((*rig.result)->up, sent.size());
        EXPECT_EQ((*rig.result)->closed, closed_waiting);
        if (keeper != nullptr) {
          EXPECT_EQ(keeper->held, 0);
        }
      }));
    }
  }
}

// An upstream with a WriteBytes path: it checks that the headroom in front of
// each payload is zeroed, and takes at most `max_take` payload bytes a call.
class FramingStream final : public koru_common::ProxyStream, public koru_common::WriteBytes {
 public:
  explicit FramingStream(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  std::size_t chunks = 0;
  bool dirty_headroom = false;
  bool offer = true;
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    IoResult<std::size_t> r = co_await inner_->read(buf);
    co_return r;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    IoResult<std::size_t> r = co_await inner_->write(data);
    co_return r;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override {
    IoResult<void> r = co_await inner_->shutdown();
    co_return r;
  }
  koru_common::WriteBytes* write_bytes_path() noexcept override { return offer ? this : nullptr; }
  std::size_t headroom() const noexcept override { return 16; }
  asio::awaitable<IoResult<std::size_t>> write_bytes(std::span<std::uint8_t> chunk) override {
    ++chunks;
    dirty_headroom =
        dirty_headroom || std::any_of(chunk.begin(), chunk.begin() + 16, [](auto b) { return b != 0; });
    std::fill_n(chunk.begin(), 16, std::uint8_t(0xee));  // a header written in place
    const auto payload = chunk.subspan(16, std::min<std::size_t>(chunk.size() - 16, 10000));
    IoResult<void> w = co_await koru_common::write_all(*inner_, payload);
    if (!w) co_return koru_common::fail(std::move(w.error()));
    co_return payload.size();
  }

 private:
  koru_common::ProxyStreamPtr inner_;
};

TEST(Relay, AWriteBytesUpstreamGetsWholeChunksBehindItsHeadroomAfter128KiB) {
  for (bool lose_path : {false, true}) {
    SCOPED_TRACE(lose_path ? "path lost" : "path kept");
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      auto [u, c] = co_await testing::socket_pair();
      auto [p, server] = co_await testing::socket_pair();
      FramingStream upstream(std::move(p));
      RelayBuffers buffers;
      auto counters = std::make_shared<ConnCounters>();
      std::optional<IoResult<RelayTotals>> result;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            CounterSinks sinks{counters, nullptr};
            result = co_await relay_bidirectional(*c, upstream, buffers, std::move(sinks),
                                                  std::chrono::seconds(0), nullptr);
          },
          asio::detached);
      const std::string up = pattern(300 * 1024, 'w');
      if (!lose_path) {
        asio::co_spawn(ex, testing::send_and_shut(*u, up), asio::detached);
        asio::co_spawn(ex, testing::send_and_shut(*server, ""), asio::detached);
        EXPECT_EQ(co_await testing::read_all(*server), up);
        EXPECT_TRUE(co_await testing::yield_until([&] { return result.has_value(); }));
        CO_ASSERT_TRUE(result->has_value());
        EXPECT_GT(upstream.chunks, 0u);
        EXPECT_FALSE(upstream.dirty_headroom);
        EXPECT_EQ(counters->upload.load(), std::int64_t(up.size()));  // payload only, never the headroom
      } else {
        co_await koru_common::write_all(*u,
                                        std::span<const std::uint8_t>(  // past the switch...
                                            reinterpret_cast<const std::uint8_t*>(up.data()), 140 * 1024));
        EXPECT_TRUE(co_await testing::yield_until([&] { return upstream.chunks > 0; }));
        upstream.offer = false;  // ...then the path goes away
        co_await koru_common::write_all(
            *u, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(up.data()), 70000));
        EXPECT_TRUE(co_await testing::yield_until([&] { return result.has_value(); }));
        CO_ASSERT_TRUE(result.has_value() && !result->has_value());
        EXPECT_EQ(result->error().message(),
                  "client-to-proxy: writer lost its WriteBytes path mid-direction");
      }
    }));
  }
}

TEST(Relay, FailingWritersEndTheRelayAndOnlyWrittenBytesCount) {
  struct Case {
    const char* name;
    bool zero;
    std::size_t budget;
    IoErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"zero-length write", true, SIZE_MAX, IoErrorKind::WriteZero,
       "client-to-proxy: write zero bytes to writer"},
      {"fails after 5000 bytes", false, 5000, IoErrorKind::BrokenPipe, "client-to-proxy: budget spent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      Rig rig;
      co_await rig.open();
      rig.upstream->zero = c.zero;
      rig.upstream->budget = c.budget;
      co_await rig.start();
      co_await testing::send_and_shut(*rig.user, pattern(20000, 'q'));
      EXPECT_TRUE(co_await rig.ended());
      CO_ASSERT_FALSE(rig.result->has_value());
      EXPECT_EQ(rig.result->error().kind(), c.kind);
      EXPECT_EQ(rig.result->error().message(), c.message);
      const std::int64_t written = c.zero ? 0 : std::int64_t(c.budget);
      EXPECT_EQ(rig.counters->upload.load(), written);
      EXPECT_EQ(rig.totals.upload.load(), std::uint64_t(written));
      rig.upstream.reset();
      EXPECT_EQ(co_await testing::read_n(*rig.server, 30000), pattern(20000, 'q').substr(0, written));
    }));
  }
}

// A client stream that lends what it received, as the TUN stack's connection
// does: it takes the socket's bytes into chunks of its own (of varied sizes,
// so a loan holds many slices and a short write stops inside one), serves
// the first `read_first` bytes through read() before it lends at all, and
// keeps what the relay reports consumed.
class LendingStream final : public ReadinessStream,
                            public koru_common::ReadLending,
                            public koru_common::ReadLender {
 public:
  LendingStream(std::unique_ptr<testing::TcpStream> inner, std::size_t read_first)
      : ReadinessStream(std::move(inner)), read_first_(read_first) {}
  std::size_t consumed_total = 0;
  std::size_t loans = 0;
  bool over_consumed = false;  // consumed() beyond the last loan

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    IoResult<std::size_t> n = co_await inner_->read(buf.first(std::min(buf.size(), read_first_ - read_)));
    if (n) read_ += *n;
    co_return n;
  }
  bool readable_now() const noexcept override {
    return !held_.empty() || ended_ || ReadinessStream::readable_now();
  }
  ReadLender* lender_now() noexcept override { return read_ < read_first_ ? nullptr : this; }
  IoResult<Loan> lend(std::size_t max) override {
    ++loans;
    while (held_.size() < kMaxSlices && !ended_) {
      std::string chunk(1000 + 37 * (taken_++ % 60), '\0');
      const auto got = koru_common::receive_now(inner_->socket().native_handle(), room_of(chunk));
      if (!got) break;
      if (!*got) error_ = got->error();
      if (!*got || **got == 0) {
        ended_ = true;
        break;
      }
      chunk.resize(**got);
      held_.push_back(std::move(chunk));
    }
    slices_.clear();
    lent_ = 0;
    std::size_t at = front_at_;
    for (const std::string& chunk : held_) {
      if (lent_ == max) break;
      const std::size_t n = std::min(chunk.size() - at, max - lent_);
      slices_.push_back(bytes_of(chunk).subspan(at, n));
      lent_ += n;
      at = 0;
    }
    if (lent_ == 0 && error_) return koru_common::fail(*error_);
    return Loan{slices_, lent_, lent_ == 0 && ended_};
  }
  void consumed(std::size_t n) override {
    if (n > lent_) over_consumed = true;
    lent_ = 0;
    consumed_total += n;
    while (n > 0 && !held_.empty()) {
      const std::size_t m = std::min(n, held_.front().size() - front_at_);
      front_at_ += m;
      n -= m;
      if (front_at_ == held_.front().size()) {
        held_.erase(held_.begin());
        front_at_ = 0;
      }
    }
  }

 private:
  std::size_t read_first_;
  std::size_t read_ = 0;
  std::vector<std::string> held_;
  std::size_t front_at_ = 0;  // consumed bytes of held_.front()
  std::size_t taken_ = 0;
  bool ended_ = false;
  std::optional<koru_common::IoError> error_;
  std::vector<std::span<const std::uint8_t>> slices_;
  std::size_t lent_ = 0;
};

TEST(Relay, ALendingClientsBytesGoToAPlainUpstreamAndCountAsReadOnlyWhenWritten) {
  struct Case {
    const char* name;
    std::size_t up;
    std::size_t read_first;  // served by read() before the stream lends
    int send_buffer;         // of the upstream socket; 0: the system's
    bool reset = false;      // the server resets after reading 100,000 bytes
  };
  const Case cases[] = {
      {"lends from the first byte", 300 * 1024, 0, 0},
      {"reads a prefix, then lends", 300 * 1024, 5000, 0},
      {"short writes into a small send buffer", 1 << 20, 0, 4096},
      {"the server resets midway", 1 << 20, 0, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      auto [user, near_client] = co_await testing::socket_pair();
      auto [near_upstream, server] = co_await testing::socket_pair();
      if (c.send_buffer > 0) {
        ::setsockopt(near_upstream->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &c.send_buffer,
                     sizeof c.send_buffer);
      }
      auto lending = std::make_unique<LendingStream>(std::move(near_client), c.read_first);
      LendingStream& client = *lending;
      koru_common::TcpProxyStream upstream(std::move(near_upstream->socket()));
      RelayBuffers buffers;
      auto counters = std::make_shared<ConnCounters>();
      std::optional<IoResult<RelayTotals>> result;
      RelayEnding ending;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            CounterSinks sinks{counters, nullptr};
            result = co_await relay_bidirectional(client, upstream, buffers, std::move(sinks),
                                                  std::chrono::seconds(0), nullptr, &ending);
          },
          asio::detached);
      const std::string up = pattern(c.up, 'l');
      bool sent = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            co_await testing::send_and_shut(*user, up);
            sent = true;
          },
          asio::detached);
      std::string got;
      if (c.reset) {
        got = co_await testing::read_n(*server, 100000);
        const linger hard{1, 0};
        ::setsockopt(server->socket().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        server.reset();
      } else {
        asio::co_spawn(ex, testing::send_and_shut(*server, ""), asio::detached);
        got = co_await testing::read_all(*server);
      }
      EXPECT_TRUE(co_await testing::yield_until([&] { return result.has_value(); }));
      CO_ASSERT_TRUE(result.has_value());
      EXPECT_GT(client.loans, 0u);
      EXPECT_FALSE(client.over_consumed);
      EXPECT_FALSE(buffers.held(0));
      // What the relay reports consumed is what the upstream's socket took.
      EXPECT_EQ(client.consumed_total + std::min(c.read_first, c.up), ending.up);
      EXPECT_EQ(counters->upload.load(), std::int64_t(ending.up));
      if (c.reset) {
        CO_ASSERT_FALSE(result->has_value());
        EXPECT_EQ(ending.failed, RelayEnding::Failed::Upstream);
        EXPECT_LT(ending.up, c.up);
        EXPECT_EQ(got, up.substr(0, got.size()));
      } else {
        CO_ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->up, c.up);
        EXPECT_EQ(got, up);
      }
      lending.reset();  // a sender the relay left with bytes to send fails now
      EXPECT_TRUE(co_await testing::yield_until([&] { return sent; }));
    }));
  }
}

// A client that lends its own buffers to be read into, as the TUN stack's
// connection does: a lent write sends the lent buffer's first bytes; after
// each, the buffer is scribbled over, so bytes the relay left in an old
// lent buffer would arrive wrong. After `fail_after` lent writes the next
// one fails (nothing of it is sent).
class BufferLendingClient final : public koru_common::ProxyStream, public koru_common::WriteBytes {
 public:
  explicit BufferLendingClient(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  std::size_t copied = 0;  // bytes that came through write()
  std::size_t lent_writes = 0;
  std::size_t fail_after = SIZE_MAX;
  bool out = false;  // a buffer is lent
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    return inner_->read(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    IoResult<std::size_t> r = co_await inner_->write(data);
    if (r) copied += *r;
    co_return r;
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  koru_common::WriteBytes* write_bytes_path() noexcept override { return this; }
  std::size_t headroom() const noexcept override { return 0; }
  asio::awaitable<IoResult<std::size_t>> write_bytes(std::span<std::uint8_t> chunk) override {
    return write(chunk);
  }
  bool lends_buffers() const noexcept override { return true; }
  std::span<std::uint8_t> lend_buffer() override {
    out = true;
    return buffer_;
  }
  asio::awaitable<IoResult<void>> write_lent(std::size_t n) override {
    if (!out || n == 0 || n > buffer_.size())
      co_return koru_common::fail(koru_common::IoError(IoErrorKind::InvalidInput, "nothing lent"));
    out = false;
    if (lent_writes == fail_after)
      co_return koru_common::fail(koru_common::IoError(IoErrorKind::BrokenPipe, "lent write refused"));
    ++lent_writes;
    IoResult<void> w =
        co_await koru_common::write_all(*inner_, std::span<const std::uint8_t>(buffer_.data(), n));
    std::fill(buffer_.begin(), buffer_.end(), std::uint8_t(0xee));
    co_return w;
  }
  void return_lent() noexcept override { out = false; }

 private:
  koru_common::ProxyStreamPtr inner_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(20000, 0xee);  // no size the relay uses
};

// From a plain socket or a stream into a client that lends buffers: past
// 128 KiB every read goes into a lent buffer and is handed over whole; while
// a socket or a stream that can wait for bytes without a buffer is empty no
// buffer stays lent; a failed lent write ends the relay with only the bytes
// before it counted, and they are what the client got.
TEST(Relay, AWriterThatLendsBuffersGetsEachReadWholeAfter128KiB) {
  enum class Reader { Socket, Ready, Stream };
  struct Case {
    const char* name;
    Reader reader;
    std::size_t first, rest;  // bytes down before a pause, then after it
    std::size_t fail_after;
  };
  const Case cases[] = {
      {"plain socket, four megabytes with a pause past the switch", Reader::Socket, 300 * 1024, 4 << 20,
       SIZE_MAX},
      {"plain socket, a lent write fails", Reader::Socket, 300 * 1024, 1 << 20, 12},
      {"stream that waits for bytes, a pause past the switch", Reader::Ready, 300 * 1024, 1 << 20, SIZE_MAX},
      {"other stream, a pause past the switch", Reader::Stream, 300 * 1024, 1 << 20, SIZE_MAX},
      {"other stream, a lent write fails", Reader::Stream, 300 * 1024, 1 << 20, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      Rig rig;
      auto [u, near] = co_await testing::socket_pair();
      auto [p, s] = co_await testing::socket_pair();
      rig.user = std::move(u);
      rig.server = std::move(s);
      auto lending = std::make_unique<BufferLendingClient>(std::move(near));
      BufferLendingClient& client = *lending;
      client.fail_after = c.fail_after;
      rig.plain_client = std::move(lending);
      if (c.reader == Reader::Socket) {
        rig.plain_upstream = std::make_unique<koru_common::TcpProxyStream>(std::move(p->socket()));
      } else if (c.reader == Reader::Ready) {
        rig.plain_upstream = std::make_unique<ReadinessStream>(std::move(p));
      } else {
        rig.plain_upstream = std::move(p);
      }
      co_await rig.start();
      co_await rig.user->shutdown();  // the client sends nothing
      const std::string down = pattern(c.first + c.rest, 'L');
      CO_ASSERT_TRUE(co_await koru_common::write_all(*rig.server, bytes_of(down.substr(0, c.first))));
      std::string got = co_await testing::read_n(*rig.user, c.first);
      EXPECT_EQ(got, down.substr(0, c.first));
      EXPECT_LE(client.copied, kGrowAfter + kInitialBuffer);  // the rest came in lent buffers
      EXPECT_GT(client.lent_writes, 0u);
      if (c.reader != Reader::Stream) {
        EXPECT_TRUE(co_await testing::yield_until([&] { return !client.out; }))
            << "a buffer stays lent while idle";
      }
      EXPECT_FALSE(rig.result.has_value());
      asio::co_spawn(co_await asio::this_coro::executor,
                     testing::send_and_shut(*rig.server, down.substr(c.first)), asio::detached);
      if (c.fail_after == SIZE_MAX) {
        got += co_await testing::read_all(*rig.user);
        EXPECT_TRUE(co_await rig.ended());
      } else {
        // The failed relay leaves its streams to their owner: closed, the
        // client's far end reads what was written, then the end.
        EXPECT_TRUE(co_await rig.ended());
        EXPECT_EQ(client.lent_writes, c.fail_after);
        rig.plain_upstream.reset();
        rig.plain_client.reset();
        got += co_await testing::read_all(*rig.user);
      }
      if (c.fail_after == SIZE_MAX) {
        CO_ASSERT_TRUE(rig.result->has_value());
        EXPECT_EQ((*rig.result)->down, down.size());
        EXPECT_TRUE(got == down);
      } else {
        CO_ASSERT_FALSE(rig.result->has_value());
        EXPECT_EQ(rig.result->error().message(), "proxy-to-client: lent write refused");
        EXPECT_LT(got.size(), down.size());
        EXPECT_TRUE(got == down.substr(0, got.size()));
      }
      EXPECT_EQ(rig.counters->download.load(), std::int64_t(got.size()));
      EXPECT_EQ(rig.totals.download.load(), got.size());
    }));
  }
}

TEST(Relay, OneSideFinishedEndsAfterThirtyQuietSecondsOfTheOther) {
  ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
    Rig rig;
    co_await rig.open();
    co_await rig.start(std::chrono::seconds(0));
    co_await rig.user->shutdown();  // the client finished; the server stays open
    EXPECT_TRUE(co_await rig.armed());
    rig.clock->advance(std::chrono::seconds(20));
    co_await koru_common::write_all(
        *rig.server, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("z"), 1));
    EXPECT_EQ(co_await testing::read_n(*rig.user, 1), "z");  // written at t=20
    rig.clock->advance(std::chrono::seconds(10));            // t=30: the byte moved the deadline to 50
    EXPECT_TRUE(co_await rig.armed());
    EXPECT_FALSE(rig.result.has_value());
    rig.clock->advance(std::chrono::seconds(19));  // t=49
    co_await testing::yield(50);
    EXPECT_FALSE(rig.result.has_value());
    rig.clock->advance(std::chrono::seconds(1));  // t=50
    EXPECT_TRUE(co_await rig.ended());
    CO_ASSERT_TRUE(rig.result->has_value());
    EXPECT_EQ((*rig.result)->up, 0u);
    EXPECT_EQ((*rig.result)->down, 1u);
  }));
}

// An upstream whose server takes only what the test lets through: past its
// allowance a write waits until the test opens the gate (a byte on the gate
// socket), as a write to a server that reads nothing does.
class HeldUpstream final : public koru_common::ProxyStream {
 public:
  HeldUpstream(std::unique_ptr<TcpStream> inner, std::unique_ptr<TcpStream> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::size_t allowance = 0;

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    while (allowance == 0) {
      asio::error_code ec;
      co_await gate_->socket().async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return koru_common::fail(koru_common::IoError::from_error_code(ec));
      char drained[64];
      (void)::recv(gate_->socket().native_handle(), drained, sizeof(drained), MSG_DONTWAIT);
    }
    IoResult<std::size_t> n = co_await inner_->write(data.first(std::min(data.size(), allowance)));
    if (n) allowance -= *n;
    co_return n;
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  std::unique_ptr<TcpStream> inner_, gate_;
};

// A client stream that tells what its peer did, as the TUN stack's
// connection does (PeerWatch, no plain socket; its bytes through its
// readiness): the test sets the news as the stack does from the client's
// segments, and raises the wait.
class WatchedClient final : public koru_common::ProxyStream,
                            public koru_common::StreamReadiness,
                            public koru_common::PeerWatch {
 public:
  explicit WatchedClient(koru_common::ProxyStreamPtr inner) : inner_(std::move(inner)) {}
  koru_common::PeerState news;
  void tell() { changed_.notify(); }

  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    return inner_->read(buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    return inner_->write(data);
  }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }
  bool waits_readable() const noexcept override { return true; }
  bool readable_now() const noexcept override { return koru_common::readable_now(*inner_); }
  asio::awaitable<void> wait_readable() override { return koru_common::wait_readable(*inner_); }
  bool watches_peer() const noexcept override { return true; }
  koru_common::PeerState peer_state() const noexcept override { return news; }
  asio::awaitable<void> wait_peer() override {
    while (news.error == 0 && !news.hung_up) {
      co_await changed_.wait();
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  koru_common::ProxyStreamPtr inner_;
  koru_common::sync::Notify changed_;
};

// A client that ends while its upload waits on a server that reads nothing
// and says nothing: one direction sits in the upload's write, the other in
// the server's read, and only what the client tells of its peer (a plain
// socket's state, a watching stream's news) shows it go. A reset ends the
// relay at once; a FIN behind the bytes still to go is a half-close, which
// ends it once nothing has moved either way for thirty seconds (looked at
// each thirty seconds from the last movement); a client still open keeps it.
TEST(Relay, AClientThatEndsWhileItsUploadWaitsOnTheServerIsSeen) {
  enum class End : std::uint8_t { Reset, Fin, FinAt100 };
  struct Case {
    const char* name;
    End end;
    bool server_takes_at_20;  // the server takes some more bytes at t=20
    int ends_at;              // seconds on the clock
  };
  const Case cases[] = {
      {"a reset ends it at once", End::Reset, false, 0},
      {"a FIN behind the upload ends it after thirty quiet seconds", End::Fin, false, 30},
      {"bytes the server takes at t=20 move the end to t=50", End::Fin, true, 50},
      {"a client still open keeps it; its FIN at t=100 ends it at t=120", End::FinAt100, false, 120},
  };
  const auto unsent = [](asio::ip::tcp::socket& socket) {
    int n = -1;
    return ::ioctl(socket.native_handle(), SIOCOUTQ, &n) == 0 ? n : -1;
  };
  const auto fin_arrived = [](asio::ip::tcp::socket& socket) {
    pollfd p{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
  };
  constexpr std::size_t kUpload = 512 * 1024;
  constexpr std::size_t kTaken = 16 * 1024;  // what the server takes at first
  // Each case with a plain socket, then with a stream that watches its peer.
  for (std::size_t run = 0; run < 2 * std::size(cases); ++run) {
    const bool watched = run >= std::size(cases);
    const Case& c = cases[run % std::size(cases)];
    SCOPED_TRACE(watched ? "a stream that watches its peer" : "a plain socket");
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      Rig rig;
      co_await rig.open_plain();
      auto [near_server, server] = co_await testing::socket_pair();
      auto [gate, gate_opener] = co_await testing::socket_pair();
      rig.server = std::move(server);
      auto held = std::make_unique<HeldUpstream>(std::move(near_server), std::move(gate));
      HeldUpstream& upstream = *held;
      upstream.allowance = kTaken;
      rig.plain_upstream = std::move(held);
      // The relay's side of the client holds all of the upload the server
      // does not take, so that none of it stays with the client.
      asio::ip::tcp::socket& near_client = *rig.plain_client->plain_socket();
      asio::ip::tcp::socket& user = rig.user->socket();
      WatchedClient* watching = nullptr;
      if (watched) {
        auto wrapped = std::make_unique<WatchedClient>(std::move(rig.plain_client));
        watching = wrapped.get();
        rig.plain_client = std::move(wrapped);
      }
      const int room = 2 * int(kUpload);
      EXPECT_EQ(::setsockopt(near_client.native_handle(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room)), 0);
      co_await rig.start();
      const std::string up = pattern(kUpload, 'u');
      user.native_non_blocking(true);
      std::size_t sent = 0;
      EXPECT_TRUE(co_await testing::yield_until([&] {
        const ssize_t n = ::send(user.native_handle(), up.data() + sent, up.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += std::size_t(n);
        return sent == up.size() && unsent(user) == 0;
      }));
      // The relay's upload waits on the server, the rest unread in its socket.
      EXPECT_TRUE(co_await testing::yield_until([&] {
        return rig.counters->upload.load() == std::int64_t(kTaken) && rig.clock->waiting() > 0;
      }));
      if (c.end == End::Reset) {
        const linger abort_on_close{1, 0};
        ::setsockopt(user.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        user.close();
        if (watching != nullptr) {
          watching->news.error = ECONNRESET;
          watching->tell();
        }
        CO_ASSERT_TRUE(co_await rig.ended());
        CO_ASSERT_FALSE(rig.result->has_value());
        EXPECT_EQ(rig.result->error().kind(), IoErrorKind::ConnectionReset);
        co_return;
      }
      const auto client_ends = [&]() -> asio::awaitable<void> {
        ::shutdown(user.native_handle(), SHUT_WR);
        EXPECT_TRUE(co_await testing::yield_until([&] { return fin_arrived(near_client); }));
        if (watching != nullptr) watching->news.fin = true;
      };
      if (c.end == End::Fin) co_await client_ends();
      int t = 0;
      for (const int step : {20, 29, 30, 49, 50, 60, 90, 100, 119, 120}) {
        rig.clock->advance(std::chrono::seconds(step - t));
        t = step;
        if (step == 20 && c.server_takes_at_20) {
          upstream.allowance += 8192;
          CO_ASSERT_TRUE(co_await koru_common::write_all(*gate_opener, bytes_of("g")));
          EXPECT_TRUE(co_await testing::yield_until(
              [&] { return rig.counters->upload.load() == std::int64_t(kTaken + 8192); }));
        }
        if (step == 100 && c.end == End::FinAt100) co_await client_ends();
        if (step < c.ends_at) {
          co_await testing::yield(50);
          SCOPED_TRACE(step);
          CO_ASSERT_FALSE(rig.result.has_value());
          continue;
        }
        CO_ASSERT_TRUE(co_await rig.ended());
        CO_ASSERT_TRUE(rig.result->has_value());
        EXPECT_EQ((*rig.result)->up, kTaken + (c.server_takes_at_20 ? 8192 : 0));
        EXPECT_EQ((*rig.result)->down, 0u);
        co_return;
      }
      ADD_FAILURE() << "never ended";
    }));
  }
}

// The dial's count handed to the relay lasts while the upstream has not
// answered, however much the client uploads, and goes at the server's first
// byte, at its end, or with the relay's end, whichever reader the upstream
// is: a plain socket, a stream that waits for bytes without a buffer, or one
// that can only be read. The relay goes on as before once it is gone.
TEST(Relay, TheUnansweredCountGoesAtTheServersFirstByteOrTheRelaysEnd) {
  enum class Upstream { Socket, Ready, Stream };
  enum class Answer { Byte, End, None };
  for (const Upstream kind : {Upstream::Socket, Upstream::Ready, Upstream::Stream}) {
    for (const Answer answer : {Answer::Byte, Answer::End, Answer::None}) {
      SCOPED_TRACE(::testing::Message() << "upstream " << int(kind) << ", answer " << int(answer));
      ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
        Rig rig;
        auto [u, c] = co_await testing::socket_pair();
        auto [p, srv] = co_await testing::socket_pair();
        rig.user = std::move(u);
        rig.server = std::move(srv);
        rig.plain_client = std::make_unique<koru_common::TcpProxyStream>(std::move(c->socket()));
        switch (kind) {
          case Upstream::Socket:
            rig.plain_upstream = std::make_unique<koru_common::TcpProxyStream>(std::move(p->socket()));
            break;
          case Upstream::Ready:
            rig.plain_upstream = std::make_unique<ReadinessStream>(std::move(p));
            break;
          case Upstream::Stream:
            rig.plain_upstream = std::make_unique<ShapedStream>(std::move(p));
            break;
        }
        auto count = std::make_shared<int>(0);
        const std::weak_ptr<int> counted = count;
        rig.unanswered = std::move(count);
        co_await rig.start();
        // The client's request reaches the server, which says nothing.
        const std::string request = pattern(6000, 'q');
        CO_ASSERT_TRUE(co_await koru_common::write_all(*rig.user, bytes_of(request)));
        EXPECT_EQ(co_await testing::read_n(*rig.server, request.size()), request);
        co_await testing::yield(50);
        EXPECT_FALSE(counted.expired()) << "let go before the server answered";
        switch (answer) {
          case Answer::Byte: {
            CO_ASSERT_TRUE(co_await koru_common::write_all(*rig.server, bytes_of("!")));
            EXPECT_EQ(co_await testing::read_n(*rig.user, 1), "!");
            EXPECT_TRUE(co_await testing::yield_until([&] { return counted.expired(); }));
            // The exchange goes on both ways.
            CO_ASSERT_TRUE(co_await koru_common::write_all(*rig.user, bytes_of("more")));
            EXPECT_EQ(co_await testing::read_n(*rig.server, 4), "more");
            CO_ASSERT_TRUE(co_await koru_common::write_all(*rig.server, bytes_of("answer")));
            EXPECT_EQ(co_await testing::read_n(*rig.user, 6), "answer");
            co_await rig.user->shutdown();
            co_await rig.server->shutdown();
            break;
          }
          case Answer::End:
            co_await rig.server->shutdown();
            EXPECT_TRUE(co_await testing::yield_until([&] { return counted.expired(); }));
            co_await rig.user->shutdown();
            break;
          case Answer::None:
            rig.counters->close();
            break;
        }
        EXPECT_TRUE(co_await rig.ended());
        EXPECT_TRUE(counted.expired());
        CO_ASSERT_TRUE(rig.result->has_value());
        EXPECT_EQ((*rig.result)->up, request.size() + (answer == Answer::Byte ? 4 : 0));
        EXPECT_EQ((*rig.result)->down, answer == Answer::Byte ? 7u : 0u);
      }));
    }
  }
}

TEST(Relay, TheConnectionsCloseEndsItWithTheTotalsSoFar) {
  for (bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first ? "closed before the relay" : "closed while relaying");
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      Rig rig;
      co_await rig.open_plain();
      if (closed_first) rig.counters->close();
      co_await rig.start();
      if (!closed_first) {
        co_await koru_common::write_all(*rig.user, bytes_of("ping"));
        EXPECT_EQ(co_await testing::read_n(*rig.server, 4), "ping");
        // The API closes connections from a thread of its own.
        std::thread api([&] { rig.counters->close(); });
        api.join();
      }
      EXPECT_TRUE(co_await rig.ended());
      CO_ASSERT_TRUE(rig.result->has_value());
      EXPECT_TRUE((*rig.result)->closed);
      EXPECT_EQ((*rig.result)->up, closed_first ? 0u : 4u);
    }));
  }
}

TEST(Relay, IdleTimeoutOnlyWhenConfigured) {
  ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
    Rig rig;
    co_await rig.open();
    co_await rig.start(std::chrono::seconds(10));
    EXPECT_TRUE(co_await rig.armed());
    rig.clock->advance(std::chrono::seconds(9));
    co_await testing::yield(50);
    EXPECT_FALSE(rig.result.has_value());
    rig.clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(co_await rig.ended());
    CO_ASSERT_FALSE(rig.result->has_value());
    EXPECT_EQ(rig.result->error().kind(), IoErrorKind::TimedOut);
    EXPECT_EQ(rig.result->error().message(), "relay idle timeout");
  }));
  // No idle timeout: an hour of silence changes nothing, and an idle relay
  // waits on no clock, also between plain sockets (whose client the watch
  // keeps an eye on once the upload has bytes to wait with).
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain sockets" : "streams");
    ASSERT_TRUE(testing::run_bounded([&]() -> asio::awaitable<void> {
      Rig rig;
      if (plain) {
        co_await rig.open_plain();
      } else {
        co_await rig.open();
      }
      co_await rig.start();
      co_await testing::yield(50);
      EXPECT_EQ(rig.clock->waiting(), 0u);
      rig.clock->advance(std::chrono::hours(1));
      co_await testing::yield(50);
      EXPECT_FALSE(rig.result.has_value());
      EXPECT_EQ(rig.clock->waiting(), 0u);
      co_await rig.user->shutdown();
      co_await rig.server->shutdown();
      EXPECT_TRUE(co_await rig.ended());
      EXPECT_TRUE(rig.result->has_value());
    }));
  }
}

}  // namespace
}  // namespace koru_tunnel::relay
