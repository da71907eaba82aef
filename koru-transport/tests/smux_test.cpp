// The smux v1 client session against a test-side peer speaking raw frames
// over an in-memory pipe: SYN, PSH and FIN with their stream ids, a peer's
// FIN ending one stream, a bad version ending the session. (Its flow
// control, keep-alive and bad frames are tested with the multiplexing
// client's sessions.)

#include <gtest/gtest.h>

#include <asio.hpp>

#include <koru_common/log.hpp>

#include "koru_transport/smux.hpp"
#include "koru_transport/snappy_stream.hpp"
#include "support/tcp_stream.hpp"

namespace {

using namespace koru_transport;
using koru_transport::testing::run_bounded;

std::vector<std::uint8_t> frame(std::uint8_t cmd, std::uint32_t sid, std::string_view data = {}) {
  std::vector<std::uint8_t> f = {1,
                                 cmd,
                                 static_cast<std::uint8_t>(data.size()),
                                 static_cast<std::uint8_t>(data.size() >> 8),
                                 static_cast<std::uint8_t>(sid),
                                 static_cast<std::uint8_t>(sid >> 8),
                                 static_cast<std::uint8_t>(sid >> 16),
                                 static_cast<std::uint8_t>(sid >> 24)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

asio::awaitable<std::vector<std::uint8_t>> read_frame(koru_common::ProxyStream& s) {
  std::vector<std::uint8_t> h(8);
  if (!co_await koru_common::read_exact(s, h)) co_return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> body(h[2] | (h[3] << 8));
  if (!body.empty() && !co_await koru_common::read_exact(s, body)) co_return std::vector<std::uint8_t>{};
  h.insert(h.end(), body.begin(), body.end());
  co_return h;
}

TEST(Smux, FramesOfOneStreamAndThePeersFin) {
  koru_common::log::Capture capture;
  bool ok = run_bounded([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [near, far] = koru_common::duplex_pipe(ex);
    smux::SessionConfig cfg;
    cfg.max_frame_size = 4;
    auto session = smux::Session::create(ex, std::move(near), cfg);
    auto a = co_await smux::Session::open_stream(session);
    auto b = co_await smux::Session::open_stream(session);
    EXPECT_TRUE(a && b);
    EXPECT_EQ(co_await read_frame(*far), frame(smux::kSyn, 1));
    EXPECT_EQ(co_await read_frame(*far), frame(smux::kSyn, 3));
    // Writes are cut at the frame size.
    const std::string_view text = "hello";
    EXPECT_TRUE(
        co_await koru_common::write_all(**a, {reinterpret_cast<const std::uint8_t*>(text.data()), 5}));
    EXPECT_EQ(co_await read_frame(*far), frame(smux::kPsh, 1, "hell"));
    EXPECT_EQ(co_await read_frame(*far), frame(smux::kPsh, 1, "o"));
    // Data for b, an unknown id, a NOP, then FIN for b.
    for (const auto& f : {frame(smux::kPsh, 3, "to b"), frame(smux::kPsh, 9, "lost"), frame(smux::kNop, 0),
                          frame(smux::kFin, 3)})
      EXPECT_TRUE(co_await koru_common::write_all(*far, f));
    std::array<std::uint8_t, 16> buf{};
    auto n = co_await (*b)->read(buf);
    EXPECT_TRUE(n && *n == 4);
    auto end = co_await (*b)->read(buf);
    EXPECT_TRUE(end && *end == 0);
    EXPECT_TRUE(co_await (*a)->shutdown());
    EXPECT_EQ(co_await read_frame(*far), frame(smux::kFin, 1));
    // a's sending side is done; its receiving side still takes data.
    EXPECT_TRUE(co_await koru_common::write_all(*far, frame(smux::kPsh, 1, "late")));
    auto late = co_await (*a)->read(buf);
    EXPECT_TRUE(late && *late == 4 && std::string_view(reinterpret_cast<char*>(buf.data()), 4) == "late");
    // A frame of another version ends the session and its streams.
    const std::vector<std::uint8_t> bad = {2, 2, 0, 0, 1, 0, 0, 0};
    EXPECT_TRUE(co_await koru_common::write_all(*far, bad));
    auto dead = co_await (*a)->read(buf);
    EXPECT_TRUE(!dead && dead.error().message() == "smux session closed");
    EXPECT_TRUE(session->is_closed());
    // The server's fault is told as its other protocol errors are.
    EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn, "unsupported smux version 2 from server"));
    auto refused = co_await smux::Session::open_stream(session);
    EXPECT_FALSE(refused);
  });
  EXPECT_TRUE(ok);
}

TEST(SnappyStream, ChecksumsAndBadChunks) {
  // CRC-32C of "123456789" is 0xE3069283; the framing stores it masked.
  const std::string_view digits = "123456789";
  const std::uint32_t crc = 0xE3069283u;
  EXPECT_EQ(
      snappy_stream::masked_crc32c({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}),
      ((crc >> 15) | (crc << 17)) + 0xa282ead8u);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const std::vector<std::uint8_t> id = {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};
  auto with_id = [&](std::vector<std::uint8_t> rest) {
    auto v = id;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  const Case cases[] = {
      {{0x01, 5, 0, 0, 0, 0, 0, 0, 'x'}, "snappy: missing stream identifier"},
      {{0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'X'}, "snappy: bad stream identifier"},
      {with_id({0x01, 5, 0, 0, 0, 0, 0, 0, 'x'}), "snappy: checksum mismatch"},
      {with_id({0x00, 6, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), "snappy: corrupt input"},
      {with_id({0x02, 1, 0, 0, 0}), "snappy: unsupported chunk type"},
      {with_id({0x01, 2, 0, 0, 0, 0}), "snappy: short chunk"},
      // A block that claims 512 MiB is refused before any of it is allocated.
      {with_id({0x00, 11, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x02, 0x00, 'a'}), "snappy: chunk too large"},
  };
  for (const auto& c : cases) {
    std::string got;
    bool ok = run_bounded([&]() -> asio::awaitable<void> {
      auto [near, far] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
      auto s = snappy_stream::wrap(std::move(near));
      (void)co_await koru_common::write_all(*far, c.bytes);
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await s->read(buf);
      got = r ? "no error" : r.error().message();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, c.error);
  }
  // Our own frames read back, stored and compressed alike, with padding skipped.
  std::string back;
  bool ok = run_bounded([&]() -> asio::awaitable<void> {
    auto [a, b] = koru_common::duplex_pipe(co_await asio::this_coro::executor, 1 << 20);
    auto wa = snappy_stream::wrap(std::move(a));
    auto wb = snappy_stream::wrap(std::move(b));
    const std::string text = std::string(100000, 'q') + "tail";
    (void)co_await koru_common::write_all(*wa,
                                          {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    std::string out(text.size(), '\0');
    auto r = co_await koru_common::read_exact(*wb, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    back = r && out == text ? "same" : "different";
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, "same");
}

}  // namespace
