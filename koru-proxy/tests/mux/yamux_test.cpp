// The yamux client session against Debian's Go yamux server (the command mode
// of tests/support/mux_server): stream ids, byte-exact echo across window
// updates and frame splits, half-close, concurrency, a reader that stops,
// the server's own stream, go-away, ping, the carrier's end, and servers
// that break the protocol.

#include "mux/yamux.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <koru_common/sync/wake.hpp>

#include "mux/padding.hpp"
#include "mux/yamux_frame.hpp"
#include "mux_peer.hpp"
#include "support/peers.hpp"

namespace {

using namespace mux_test;
using namespace asio::experimental::awaitable_operators;
namespace yamux = koru_proxy::mux::yamux;
using koru_common::IoErrorKind;
using koru_common::ProxyStream;

class YamuxSession : public MuxPeer {};



// A session on a fresh carrier: mode 'm' and the preface 00 01.
asio::awaitable<std::shared_ptr<yamux::Session>> session_on(std::uint16_t port) {
  auto carrier = co_await dial_peer(port, std::string("m\x00\x01", 3));
  EXPECT_TRUE(carrier.has_value());
  if (!carrier) co_return nullptr;
  co_return yamux::Session::start(co_await asio::this_coro::executor, std::move(*carrier));
}

// Opens a stream and sends its command line.
asio::awaitable<ProxyStreamPtr> command(yamux::Session& s, std::string line) {
  auto st = co_await s.open_stream();
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  if (!st) co_return nullptr;
  auto w = co_await koru_common::write_all(**st, bytes(line + "\n"));
  EXPECT_TRUE(w.has_value());
  auto f = co_await (*st)->flush();
  EXPECT_TRUE(f.has_value());
  co_return std::move(*st);
}

// Sends `data` on an echo stream from a second task while this one reads it
// back; the bytes that came back.
asio::awaitable<void> send_and_end(ProxyStream& st, const std::string& data) {
  auto w = co_await koru_common::write_all(st, bytes(data));
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message());
  auto s = co_await st.shutdown();
  EXPECT_TRUE(s.has_value());
}

// Sends `data` on an echo stream and ends it while reading it back; the
// bytes that came back.
asio::awaitable<std::string> echo(ProxyStream& st, const std::string& data) {
  auto both = co_await (send_and_end(st, data) && read_all(st));
  EXPECT_TRUE(both.has_value()) << (both ? "" : both.error().message());
  co_return both ? *both : std::string();
}

TEST_F(YamuxSession, StreamsCarryBytesExactlyBothWays) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto s = co_await session_on(port());
    // Client streams take odd ids in the order they were opened.
    auto first = co_await command(*s, "id");
    auto second = co_await command(*s, "id");
    EXPECT_EQ(*co_await read_all(*first), "1");
    EXPECT_EQ(*co_await read_all(*second), "3");

    // 1 MiB each way: well past the 256 KiB window and the 16 KiB frames.
    auto e = co_await command(*s, "echo");
    const std::string data = payload(1 << 20, 7);
    EXPECT_TRUE(co_await echo(*e, data) == data);

    // The server's bytes, and the end it marks.
    auto d = co_await command(*s, "send 700001");
    EXPECT_TRUE(*co_await read_all(*d) == pattern(700001));
    // Our end of the sending direction reaches the server as the end of its reads.
    auto k = co_await command(*s, "sink");
    EXPECT_TRUE(co_await koru_common::write_all(*k, bytes(payload(300000, 1))));
    EXPECT_TRUE(co_await k->shutdown());
    EXPECT_EQ(*co_await read_all(*k), "300000");
    first.reset();
    second.reset();
    e.reset();
    d.reset();
    k.reset();
    EXPECT_EQ(s->stream_count(), 0u);
    EXPECT_TRUE(s->usable());
  }));
}

asio::awaitable<void> echo_stream(std::shared_ptr<yamux::Session> s, int i, std::string* out,
                                  std::atomic<int>* finished, koru_common::sync::Notify* all_done, int total) {
  auto st = co_await command(*s, "echo");
  if (st) *out = co_await echo(*st, payload(40000 + i * 397, i));
  st.reset();
  if (++*finished == total) all_done->notify();
}

TEST_F(YamuxSession, TheClientFramesOnTheWire) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto carrier = co_await dial_peer(port(), std::string("m\x00\x01", 3));
    CO_ASSERT(carrier.has_value());
    auto wire = std::make_shared<Wire>();
    auto s = yamux::Session::start(co_await asio::this_coro::executor,
                                   std::make_unique<Recording>(std::move(*carrier), wire));
    auto written = [&wire] {
      std::lock_guard lock(wire->mu);
      return std::exchange(wire->written, std::string());
    };
    // Nothing goes out before a stream is opened.
    EXPECT_EQ(written(), "");
    auto st = co_await command(*s, "sink");
    CO_ASSERT(st != nullptr);
    const auto hex = [](std::string_view b) {
      std::string out;
      for (unsigned char c : b) out += fmt::format("{:02x}", c);
      return out;
    };
    // SYN (a window update of 0 on stream 1), then a data frame of 5 bytes.
    EXPECT_EQ(hex(written()), "000100010000000100000000" "000000000000000100000005" + hex("sink\n"));
    // 40000 bytes go out as frames of at most 16384 bytes.
    EXPECT_TRUE(co_await koru_common::write_all(*st, bytes(std::string(40000, 'z'))));
    EXPECT_TRUE(co_await st->flush());
    const std::string data = written();
    EXPECT_EQ(data.size(), 40000 + 3 * yamux::kHeaderSize);
    EXPECT_EQ(hex(data.substr(0, 12)), "000000000000000100004000");
    EXPECT_EQ(hex(data.substr(12 + 16384, 12)), "000000000000000100004000");
    EXPECT_EQ(hex(data.substr(2 * 12 + 2 * 16384, 12)), "000000000000000100001c40");
    // The end of our sending: FIN on a window update.
    EXPECT_TRUE(co_await st->shutdown());
    EXPECT_EQ(hex(written()), "000100040000000100000000");
    EXPECT_EQ(*co_await read_all(*st), "40000");
  }));
}

// An echo that may fail: the bytes that came back when it did not.
asio::awaitable<void> echo_or_fail(std::shared_ptr<yamux::Session> s, int i, std::string* out,
                                   std::atomic<int>* finished, koru_common::sync::Notify* all_done, int total) {
  auto st = co_await s->open_stream();
  if (st) {
    auto line = co_await koru_common::write_all(**st, bytes("echo\n"));
    const std::string data = payload(40000 + i * 397, i);
    auto w = [](ProxyStream& stream, const std::string& d) -> asio::awaitable<IoResult<void>> {
      auto r = co_await koru_common::write_all(stream, bytes(d));
      if (!r) co_return r;
      co_return co_await stream.shutdown();
    };
    if (line) {
      auto [sent, got] = co_await (w(**st, data) && read_all(**st));
      if (sent && got) *out = *got;
    }
  }
  if (++*finished == total) all_done->notify();
}

TEST_F(YamuxSession, ClosingFromAnotherThreadWhileStreamsRun) {
  ASSERT_TRUE(run_on_pool([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await session_on(port());
    constexpr int kStreams = 40;
    std::vector<std::string> back(kStreams);
    std::atomic<int> finished{0};
    koru_common::sync::Notify all_done;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ex, echo_or_fail(s, i, &back[i], &finished, &all_done, kStreams), asio::detached);
    }
    // Closed while the streams are under way, from a thread of its own.
    std::thread closer([s] { s->close(); });
    closer.join();
    while (finished.load() < kStreams) co_await all_done.wait();
    EXPECT_TRUE(s->closed());
    // Each stream either finished whole or failed; none came back altered.
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_TRUE(back[i].empty() || back[i] == payload(40000 + i * 397, i)) << "stream " << i;
    }
  }));
}

TEST_F(YamuxSession, HundredConcurrentStreamsEachGetTheirOwnBytes) {
  ASSERT_TRUE(run_on_pool([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await session_on(port());
    constexpr int kStreams = 100;
    std::vector<std::string> back(kStreams);
    std::atomic<int> finished{0};
    koru_common::sync::Notify all_done;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ex, echo_stream(s, i, &back[i], &finished, &all_done, kStreams), asio::detached);
    }
    while (finished.load() < kStreams) co_await all_done.wait();
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_TRUE(back[i] == payload(40000 + i * 397, i)) << "stream " << i;
    }
    EXPECT_EQ(s->stream_count(), 0u);
  }));
}

TEST_F(YamuxSession, AStreamNobodyReadsHoldsBackOnlyItself) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto s = co_await session_on(port());
    // 3 MB towards a reader that does not read yet: the server stops at the
    // stream's window, the session goes on.
    auto idle = co_await command(*s, "send 3000000");
    auto busy = co_await command(*s, "echo");
    for (int round = 0; round < 4; ++round) {
      const std::string data = payload(400000, 100 + round);
      auto [w, got] = co_await (koru_common::write_all(*busy, bytes(data)) && read_n(*busy, data.size()));
      EXPECT_TRUE(w.has_value());
      EXPECT_TRUE(got && *got == data) << "round " << round;
    }
    // Read late, everything is there and in order.
    auto late = co_await read_all(*idle);
    CO_ASSERT(late.has_value());
    EXPECT_TRUE(*late == pattern(3000000));
  }));
}

// A read cancelled while it waits gives its buffer back: the echo that
// comes after goes to the next read, and nothing is written into the freed
// buffer (the sanitizer would see it).
TEST_F(YamuxSession, ACancelledWaitingReadLeavesTheBytesToTheNext) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto settle = [ex]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) co_await asio::post(ex, asio::use_awaitable);
    };
    auto s = co_await session_on(port());
    auto st = co_await command(*s, "echo");
    CO_ASSERT(st != nullptr);
    asio::cancellation_signal cancel;
    auto buf = std::make_unique<std::vector<std::uint8_t>>(64);
    std::optional<IoResult<std::size_t>> first;
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { first = co_await st->read(*buf); },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await settle();
    EXPECT_FALSE(first.has_value());
    cancel.emit(asio::cancellation_type::all);
    co_await settle();
    EXPECT_TRUE(first && !*first && first->error().kind() == IoErrorKind::Interrupted);
    buf.reset();
    const std::string after = "after the cancel";
    auto w = co_await koru_common::write_all(*st, bytes(after));
    EXPECT_TRUE(w.has_value());
    auto f = co_await st->flush();
    EXPECT_TRUE(f.has_value());
    auto got = co_await read_n(*st, after.size());
    EXPECT_TRUE(got && *got == after);
  }));
}

TEST_F(YamuxSession, ServerStreamsAreResetAndTheSessionGoesOn) {
  koru_common::log::Capture logs;
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto s = co_await session_on(port());
    auto st = co_await command(*s, "openback");
    EXPECT_EQ(*co_await read_all(*st), "reset");
    auto p = co_await command(*s, "ping");
    EXPECT_EQ(*co_await read_all(*p), "pong");
    EXPECT_TRUE(s->usable());
    auto e = co_await command(*s, "echo");
    EXPECT_EQ(co_await echo(*e, "still here"), "still here");
  }));
  bool logged = false;
  for (const auto& r : logs.records()) {
    logged = logged || (r.target == "koru_proxy::mux::yamux" &&
                        r.message == "yamux: server-initiated stream dropped (reset)");
  }
  EXPECT_TRUE(logged);
}

TEST_F(YamuxSession, GoAwayStopsNewStreamsNotOpenOnes) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto s = co_await session_on(port());
    auto st = co_await command(*s, "goaway");
    EXPECT_EQ(*co_await read_n(*st, 3), "ok\n");
    EXPECT_FALSE(s->usable());
    EXPECT_FALSE(s->closed());
    auto refused = co_await s->open_stream();
    CO_ASSERT(!(refused.has_value()));
    EXPECT_EQ(refused.error().message(), "yamux open: the server sent go-away");
    EXPECT_EQ(refused.error().kind(), IoErrorKind::BrokenPipe);
    EXPECT_EQ(co_await echo(*st, "after go-away"), "after go-away");
  }));
}

// A reset before the acknowledgement refuses the stream unseen (what a
// server that sent go-away answers a stream that crossed it); one after it
// resets a stream the server took. Reads and writes say which.
TEST_F(YamuxSession, AResetBeforeTheAcknowledgementIsARefusal) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto carrier = co_await dial_peer(port(), "r");
    CO_ASSERT(carrier.has_value());
    auto s = yamux::Session::start(co_await asio::this_coro::executor, std::move(*carrier));
    const struct {
      IoErrorKind kind;
      const char* text;
    } ends[] = {
        {IoErrorKind::ConnectionRefused, "yamux: the server refused the stream before accepting it"},
        {IoErrorKind::ConnectionReset, "yamux: stream reset by the server"},
    };
    for (const auto& end : ends) {
      auto st = co_await s->open_stream();
      CO_ASSERT(st.has_value());
      (void)co_await (*st)->flush();
      auto r = co_await read_all(**st);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().kind(), end.kind);
      EXPECT_EQ(r.error().message(), end.text);
      auto w = co_await (*st)->write(bytes("x"));
      CO_ASSERT(!w.has_value());
      EXPECT_EQ(w.error().kind(), end.kind);
    }
    EXPECT_TRUE(s->usable());
  }));
}

TEST_F(YamuxSession, TheEndOfTheConnectionIsAnErrorNotAnEndOfStream) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    // The server drops the connection: a stream without its FIN must not
    // look complete.
    auto s = co_await session_on(port());
    auto open = co_await command(*s, "echo");
    auto killer = co_await command(*s, "closeconn");
    auto r = co_await read_all(*open);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().message(), "yamux: connection closed by the server");
    EXPECT_TRUE(s->closed());
    auto later = co_await s->open_stream();
    CO_ASSERT(!(later.has_value()));
    EXPECT_EQ(later.error().message(), "yamux driver gone");
    auto w = co_await open->write(bytes("x"));
    EXPECT_FALSE(w.has_value());

    // Closed from our side: the same for streams and opens.
    auto t = co_await session_on(port());
    auto st = co_await command(*t, "echo");
    t->close();
    EXPECT_TRUE(t->closed());
    auto after = co_await read_all(*st);
    CO_ASSERT(!(after.has_value()));
    EXPECT_EQ(after.error().message(), "yamux: session closed");
    EXPECT_EQ((co_await t->open_stream()).error().message(), "yamux driver gone");
  }));
}

TEST_F(YamuxSession, StreamLimitAndTheGracefulEndOfALastHandle) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto carrier = co_await dial_peer(port(), std::string("m\x00\x01", 3));
    CO_ASSERT(carrier.has_value());
    auto wire = std::make_shared<Wire>();
    auto s = yamux::Session::start(co_await asio::this_coro::executor,
                                   std::make_unique<Recording>(std::move(*carrier), wire));
    std::vector<ProxyStreamPtr> open;
    for (int i = 0; i < 512; ++i) {
      auto st = co_await s->open_stream();
      CO_ASSERT(st.has_value());
      open.push_back(std::move(*st));
    }
    auto over = co_await s->open_stream();
    CO_ASSERT(!over.has_value());
    EXPECT_EQ(over.error().message(), "yamux open: maximum number of streams reached");
    open.pop_back();
    auto again = co_await command(*s, "streams");
    CO_ASSERT(again != nullptr);
    EXPECT_TRUE(s->usable());
    open.clear();
    again.reset();
    // The last handle goes without close(): go-away (normal) is the last
    // frame, then the carrier is shut down and let go.
    s.reset();
    co_await until_ended(*wire);
    std::lock_guard lock(wire->mu);
    const std::string normal_goaway("\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12);
    EXPECT_TRUE(wire->written.ends_with(normal_goaway));
  }));
}

TEST_F(YamuxSession, PingsFromAServerThatDoesNotReadDoNotGrowTheQueue) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    // Small socket buffers both ends: the answers cannot hide in the kernel.
    auto carrier = co_await dial_peer(port(), "f", 4096);
    CO_ASSERT(carrier.has_value());
    const yamux::Config config;
    auto s = yamux::Session::start(co_await asio::this_coro::executor, std::move(*carrier), config);
    auto st = co_await s->open_stream();
    CO_ASSERT(st.has_value());
    (void)co_await (*st)->flush();
    auto r = co_await read_all(**st);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(*r, "done");
    EXPECT_LE(s->queued_bytes(), config.write_queue_bytes + config.max_frame + 2 * yamux::kHeaderSize);
    s->close();
  }));
}

TEST_F(YamuxSession, PaddedCarrierCarriesTheSession) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    // The padded preface: 01, protocol 1, padding flag 1, length, padding.
    std::string lead = std::string("m\x01\x01\x01\x01\x2c", 6) + std::string(300, '\0');
    auto carrier = co_await dial_peer(port(), lead);
    CO_ASSERT(carrier.has_value());
    auto padded = std::make_unique<koru_proxy::mux::padding::PaddingStream>(std::move(*carrier));
    auto* layer = padded.get();
    auto s = yamux::Session::start(co_await asio::this_coro::executor, std::move(padded));
    // Enough frames both ways to pass the 16 padded ones.
    for (int i = 0; i < 12; ++i) {
      auto e = co_await command(*s, "echo");
      const std::string data = payload(5000 + i * 3000, i);
      EXPECT_TRUE(co_await echo(*e, data) == data) << "stream " << i;
    }
    EXPECT_EQ(layer->frames_written(), koru_proxy::mux::padding::kPaddedFrames);
    EXPECT_EQ(layer->frames_read(), koru_proxy::mux::padding::kPaddedFrames);
    EXPECT_EQ(layer->send_capacity(), 0u);
  }));
}

TEST_F(YamuxSession, ServersThatBreakTheProtocolGetClearErrors) {
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"b", "yamux: unsupported protocol version 1"},
      {"o", "yamux: data frame of 16777216 bytes on stream 1 exceeds the receive window of 262144 bytes"},
      // The window left depends on how much the reader took meanwhile.
      {"v", "yamux: stream 1 received 204800 bytes beyond its receive window of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(proxy_test::run_bounded([&c]() -> asio::awaitable<void> {
      auto carrier = co_await dial_peer(port(), c.mode);
      CO_ASSERT(carrier.has_value());
      auto s = yamux::Session::start(co_await asio::this_coro::executor, std::move(*carrier));
      auto st = co_await s->open_stream();
      CO_ASSERT(st.has_value());
      (void)co_await (*st)->flush();
      auto r = co_await read_all(**st);
      CO_ASSERT(!(r.has_value()));
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
      EXPECT_TRUE(s->closed());
    }));
  }
}

}  // namespace
