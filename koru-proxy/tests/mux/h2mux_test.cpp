// The h2mux session against the Go HTTP/2 server (golang.org/x/net/http2 in
// the Go peer): CONNECT streams carrying bytes both ways and concurrently,
// the client's settings on the wire, GOAWAY once the last holder is gone,
// and a carrier that breaks.

#include "mux/h2mux.hpp"
#include "mux/padding.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <koru_common/sync/wake.hpp>

#include "mux_peer.hpp"
#include "support/peers.hpp"

namespace {

using namespace mux_test;
using namespace asio::experimental::awaitable_operators;
namespace h2mux = koru_proxy::mux::h2mux;
using koru_common::ProxyStream;

class H2muxSession : public MuxPeer {};

struct H2Frame {
  std::uint8_t type;
  std::uint32_t stream;
  std::string payload;
};

std::uint32_t be32(std::string_view b) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[0])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(b[1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[2])} << 8) | static_cast<std::uint8_t>(b[3]);
}

// The frames after the client preface.
std::vector<H2Frame> frames(const std::string& wire) {
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<H2Frame> out;
  if (!wire.starts_with(kPreface)) return out;
  std::size_t pos = kPreface.size();
  while (pos + 9 <= wire.size()) {
    const std::size_t len = (std::size_t{static_cast<std::uint8_t>(wire[pos])} << 16) |
                            (std::size_t{static_cast<std::uint8_t>(wire[pos + 1])} << 8) |
                            static_cast<std::uint8_t>(wire[pos + 2]);
    if (pos + 9 + len > wire.size()) break;
    out.push_back({static_cast<std::uint8_t>(wire[pos + 3]), be32(wire.substr(pos + 5, 4)) & 0x7fffffffu,
                   wire.substr(pos + 9, len)});
    pos += 9 + len;
  }
  return out;
}

asio::awaitable<std::shared_ptr<h2mux::Session>> session_on(std::uint16_t port, std::shared_ptr<Wire> wire) {
  auto carrier = co_await dial_peer(port, std::string("m\x00\x02", 3));
  EXPECT_TRUE(carrier.has_value());
  if (!carrier) co_return nullptr;
  auto s = co_await h2mux::Session::start(std::make_unique<Recording>(std::move(*carrier), std::move(wire)));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  co_return s ? *s : nullptr;
}

asio::awaitable<ProxyStreamPtr> command(h2mux::Session& s, std::string line) {
  auto st = co_await s.open_stream();
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  if (!st) co_return nullptr;
  auto w = co_await koru_common::write_all(**st, bytes(line + "\n"));
  EXPECT_TRUE(w.has_value());
  co_return std::move(*st);
}

asio::awaitable<void> send_and_end(ProxyStream& st, const std::string& data) {
  auto w = co_await koru_common::write_all(st, bytes(data));
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
  auto s = co_await st.shutdown();
  EXPECT_TRUE(s.has_value());
}

asio::awaitable<std::string> echo(ProxyStream& st, const std::string& data) {
  auto both = co_await (send_and_end(st, data) && read_all(st));
  EXPECT_TRUE(both.has_value()) << (both ? "" : both.error().message());
  co_return both ? *both : std::string();
}

asio::awaitable<void> echo_stream(std::shared_ptr<h2mux::Session> s, int i, std::string* out,
                                  std::atomic<int>* finished, koru_common::sync::Notify* all_done, int total) {
  auto st = co_await command(*s, "echo");
  if (st) *out = co_await echo(*st, payload(30000 + i * 511, i));
  st.reset();
  if (++*finished == total) all_done->notify();
}

TEST_F(H2muxSession, StreamsCarryBytesAndTheClientSettingsAreOnTheWire) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto wire = std::make_shared<Wire>();
    auto s = co_await session_on(port(), wire);
    CO_ASSERT(s != nullptr);
    auto e = co_await command(*s, "echo");
    const std::string data = payload(1 << 20, 9);
    EXPECT_TRUE(co_await echo(*e, data) == data);
    auto d = co_await command(*s, "send 5000001");
    EXPECT_TRUE(*co_await read_all(*d) == pattern(5000001));
    auto k = co_await command(*s, "sink");
    EXPECT_TRUE(co_await koru_common::write_all(*k, bytes(payload(200000, 2))));
    EXPECT_TRUE(co_await k->shutdown());
    EXPECT_EQ(*co_await read_all(*k), "200000");

    std::lock_guard lock(wire->mu);
    const auto sent = frames(wire->written);
    CO_ASSERT(!sent.empty());
    // SETTINGS first: push off, a 4 MiB stream window.
    EXPECT_EQ(sent[0].type, 4);
    EXPECT_EQ(sent[0].payload, std::string("\x00\x02\x00\x00\x00\x00\x00\x04\x00\x40\x00\x00", 12));
    // The connection window raised to 16 MiB.
    bool raised = false;
    for (const auto& f : sent) raised = raised || (f.type == 8 && f.stream == 0 && be32(f.payload) == (16u << 20) - 65535);
    EXPECT_TRUE(raised);
  }));
}

TEST_F(H2muxSession, PaddedCarrierCarriesTheSession) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    // The padded preface: 01, protocol 2, padding flag 1, length 256, padding.
    const std::string lead = std::string("m\x01\x02\x01\x01\x00", 6) + std::string(256, '\0');
    auto carrier = co_await dial_peer(port(), lead);
    CO_ASSERT(carrier.has_value());
    auto padded = std::make_unique<koru_proxy::mux::padding::PaddingStream>(std::move(*carrier));
    auto* layer = padded.get();
    auto s = co_await h2mux::Session::start(std::move(padded));
    CO_ASSERT(s.has_value());
    for (int i = 0; i < 8; ++i) {
      auto e = co_await command(**s, "echo");
      const std::string data = payload(3000 + i * 5000, i);
      EXPECT_TRUE(co_await echo(*e, data) == data) << "stream " << i;
    }
    EXPECT_EQ(layer->frames_written(), koru_proxy::mux::padding::kPaddedFrames);
    EXPECT_EQ(layer->frames_read(), koru_proxy::mux::padding::kPaddedFrames);
  }));
}

TEST_F(H2muxSession, ConcurrentStreamsEachGetTheirOwnBytes) {
  ASSERT_TRUE(run_on_pool([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await session_on(port(), std::make_shared<Wire>());
    CO_ASSERT(s != nullptr);
    constexpr int kStreams = 64;
    std::vector<std::string> back(kStreams);
    std::atomic<int> finished{0};
    koru_common::sync::Notify all_done;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ex, echo_stream(s, i, &back[i], &finished, &all_done, kStreams), asio::detached);
    }
    while (finished.load() < kStreams) co_await all_done.wait();
    for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(back[i] == payload(30000 + i * 511, i)) << "stream " << i;
    EXPECT_EQ(s->stream_count(), 0u);
  }));
}

TEST_F(H2muxSession, TheLastHolderGoingSendsGoAwayAndTheConnectionEnds) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto wire = std::make_shared<Wire>();
    auto s = co_await session_on(port(), wire);
    CO_ASSERT(s != nullptr);
    auto e = co_await command(*s, "echo");
    const std::string data = payload(1000, 1);
    auto w = co_await koru_common::write_all(*e, bytes(data));
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(*co_await read_n(*e, data.size()) == data);
    auto goaways = [&wire] {
      std::lock_guard lock(wire->mu);
      std::vector<std::string> out;
      for (const auto& f : frames(wire->written)) {
        if (f.type == 7) out.push_back(f.payload.substr(4, 4));
      }
      return out;
    };
    // The handle goes first: the open stream keeps the connection.
    s.reset();
    EXPECT_TRUE(goaways().empty());
    e.reset();
    // Then GOAWAY (NO_ERROR), and the connection ends.
    co_await until_ended(*wire);
    EXPECT_EQ(goaways(), std::vector<std::string>{std::string(4, '\0')});
  }));
}

TEST_F(H2muxSession, ABrokenCarrierFailsTheStreamsAndClosesTheSession) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto s = co_await session_on(port(), std::make_shared<Wire>());
    CO_ASSERT(s != nullptr);
    auto open = co_await command(*s, "echo");
    auto killer = co_await command(*s, "closeconn");
    auto r = co_await read_all(*open);
    EXPECT_FALSE(r.has_value());
    auto later = co_await s->open_stream();
    CO_ASSERT(!later.has_value());
    EXPECT_EQ(later.error().message(), "h2mux io error");
    for (int i = 0; i < 1000 && !s->closed(); ++i) co_await asio::post(asio::use_awaitable);
    EXPECT_TRUE(s->closed());
    EXPECT_FALSE(s->usable());
  }));
}

// Reads exactly `n` bytes with reads of at most `size` bytes each.
asio::awaitable<std::string> read_in_steps(ProxyStream& st, std::size_t n, std::size_t size) {
  std::string out;
  std::vector<std::uint8_t> buf(size);
  while (out.size() < n) {
    auto r = co_await st.read(std::span(buf).first(std::min(size, n - out.size())));
    if (!r || *r == 0) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return out;
}

asio::awaitable<void> next_turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

constexpr std::size_t kStepped = 300000;

asio::awaitable<void> echo_in_steps(std::shared_ptr<h2mux::Session> s, std::size_t step, unsigned seed,
                                    std::string* out, std::atomic<int>* finished, koru_common::sync::Notify* all_done,
                                    int total) {
  auto st = co_await command(*s, "echo");
  const std::string data = payload(kStepped, seed);
  if (st) *out = co_await (send_and_end(*st, data) && read_in_steps(*st, kStepped, step));
  st.reset();
  if (++*finished == total) all_done->notify();
}

// Over a bare TCP carrier the frames go out in vectored writes that point
// into the streams' own buffers; received DATA goes straight into a waiting
// read. Streams at once, each read in steps of its own size (smaller and
// larger than a DATA frame), and a read given up on while it waited: every
// byte arrives, in order, on its own stream.
TEST_F(H2muxSession, ReadsOfAnySizeOverABareCarrierKeepEveryByte) {
  ASSERT_TRUE(run_on_pool([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto carrier = co_await dial_peer(port(), std::string("m\x00\x02", 3));
    CO_ASSERT(carrier.has_value());
    auto started = co_await h2mux::Session::start(std::move(*carrier));
    CO_ASSERT(started.has_value());
    std::shared_ptr<h2mux::Session> s = *started;
    const std::size_t steps[] = {7, 1000, 16383, 16385, 65536, 100000};
    const int total = static_cast<int>(std::size(steps));
    std::vector<std::string> back(std::size(steps));
    std::atomic<int> finished{0};
    koru_common::sync::Notify all_done;
    for (std::size_t i = 0; i < std::size(steps); ++i)
      asio::co_spawn(ex, echo_in_steps(s, steps[i], static_cast<unsigned>(i), &back[i], &finished, &all_done, total),
                     asio::detached);
    while (finished.load() < total) co_await all_done.wait();
    for (std::size_t i = 0; i < std::size(steps); ++i)
      EXPECT_TRUE(back[i] == payload(kStepped, static_cast<unsigned>(i))) << "reads of " << steps[i];

    auto st = co_await command(*s, "echo");
    CO_ASSERT(st != nullptr);
    EXPECT_TRUE(co_await koru_common::write_all(*st, bytes("x")));
    EXPECT_EQ(*co_await read_n(*st, 1), "x");
    std::vector<std::uint8_t> abandoned(4096);
    auto given_up = co_await ((*st).read(abandoned) || next_turn());
    EXPECT_EQ(given_up.index(), 1u);
    const std::string data = payload(100000, 77);
    EXPECT_TRUE(co_await echo(*st, data) == data);
  }));
}

// A carrier whose writes of `from` bytes or more wait while its gate is shut
// (the carrier stalls).
struct Gate {
  std::mutex mu;
  bool shut = false;
  std::size_t from = 0;
  bool holding = false;                // a carrier write waits at the gate
  koru_common::sync::Notify opened;    // to the waiting write
  koru_common::sync::Notify held;      // to the test
  void open() {
    {
      std::lock_guard lock(mu);
      shut = false;
    }
    opened.notify();
  }
};

class Gated final : public ProxyStream {
 public:
  Gated(ProxyStreamPtr inner, std::shared_ptr<Gate> gate) : inner_(std::move(inner)), gate_(std::move(gate)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    co_await pass(data.size());
    co_return co_await inner_->write(data);
  }
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const std::span<const std::uint8_t>> bufs) override {
    std::size_t n = 0;
    for (const auto& b : bufs) n += b.size();
    co_await pass(n);
    co_return co_await inner_->write_vectored(bufs);
  }
  bool is_write_vectored() const noexcept override { return inner_->is_write_vectored(); }
  asio::awaitable<IoResult<void>> flush() override { return inner_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  asio::awaitable<void> pass(std::size_t n) {
    for (;;) {
      {
        std::lock_guard lock(gate_->mu);
        gate_->holding = gate_->shut && n >= gate_->from;
        if (!gate_->holding) co_return;
      }
      gate_->held.notify();
      co_await gate_->opened.wait();
    }
  }
  ProxyStreamPtr inner_;
  std::shared_ptr<Gate> gate_;
};

// One write on its own task, cancelled from outside.
struct Pending {
  asio::cancellation_signal cancel;
  std::optional<IoResult<std::size_t>> result;
  koru_common::sync::Notify done;
};

asio::awaitable<void> lend(ProxyStream& st, std::unique_ptr<std::string> data, Pending& p) {
  auto w = co_await st.write(bytes(*data));
  // The buffer goes (and is overwritten first) as soon as the write is done:
  // a frame still pointing into it would carry the wrong bytes, or trip the
  // address sanitizer.
  std::fill(data->begin(), data->end(), 'X');
  data.reset();
  p.result = std::move(w);
  p.done.notify();
}

// A write refers to the caller's bytes until the carrier has written them.
// Cancelled while its bytes are in a carrier write, it completes only once
// that write is done and reports them; cancelled before any of them were
// framed, it completes at once with "h2: write cancelled". Either way the
// peer gets exactly the bytes the write reported, and none later.
TEST_F(H2muxSession, ACancelledWriteLeavesExactlyWhatItReportedOnTheWire) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto gate = std::make_shared<Gate>();
    auto carrier = co_await dial_peer(port(), std::string("m\x00\x02", 3));
    CO_ASSERT(carrier.has_value());
    auto started = co_await h2mux::Session::start(std::make_unique<Gated>(std::move(*carrier), gate));
    CO_ASSERT(started.has_value());
    auto s = *started;
    auto in_flight = co_await command(*s, "echo");
    auto unframed = co_await command(*s, "echo");
    CO_ASSERT(in_flight && unframed);

    {
      std::lock_guard lock(gate->mu);
      gate->shut = true;
      gate->from = 40000;
    }
    const std::string first = payload(40000, 5);
    Pending a;
    asio::co_spawn(ex, lend(*in_flight, std::make_unique<std::string>(first), a),
                   asio::bind_cancellation_slot(a.cancel.slot(), asio::detached));
    // The frames of the first write are in the carrier write at the gate.
    for (;;) {
      {
        std::lock_guard lock(gate->mu);
        if (gate->holding) break;
      }
      co_await gate->held.wait();
    }
    Pending b;
    asio::co_spawn(ex, lend(*unframed, std::make_unique<std::string>(payload(30000, 6)), b),
                   asio::bind_cancellation_slot(b.cancel.slot(), asio::detached));
    for (int i = 0; i < 50; ++i) co_await next_turn();
    EXPECT_FALSE(a.result.has_value());
    EXPECT_FALSE(b.result.has_value());

    a.cancel.emit(asio::cancellation_type::terminal);
    b.cancel.emit(asio::cancellation_type::terminal);
    while (!b.result) co_await b.done.wait();
    CO_ASSERT(!b.result->has_value());
    EXPECT_EQ(b.result->error().kind(), koru_common::IoErrorKind::Interrupted);
    EXPECT_EQ(b.result->error().message(), "h2: write cancelled");
    // The first waits for its carrier write, whatever the cancellation.
    for (int i = 0; i < 50; ++i) co_await next_turn();
    EXPECT_FALSE(a.result.has_value());

    gate->open();
    while (!a.result) co_await a.done.wait();
    CO_ASSERT(a.result->has_value());
    EXPECT_EQ(**a.result, first.size());

    const std::string tail = payload(5000, 7);
    EXPECT_TRUE(co_await echo(*unframed, tail) == tail);
    EXPECT_TRUE(co_await in_flight->shutdown());
    EXPECT_TRUE(*co_await read_all(*in_flight) == first);
  }));
}

}  // namespace
