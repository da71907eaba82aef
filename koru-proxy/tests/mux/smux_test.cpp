// The smux client session against a scripted server on an in-memory pipe,
// on a clock the tests drive.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/time/clock.hpp>
#include <koru_transport/smux.hpp>
#include <koru_transport/stream_inbox.hpp>

#include "support/peers.hpp"

namespace {

namespace smux = koru_transport::smux;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using koru_common::IoErrorKind;
using koru_common::ProxyStream;
using koru_common::ProxyStreamPtr;

asio::awaitable<void> settle(int rounds = 200) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes frame(std::uint8_t cmd, std::uint32_t id, std::string_view payload = {}) {
  auto b = text(payload);
  return smux::encode_frame(cmd, id, b);
}

struct Frame {
  smux::Header h;
  Bytes payload;
};

asio::awaitable<Frame> read_frame(ProxyStream& far) {
  std::array<std::uint8_t, 8> h{};
  auto r = co_await koru_common::read_exact(far, h);
  EXPECT_TRUE(r);
  Frame f{smux::decode_header(h), {}};
  f.payload.resize(f.h.length);
  if (f.h.length) {
    auto got = co_await koru_common::read_exact(far, f.payload);
    EXPECT_TRUE(got);
  }
  co_return f;
}

// The frames the client has written so far (the far end is drained into it).
struct Harness {
  std::shared_ptr<koru_common::time::ManualTimeSource> clock =
      std::make_shared<koru_common::time::ManualTimeSource>();
  ProxyStreamPtr far;
  smux::SessionPtr session;

  // `capacity`: the bytes each way the pipe holds before a write waits.
  asio::awaitable<void> start(smux::SessionConfig cfg, std::size_t capacity = 1 << 23) {
    auto ex = co_await asio::this_coro::executor;
    auto [near, f] = koru_common::duplex_pipe(ex, capacity);
    far = std::move(f);
    session = smux::Session::create(ex, std::move(near), cfg, clock);
    co_await settle();
  }
  asio::awaitable<ProxyStreamPtr> open() {
    auto s = co_await smux::Session::open_stream(session);
    EXPECT_TRUE(s);
    auto syn = co_await read_frame(*far);
    EXPECT_EQ(syn.h.command, smux::kSyn);
    co_return s ? std::move(*s) : nullptr;
  }
  // (Bytes are made in here: GCC 12 may destroy a temporary of a co_await
  // expression twice.)
  asio::awaitable<void> send(Bytes b) {
    auto w = co_await koru_common::write_all(*far, b);
    EXPECT_TRUE(w);
    co_await settle();
  }
  asio::awaitable<void> send_frame(std::uint8_t cmd, std::uint32_t id, std::string_view payload = {}) {
    auto b = frame(cmd, id, payload);
    co_await send(std::move(b));
  }
  asio::awaitable<void> send_psh(std::uint32_t id, std::size_t total, std::size_t piece);
  asio::awaitable<void> advance(std::chrono::milliseconds d, std::chrono::milliseconds step = 100ms) {
    for (auto t = 0ms; t < d; t += step) {
      clock->advance(step);
      co_await settle(30);
    }
  }
};

Bytes psh_run(std::uint32_t id, std::size_t total, std::size_t piece) {
  Bytes out;
  for (std::size_t sent = 0; sent < total; sent += piece) {
    Bytes body(std::min(piece, total - sent));
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>((sent + i) * 7);
    auto f = smux::encode_frame(smux::kPsh, id, body);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

asio::awaitable<void> Harness::send_psh(std::uint32_t id, std::size_t total, std::size_t piece) {
  auto b = psh_run(id, total, piece);
  co_await send(std::move(b));
}

asio::awaitable<koru_common::IoResult<std::size_t>> write_text(ProxyStream& s, std::string_view t) {
  auto b = text(t);
  co_return co_await s.write(b);
}

Bytes pattern(std::size_t total) {
  Bytes b(total);
  for (std::size_t i = 0; i < total; ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  return b;
}

asio::awaitable<Bytes> read_n(ProxyStream& s, std::size_t n) {
  Bytes out(n);
  auto got1 = co_await koru_common::read_exact(s, out);
  EXPECT_TRUE(got1);
  co_return out;
}

bool run(std::function<asio::awaitable<void>()> body) {
  return proxy_test::run_bounded(std::move(body), 60s);
}

TEST(SmuxFrame, HeaderBytesOnTheWire) {
  struct Case {
    std::uint8_t cmd;
    std::uint32_t id;
    std::string payload;
    Bytes want;
  } cases[] = {
      {smux::kSyn, 1, "", {1, 0, 0, 0, 1, 0, 0, 0}},
      {smux::kFin, 3, "", {1, 1, 0, 0, 3, 0, 0, 0}},
      {smux::kPsh, 0x01020304, "ab", {1, 2, 2, 0, 4, 3, 2, 1, 'a', 'b'}},
      {smux::kNop, 0, "", {1, 3, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame(c.cmd, c.id, c.payload), c.want);
    std::array<std::uint8_t, 8> h{};
    std::copy_n(c.want.begin(), 8, h.begin());
    const auto d = smux::decode_header(h);
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.command, c.cmd);
    EXPECT_EQ(d.stream_id, c.id);
    EXPECT_EQ(d.length, c.payload.size());
  }
  auto f = smux::encode_frame(smux::kPsh, 1, Bytes(300, 'x'));
  EXPECT_EQ(f[2], 300 & 0xff);
  EXPECT_EQ(f[3], 300 >> 8);
}

TEST(SmuxSession, StreamsCarryDataBothWaysAndEndCleanly) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Harness h;
    co_await h.start({});
    auto a = co_await smux::Session::open_stream(h.session);
    auto b = co_await smux::Session::open_stream(h.session);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto f1 = co_await read_frame(*h.far);
    auto f2 = co_await read_frame(*h.far);
    EXPECT_EQ(f1.h.command, smux::kSyn);
    EXPECT_EQ(f1.h.stream_id, 1u);
    EXPECT_EQ(f2.h.stream_id, 3u);
    // A write takes at most one frame's worth.
    const Bytes big(100000, 'z');
    auto w = co_await (*a)->write(big);
    EXPECT_EQ(w.value_or(0), 32768u);
    auto got2 = co_await (*a)->flush();
    EXPECT_TRUE(got2);
    auto f3 = co_await read_frame(*h.far);
    EXPECT_EQ(f3.h.command, smux::kPsh);
    EXPECT_EQ(f3.h.stream_id, 1u);
    EXPECT_EQ(f3.payload.size(), 32768u);
    // Data for the other stream, for an unknown one (consumed exactly), an
    // empty PSH for an unknown one, a NOP, then this stream's data and FIN.
    const auto before = h.session->budget_available();
    Bytes all;
    for (const auto& f :
         {frame(smux::kPsh, 3, "to b"), frame(smux::kPsh, 9, "lost"), frame(smux::kPsh, 11, ""),
          frame(smux::kNop, 0), frame(smux::kPsh, 1, "0123456789abcdefghij"), frame(smux::kFin, 1)})
      all.insert(all.end(), f.begin(), f.end());
    co_await h.send(std::move(all));
    EXPECT_EQ(h.session->budget_available(), before - 24);
    std::array<std::uint8_t, 10> small{};
    auto r = co_await (*a)->read(small);
    EXPECT_EQ(std::string(small.begin(), small.begin() + static_cast<long>(r.value_or(0))), "0123456789");
    EXPECT_EQ(h.session->budget_available(), before - 14);
    auto got3 = co_await proxy_test::read_to_end(**a);
    EXPECT_EQ(got3, "abcdefghij");
    for (int i = 0; i < 2; ++i) {
      auto got4 = co_await (*a)->read(small);
      EXPECT_EQ(got4.value_or(99), 0u);
    }
    auto got5 = co_await read_n(**b, 4);
    EXPECT_EQ(to_string(got5), "to b");
    // Shutdown sends one FIN; a second is done at once; writing after fails.
    auto got6 = co_await (*b)->flush();
    EXPECT_TRUE(got6);  // nothing written: nothing queued
    auto got7 = co_await (*b)->shutdown();
    EXPECT_TRUE(got7);
    auto got8 = co_await (*b)->shutdown();
    EXPECT_TRUE(got8);
    auto late = co_await write_text(*(*b), "x");
    EXPECT_TRUE(!late && late.error().message() == "smux stream closed");
    b->reset();
    a->reset();  // FIN for stream 1 (not sent yet), none more for stream 3
    auto f4 = co_await read_frame(*h.far);
    auto f5 = co_await read_frame(*h.far);
    EXPECT_EQ(f4.h.command, smux::kFin);
    EXPECT_EQ(f4.h.stream_id, 3u);
    EXPECT_EQ(f5.h.command, smux::kFin);
    EXPECT_EQ(f5.h.stream_id, 1u);
    co_await h.send_frame(smux::kNop, 0);  // nothing else was queued in between
    EXPECT_FALSE(h.session->is_closed());
  }));
}

TEST(SmuxSession, BadServerFramesEndTheSession) {
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"version 2", {2, 2, 1, 0, 1, 0, 0, 0, 'x'}},
      {"SYN from the server", frame(smux::kSyn, 2)},
      {"FIN with payload", frame(smux::kFin, 1, "x")},
      {"NOP with payload", frame(smux::kNop, 0, "x")},
      {"window update of version 2", {1, 4, 0, 0, 1, 0, 0, 0}},
      {"carrier ends inside a header", {1, 2, 5}},
      {"carrier ends inside a payload", {1, 2, 5, 0, 1, 0, 0, 0, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Harness h;
      co_await h.start({});
      auto s = co_await h.open();
      co_await h.send_frame(smux::kPsh, 1, "kept");
      auto bad = c.bytes;
      co_await h.send(std::move(bad));
      (void)co_await h.far->shutdown();
      co_await settle();
      EXPECT_TRUE(h.session->is_closed());
      auto got9 = co_await read_n(*s, 4);
      EXPECT_EQ(to_string(got9), "kept");
      std::array<std::uint8_t, 4> buf{};
      auto r = co_await s->read(buf);
      EXPECT_TRUE(!r && r.error().kind() == IoErrorKind::BrokenPipe &&
                  r.error().message() == "smux session closed");
      auto w = co_await write_text(*s, "x");
      EXPECT_FALSE(w);
      auto again = co_await smux::Session::open_stream(h.session);
      EXPECT_TRUE(!again && again.error().message() == "smux session is closed");
    }));
  }
}

// A reader that stops for a while, however long, gets every byte once it
// reads again; a reader that keeps reading a little is never cut off, and
// neither waits for the other.
TEST(SmuxFlow, PausedAndSlowReadersGetEveryByte) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Harness h;
    co_await h.start({});
    auto paused = co_await h.open();
    auto slow = co_await h.open();
    co_await h.send_psh(1, 200 * 1024, 32768);
    co_await h.send_psh(3, 300 * 1024, 1000);
    for (int i = 0; i < 100; ++i) {  // 50 s: the paused reader rests 45 s, the slow one reads 100 bytes a tick
      co_await h.advance(500ms);
      std::array<std::uint8_t, 100> buf{};
      auto got10 = co_await slow->read(buf);
      EXPECT_TRUE(got10);
      if (i == 90) {
        auto all = co_await read_n(*paused, 200 * 1024);
        EXPECT_EQ(all, pattern(200 * 1024));
      }
    }
    EXPECT_FALSE(h.session->is_closed());
    auto w = co_await write_text(*slow, "still here");
    EXPECT_TRUE(w);
  }));
}

// A stream whose reader leaves more than its share unread and reads nothing
// for 500 ms is retired, and a session past its budget with no reader
// consuming retires the stream the frame was for: the reader gets what was
// queued, then the retirement error; the server gets its FIN; the session
// and its other streams go on, and what the retired stream held is given
// back once it goes.
TEST(SmuxFlow, StreamPastItsBoundIsRetiredAndTheSessionGoesOn) {
  struct Case {
    const char* what;
    std::uint64_t share;
    std::uint64_t budget;
    std::size_t sibling_bytes;  // the live stream's, sent first
    std::size_t kept;           // what the retired stream still reads
  } cases[] = {
      {"past the stream's share", 100 * 1024, 1u << 20, 10, 3 * 32768},
      {"past the session's budget", 1u << 20, 100 * 1024, 40 * 1024, 32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
      Harness h;
      smux::SessionConfig cfg;
      cfg.stream_receive_share = c.share;
      cfg.receive_budget = c.budget;
      co_await h.start(cfg);
      auto dead = co_await h.open();
      auto live = co_await h.open();
      co_await h.send_psh(3, c.sibling_bytes, 32768);
      co_await h.send_psh(1, 200 * 1024, 32768);
      auto before = co_await write_text(*dead, "a");  // the loop waits for the reader yet
      EXPECT_TRUE(before);
      co_await h.advance(600ms);
      auto w = co_await write_text(*dead, "b");
      EXPECT_TRUE(!w && w.error().kind() == IoErrorKind::ConnectionAborted);
      auto a = co_await read_frame(*h.far);
      EXPECT_EQ(a.h.command, smux::kPsh);
      auto fin = co_await read_frame(*h.far);
      EXPECT_EQ(fin.h.command, smux::kFin);
      EXPECT_EQ(fin.h.stream_id, 1u);
      auto kept = co_await read_n(*dead, c.kept);
      EXPECT_EQ(kept, pattern(c.kept));
      std::array<std::uint8_t, 8> buf{};
      auto r = co_await dead->read(buf);
      EXPECT_TRUE(!r && r.error().kind() == IoErrorKind::ConnectionAborted &&
                  r.error().message() == "smux stream retired: consumer stalled past its receive share");
      dead.reset();
      EXPECT_EQ(h.session->budget_available(), c.budget - c.sibling_bytes);
      co_await h.send_frame(smux::kPsh, 3, "fine");
      auto got = co_await read_n(*live, c.sibling_bytes + 4);
      EXPECT_EQ(to_string(got).substr(c.sibling_bytes), "fine");
      EXPECT_FALSE(h.session->is_closed());
      live.reset();
      EXPECT_EQ(h.session->budget_available(), c.budget);
    }));
  }
}

// Two sessions of one pool count against one budget: a stalled stream on
// session A holds it whole, and a download on session B, once no reader
// consumed for the stall time, evicts it from the other session and
// arrives whole. Session A sends the evicted stream's Fin at its next
// frame for it.
TEST(SmuxFlow, SessionsOfOnePoolShareOneBudget) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    constexpr std::size_t kPiece = 32768;
    auto share = std::make_shared<koru_transport::InboxShare>(4 * kPiece);
    smux::SessionConfig cfg;
    cfg.receive_share = share;
    Harness a, b;
    b.clock = a.clock;
    co_await a.start(cfg);
    co_await b.start(cfg);
    auto stalled = co_await a.open();
    auto live = co_await b.open();
    co_await a.send_psh(1, 4 * kPiece, kPiece);
    EXPECT_EQ(share->held(), 4 * kPiece);
    co_await b.send_psh(1, 10 * kPiece, kPiece);
    bool done = false;
    Bytes got;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          got = co_await read_n(*live, 10 * kPiece);
          done = true;
        },
        asio::detached);
    co_await settle();
    EXPECT_FALSE(done) << "the budget is full: the download waits";
    co_await b.advance(600ms);
    for (int i = 0; i < 100 && !done; ++i) co_await settle();
    EXPECT_TRUE(done);
    if (!done) co_return;
    EXPECT_EQ(got, pattern(10 * kPiece));
    std::array<std::uint8_t, 8> buf{};
    auto r = co_await stalled->read(buf);
    EXPECT_TRUE(!r && r.error().kind() == IoErrorKind::ConnectionAborted);
    co_await a.send_frame(smux::kPsh, 1, "late");
    auto fin = co_await read_frame(*a.far);
    EXPECT_EQ(fin.h.command, smux::kFin);
    EXPECT_EQ(fin.h.stream_id, 1u);
    EXPECT_FALSE(a.session->is_closed());
    EXPECT_FALSE(b.session->is_closed());
  }));
}

// A reader past its share that keeps reading, however slowly, is waited
// for: the receive loop holds back until it made room, and it gets every
// byte.
TEST(SmuxFlow, ReaderPastItsShareThatKeepsReadingGetsEveryByte) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Harness h;
    smux::SessionConfig cfg;
    cfg.stream_receive_share = 64 * 1024;
    co_await h.start(cfg);
    auto s = co_await h.open();
    co_await h.send_psh(1, 512 * 1024, 32768);
    Bytes all;
    while (all.size() < 512 * 1024) {
      co_await h.advance(400ms);  // under the stall time between reads
      Bytes buf(16 * 1024);
      auto n = co_await s->read(buf);
      EXPECT_TRUE(n);
      if (!n) co_return;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(all, pattern(512 * 1024));
    EXPECT_FALSE(h.session->is_closed());
  }));
}

// A read cancelled while it waits gives its buffer back: what arrives after
// goes to the next read, and nothing is written into the freed buffer
// (the sanitizer would see it).
TEST(SmuxFlow, CancelledWaitingReadLeavesTheBytesToTheNext) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Harness h;
    co_await h.start({});
    auto s = co_await h.open();
    auto ex = co_await asio::this_coro::executor;
    asio::cancellation_signal cancel;
    auto buf = std::make_unique<Bytes>(64);
    std::optional<koru_common::IoResult<std::size_t>> first;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { first = co_await s->read(*buf); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await settle();
    EXPECT_FALSE(first);
    cancel.emit(asio::cancellation_type::all);
    co_await settle();
    EXPECT_TRUE(first && !*first && first->error().kind() == IoErrorKind::Interrupted);
    buf.reset();
    co_await h.send_frame(smux::kPsh, 1, "after the cancel");
    auto got = co_await read_n(*s, 16);
    EXPECT_EQ(to_string(got), "after the cancel");
  }));
}

// A write lends its bytes to the frame until the carrier has written them.
// Cancelled while its frame still waits behind another on a carrier that
// takes nothing, it is withdrawn: it fails with Interrupted, none of its
// bytes go out, and its buffer may go at once. Cancelled once the carrier
// write holding its frame began, it ends with that write, every byte sent.
TEST(SmuxFlow, CancelledWritesAreWithdrawnOrFinished) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Harness h;
    co_await h.start({}, 64);
    auto a = co_await h.open();
    auto b = co_await h.open();
    auto ex = co_await asio::this_coro::executor;
    const Bytes sent_a = pattern(1000);
    auto buf_b = std::make_unique<Bytes>(text("never on the wire"));
    asio::cancellation_signal cancel_a, cancel_b;
    std::optional<koru_common::IoResult<std::size_t>> wa, wb;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { wa = co_await a->write(sent_a); },
        asio::bind_cancellation_slot(cancel_a.slot(), asio::detached));
    co_await settle();
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { wb = co_await b->write(*buf_b); },
        asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
    co_await settle();
    EXPECT_FALSE(wa);
    EXPECT_FALSE(wb);
    cancel_b.emit(asio::cancellation_type::all);
    cancel_a.emit(asio::cancellation_type::all);
    co_await settle();
    EXPECT_TRUE(wb && !*wb && wb->error().kind() == IoErrorKind::Interrupted);
    buf_b.reset();
    EXPECT_FALSE(wa);  // its frame is in the carrier's write
    auto fa = co_await read_frame(*h.far);
    EXPECT_EQ(fa.h.stream_id, 1u);
    EXPECT_EQ(fa.payload, sent_a);
    co_await settle();
    EXPECT_TRUE(wa && *wa && **wa == 1000u);
    // The next write of b is the next frame on the wire.
    auto next = co_await write_text(*b, "next");
    EXPECT_EQ(next.value_or(0), 4u);
    auto fb = co_await read_frame(*h.far);
    EXPECT_EQ(fb.h.stream_id, 3u);
    EXPECT_EQ(to_string(fb.payload), "next");
    // Written, flushed, read: the stream goes on as before.
    auto flushed = co_await a->flush();
    EXPECT_TRUE(flushed);
    co_await h.send_frame(smux::kPsh, 1, "back");
    auto got = co_await read_n(*a, 4);
    EXPECT_EQ(to_string(got), "back");
  }));
}

// A stream holds at most 65536 chunks: the next one retires it at once (the
// flood of tiny frames is cut off before its bytes would add up), and its
// reader gets the chunks it holds, then the retirement.
TEST(SmuxFlow, ChunkFloodRetiresTheStream) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Harness h;
    co_await h.start({});
    auto s = co_await h.open();
    co_await h.send_psh(1, smux::kStreamChunks, 1);
    auto wa = co_await write_text(*s, "a");
    EXPECT_TRUE(wa);
    co_await h.send_psh(1, 1, 1);
    auto w = co_await write_text(*s, "b");
    EXPECT_TRUE(!w && w.error().kind() == IoErrorKind::ConnectionAborted);
    auto got13 = co_await read_n(*s, smux::kStreamChunks);
    EXPECT_EQ(got13, pattern(smux::kStreamChunks));
    std::array<std::uint8_t, 8> buf{};
    auto r = co_await s->read(buf);
    EXPECT_TRUE(!r && r.error().kind() == IoErrorKind::ConnectionAborted);
  }));
}

// A budget of 0 is raised to 1.
TEST(SmuxFlow, ZeroBudgetIsOne) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    Harness h;
    smux::SessionConfig cfg;
    cfg.receive_budget = 0;
    co_await h.start(cfg);
    EXPECT_EQ(h.session->budget_available(), 1u);
  }));
}

// NOPs go out each interval while the peer's silence is within the timeout;
// the first tick past it ends the session. Any frame, a NOP too, restarts
// the silence.
TEST(SmuxKeepAlive, SilentPeerIsDeclaredDead) {
  ASSERT_TRUE(run([]() -> asio::awaitable<void> {
    Harness h;
    smux::SessionConfig cfg;
    cfg.keep_alive = std::make_pair(std::chrono::milliseconds(10s), std::chrono::milliseconds(30s));
    co_await h.start(cfg);
    int nops = 0;
    for (int tick = 1; tick <= 6; ++tick) {
      co_await h.advance(10s, 1s);
      if (tick == 2) co_await h.send_frame(smux::kNop, 0);  // at 20 s
      if (h.session->is_closed()) break;
      auto f = co_await read_frame(*h.far);
      EXPECT_EQ(f.h.command, smux::kNop);
      ++nops;
    }
    // Ticks at 10..50 s see at most 30 s of silence; at 60 s it is 40 s.
    EXPECT_EQ(nops, 5);
    EXPECT_TRUE(h.session->is_closed());
  }));
}

// Reads to the end through buffers of changing sizes, from a small one to
// one larger than any payload.
asio::awaitable<std::string> read_varied(ProxyStream& s, std::mt19937& rng) {
  static constexpr std::size_t kSizes[] = {1, 300, 4096, 40000, 70000};
  std::string out;
  for (;;) {
    Bytes buf(kSizes[rng() % std::size(kSizes)]);
    auto r = co_await s.read(buf);
    EXPECT_TRUE(r);
    if (!r || *r == 0) co_return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

// The same server bytes cut into pieces at random points give the same
// streams: short payloads cut finely and coarsely, and long ones (4 KiB to
// 64 KiB) of which part comes out of the session's read-ahead and the rest
// is read straight into the payload. Each once with the readers coming
// after the bytes (everything is queued for them) and once with readers
// already waiting, whose buffers the payloads that fit go into.
TEST(SmuxProperty, FramesCutAnywhereGiveTheSameStreams) {
  std::mt19937 rng(49);
  struct Case {
    std::size_t min_body, max_body;
    int frames;
    std::vector<std::size_t> max_piece;  // one round each
    bool readers_wait;
  };
  std::vector<std::size_t> short_pieces(10, 9);
  short_pieces.resize(20, 3000);
  const std::vector<std::size_t> long_pieces = {3000, 5000, 40000, 70000, 200000, 1000000};
  const std::vector<Case> cases = {{0, 700, 300, short_pieces, false},
                                   {4096, 65535, 40, long_pieces, false},
                                   {0, 700, 300, short_pieces, true},
                                   {4096, 65535, 40, long_pieces, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "payloads up to " << c.max_body
                                    << (c.readers_wait ? ", readers waiting" : ", readers after"));
    std::map<std::uint32_t, Bytes> want;
    Bytes wire;
    for (int i = 0; i < c.frames; ++i) {
      const std::uint32_t id = 1 + 2 * (rng() % 4);
      Bytes body(c.min_body + rng() % (c.max_body - c.min_body));
      for (auto& b : body) b = static_cast<std::uint8_t>(rng());
      auto& w = want[id];
      w.insert(w.end(), body.begin(), body.end());
      auto f = smux::encode_frame(body.empty() || rng() % 10 ? smux::kPsh : smux::kNop, id, body);
      if (f[1] == smux::kNop) {
        f = smux::encode_frame(smux::kNop, 0);
        w.resize(w.size() - body.size());
      }
      wire.insert(wire.end(), f.begin(), f.end());
    }
    for (std::uint32_t id = 1; id <= 7; id += 2) {
      auto f = smux::encode_frame(smux::kFin, id);
      wire.insert(wire.end(), f.begin(), f.end());
    }
    for (std::size_t round = 0; round < c.max_piece.size(); ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
        Harness h;
        co_await h.start({});
        std::vector<ProxyStreamPtr> streams;
        for (int i = 0; i < 4; ++i) streams.push_back(co_await h.open());
        std::vector<std::optional<std::string>> early(4);
        if (c.readers_wait) {
          auto ex = co_await asio::this_coro::executor;
          for (int i = 0; i < 4; ++i)
            asio::co_spawn(
                ex,
                [&, i]() -> asio::awaitable<void> { early[i] = co_await read_varied(*streams[i], rng); },
                asio::detached);
          co_await settle(5);
        }
        for (std::size_t at = 0; at < wire.size();) {
          const std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + rng() % c.max_piece[round]);
          auto w = co_await koru_common::write_all(*h.far, std::span(wire).subspan(at, n));
          EXPECT_TRUE(w);
          at += n;
          if (rng() % 4 == 0) co_await settle(5);
        }
        for (int i = 0; i < 4; ++i) {
          if (c.readers_wait) {
            for (int k = 0; k < 1000 && !early[i]; ++k) co_await settle(1);
            EXPECT_TRUE(early[i] && *early[i] == to_string(want[1 + 2 * i])) << "stream " << 1 + 2 * i;
            continue;
          }
          const auto got = co_await proxy_test::read_to_end(*streams[i]);
          EXPECT_EQ(got, to_string(want[1 + 2 * i]));
        }
        EXPECT_FALSE(h.session->is_closed());
      }));
    }
  }
}

}  // namespace
