// The padding layer: the frames it sends, the frames it reads whatever the
// cuts of the carrier's bytes, the errors of a carrier that ends inside a
// frame, and the pass-through after 16 frames each way.

#include "mux/padding.hpp"

#include <gtest/gtest.h>

#include "mux_peer.hpp"
#include "scripted_stream.hpp"
#include "support/peers.hpp"

namespace {

using namespace mux_test;
using koru_proxy::mux::padding::PaddingStream;

struct Padded {
  ScriptedStream* carrier;
  std::unique_ptr<PaddingStream> layer;
};

Padded padded(std::string incoming = {}, std::size_t read_chunk = 1 << 20) {
  auto carrier = std::make_unique<ScriptedStream>(std::move(incoming), read_chunk);
  auto* raw = carrier.get();
  return {raw, std::make_unique<PaddingStream>(std::move(carrier))};
}

std::string frame(std::string_view payload, std::size_t pad) {
  std::string out;
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(payload.size());
  out += static_cast<char>(pad >> 8);
  out += static_cast<char>(pad);
  out += payload;
  out += std::string(pad, '\x5a');
  return out;
}

// Reads to the end; the bytes, or the error text.
asio::awaitable<std::string> drain(koru_common::ProxyStream& s, std::size_t room = 4096) {
  std::string out;
  std::vector<std::uint8_t> buf(room);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return out + "|" + n.error().message();
    if (*n == 0) co_return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(PaddingLayer, SendsSixteenPaddedFramesThenPassesThrough) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto p = padded();
    EXPECT_EQ(*co_await p.layer->write({}), 0u);  // no frame for nothing
    EXPECT_TRUE(p.carrier->written.empty());
    EXPECT_EQ(*co_await p.layer->write(bytes("0123456789")), 10u);
    const std::string& w = p.carrier->written;
    EXPECT_EQ(w.substr(0, 2), std::string("\x00\x0a", 2));
    const std::size_t pad = (static_cast<std::uint8_t>(w[2]) << 8) | static_cast<std::uint8_t>(w[3]);
    EXPECT_GE(pad, 256u);
    EXPECT_LE(pad, 767u);
    EXPECT_EQ(w.size(), 14 + pad);
    EXPECT_EQ(w.substr(4, 10), "0123456789");
    EXPECT_EQ(w.substr(14), std::string(pad, '\0'));
    // A long write is cut to one frame of 65535 bytes.
    const std::string big = payload(100000, 3);
    p.carrier->written.clear();
    EXPECT_EQ(*co_await p.layer->write(bytes(big)), 65535u);
    EXPECT_EQ(p.carrier->written.substr(0, 2), "\xff\xff");
    EXPECT_EQ(p.carrier->written.substr(4, 65535), big.substr(0, 65535));
    for (int i = 2; i < 16; ++i) (void)co_await p.layer->write(bytes("x"));
    EXPECT_EQ(p.layer->frames_written(), 16);
    EXPECT_EQ(p.layer->send_capacity(), 0u);
    p.carrier->written.clear();
    EXPECT_EQ(*co_await p.layer->write(bytes("0123456789")), 10u);
    EXPECT_EQ(p.carrier->written, "0123456789");
  }));
}

TEST(PaddingLayer, AFrameTheCarrierTakesInPartsIsFinishedBeforeAnythingElse) {
  ASSERT_TRUE(proxy_test::run_bounded([]() -> asio::awaitable<void> {
    auto p = padded();
    p.carrier->write_cap = 100;
    // The caller is told its bytes were taken; the rest of the frame waits.
    EXPECT_EQ(*co_await p.layer->write(bytes("hello")), 5u);
    EXPECT_EQ(p.carrier->written.size(), 100u);
    EXPECT_GT(p.layer->pending_bytes(), 0u);
    p.carrier->write_cap = 1 << 20;
    EXPECT_TRUE(co_await p.layer->flush());
    EXPECT_EQ(p.layer->pending_bytes(), 0u);
    const std::size_t first = p.carrier->written.size();
    EXPECT_EQ(*co_await p.layer->write(bytes("world")), 5u);
    // The second frame starts right after the whole first one.
    EXPECT_EQ(p.carrier->written.substr(first, 2), std::string("\x00\x05", 2));
    EXPECT_EQ(p.carrier->written.substr(first + 4, 5), "world");

    // A failing carrier: the write still reports its bytes, the next call
    // reports the failure.
    auto q = padded();
    q.carrier->fail_writes = true;
    EXPECT_EQ(*co_await q.layer->write(bytes("abc")), 3u);
    auto f = co_await q.layer->flush();
    CO_ASSERT(!f.has_value());
    EXPECT_EQ(f.error().kind(), koru_common::IoErrorKind::BrokenPipe);
    auto s = co_await q.layer->shutdown();
    EXPECT_FALSE(s.has_value());
    EXPECT_FALSE(q.carrier->shut);
  }));
}

TEST(PaddingLayer, ReadsThePayloadsWhateverTheCuts) {
  const std::string stream = frame("", 256) + frame("abc", 256);
  for (std::size_t chunk : {1u, 3u, 5u, 260u, 4096u}) {
    for (std::size_t room : {1u, 2u, 4096u}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << " room " << room);
      ASSERT_TRUE(proxy_test::run_bounded([&]() -> asio::awaitable<void> {
        auto p = padded(stream, chunk);
        EXPECT_EQ(co_await drain(*p.layer, room), "abc");
        EXPECT_EQ(p.layer->frames_read(), 2);
      }));
    }
  }
}

TEST(PaddingLayer, ACarrierEndingInsideAFrameIsAnError) {
  const std::string whole = frame("abcdef", 300);
  struct Case {
    std::string bytes;
    std::string result;
  };
  const Case cases[] = {
      {whole, "abcdef"},
      {"", ""},
      {whole.substr(0, 2), "|mux padding: connection closed inside a frame header"},
      {whole.substr(0, 7), "abc|mux padding: connection closed inside a frame payload"},
      {whole.substr(0, 10 + 299), "abcdef|mux padding: connection closed inside a frame padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ASSERT_TRUE(proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      auto p = padded(c.bytes, 3);
      EXPECT_EQ(co_await drain(*p.layer), c.result);
    }));
  }
}

TEST(PaddingLayer, AfterSixteenFramesBytesPassAsTheyAre) {
  std::string stream;
  std::string expected;
  for (int i = 0; i < 16; ++i) {
    stream += frame(std::string(1, static_cast<char>('a' + i)), 256 + i);
    expected += static_cast<char>('a' + i);
  }
  // Looks like a header; is data now.
  stream += std::string("\x00\x02\x01\x00zz", 6);
  expected += std::string("\x00\x02\x01\x00zz", 6);
  ASSERT_TRUE(proxy_test::run_bounded([&]() -> asio::awaitable<void> {
    auto p = padded(stream, 7);
    EXPECT_EQ(co_await drain(*p.layer), expected);
  }));
}

}  // namespace
