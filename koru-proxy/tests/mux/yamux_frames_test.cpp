// A yamux session over a scripted server: the same server bytes, cut into
// reads of any size, give every stream the same bytes and the same end; and
// frames for streams that already ended, or the client never opened, leave
// the others alone.

#include "mux/yamux.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "mux/yamux_frame.hpp"
#include "mux_peer.hpp"
#include "scripted_stream.hpp"
#include "support/peers.hpp"

namespace {

using namespace mux_test;
using namespace asio::experimental::awaitable_operators;
namespace yamux = koru_proxy::mux::yamux;

std::string frame(yamux::FrameType type, std::uint16_t flags, std::uint32_t id, std::string_view payload,
                  std::uint32_t length = 0) {
  const auto head = yamux::encode_header(
      {type, flags, id, type == yamux::FrameType::Data ? static_cast<std::uint32_t>(payload.size()) : length});
  return std::string(head.begin(), head.end()) + std::string(payload);
}

// Reads to the end; the bytes, then "|" and the error when it ended in one.
asio::awaitable<std::string> outcome(koru_common::ProxyStream& s) {
  auto r = co_await read_all(s);
  co_return r ? *r : "|" + r.error().message();
}

TEST(YamuxFrames, TheSameBytesGiveTheSameStreamsWhateverTheCuts) {
  using yamux::FrameType;
  const std::string one = payload(9000, 1);
  const std::string three = payload(3000, 3);
  std::string wire;
  wire += frame(FrameType::WindowUpdate, yamux::kAck, 1, "");
  wire += frame(FrameType::Data, yamux::kAck, 3, three.substr(0, 1000));
  wire += frame(FrameType::Ping, yamux::kSyn, 0, "", 77);
  wire += frame(FrameType::Data, 0, 1, one.substr(0, 6000));
  // A stream the client never opened, and one the server opens: neither
  // reaches the client's streams.
  wire += frame(FrameType::Data, 0, 9, "stray");
  wire += frame(FrameType::WindowUpdate, yamux::kSyn, 2, "");
  wire += frame(FrameType::Data, 0, 3, three.substr(1000));
  wire += frame(FrameType::Data, yamux::kFin, 1, one.substr(6000));
  wire += frame(FrameType::WindowUpdate, yamux::kFin, 3, "");
  for (std::size_t chunk : {1u, 5u, 12u, 13u, 4096u, 1u << 20}) {
    SCOPED_TRACE(chunk);
    ASSERT_TRUE(proxy_test::run_bounded([&]() -> asio::awaitable<void> {
      auto carrier = std::make_unique<ScriptedStream>(wire, chunk);
      carrier->hold_open = true;
      auto* server = carrier.get();
      auto s = yamux::Session::start(co_await asio::this_coro::executor, std::move(carrier));
      // Both open before the reader task first runs.
      auto a = co_await s->open_stream();
      auto b = co_await s->open_stream();
      CO_ASSERT(a && b);
      auto [got_one, got_three] = co_await (outcome(**a) && outcome(**b));
      EXPECT_TRUE(got_one == one) << got_one.substr(0, 80);
      EXPECT_TRUE(got_three == three) << got_three.substr(0, 80);
      // The client answered the ping and reset the server's stream 2 (a
      // flush sees them out).
      EXPECT_TRUE(co_await (*a)->flush());
      const std::string answered = frame(FrameType::Ping, yamux::kAck, 0, "", 77);
      const std::string reset = frame(FrameType::WindowUpdate, yamux::kRst, 2, "");
      EXPECT_NE(server->written.find(answered), std::string::npos);
      EXPECT_NE(server->written.find(reset), std::string::npos);
      EXPECT_TRUE(s->usable());
      s->close();
    }));
  }
}

}  // namespace
