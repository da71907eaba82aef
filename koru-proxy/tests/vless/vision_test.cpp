// XTLS Vision: the frames a client writes (commands, padding ranges, the
// 16384-byte content cap, the header joined to the first frame), the TLS 1.3
// detector, and the server frames it reads, good and bad. The server side
// here is this file's own framing of the wire format: it proves
// self-consistency, not interop with another implementation.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include "support/peers.hpp"
#include "support/vmess_vless.hpp"
#include "vless/vision.hpp"

namespace {

using koru_common::IoResult;
using koru_common::ProxyStream;
using proxy_test::run_bounded;
using vmess_vless_test::serve_read;
using Bytes = std::vector<std::uint8_t>;
namespace vless = koru_proxy::vless;

constexpr std::array<std::uint8_t, 16> kUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::size_t kHeader = 1 + 16 + 19 + 1 + 2 + 1 + 4;  // VLESS header with the flow addon, IPv4

class Wire final : public ProxyStream {
 public:
  explicit Wire(Bytes reads = {}) : reads_(std::move(reads)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    co_return serve_read(reads_, pos_, buf);
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    std::size_t n = data.size();
    if (!plan.empty()) {
      const std::optional<std::size_t> step = plan.front();
      plan.erase(plan.begin());
      if (!step)
        co_return koru_common::fail(koru_common::IoError(koru_common::IoErrorKind::TimedOut, "stalled"));
      n = std::min(n, *step);
    }
    writes->emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  // Per write call: take at most this many bytes, or fail (none); then all.
  std::vector<std::optional<std::size_t>> plan;
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }
  std::shared_ptr<std::vector<Bytes>> writes = std::make_shared<std::vector<Bytes>>();

 private:
  Bytes reads_;
  std::size_t pos_ = 0;
};

std::unique_ptr<vless::VisionStream> vision_over(std::unique_ptr<Wire> wire) {
  auto conn = vless::VlessConn::new_deferred(std::move(wire), kUuid, vless::kVisionFlow, vless::Command::Tcp, 443,
                                             asio::ip::make_address_v4("1.2.3.4"));
  return std::make_unique<vless::VisionStream>(std::move(conn), kUuid, false);
}

Bytes client_hello(std::size_t size, std::size_t at = 0) {
  Bytes b(size, 0x42);
  b[at] = 0x16;
  b[at + 1] = 0x03;
  b[at + 2] = 0x01;
  b[at + 5] = 0x01;
  return b;
}

struct Frame {
  std::uint8_t command;
  std::size_t content;
  std::size_t padding;
};

// Parses one client frame at `off` (with the user id when `first`).
Frame frame_at(const Bytes& w, std::size_t off, bool first) {
  if (first) off += 16;
  return {w[off], (std::size_t(w[off + 1]) << 8) | w[off + 2], (std::size_t(w[off + 3]) << 8) | w[off + 4]};
}

TEST(VisionWrite, FramesTable) {
  struct Case {
    const char* what;
    std::vector<Bytes> writes;
    std::uint8_t last_command;
    std::size_t min_total, max_total;  // content + padding of the last frame
    std::size_t reported;              // count returned for the last write
  };
  const Case cases[] = {
      {"plain http: END, padding 0..255", {Bytes(100, 'G')}, 1, 100, 355, 100},
      {"ClientHello 517: CONTINUE, 900..1399", {client_hello(517)}, 0, 900, 1399, 517},
      {"ClientHello found at offset 10", {client_hello(300, 10)}, 0, 900, 1399, 300},
      {"1000 bytes in the handshake: no padding", {client_hello(517), Bytes(1000, 1)}, 0, 1000, 1000, 1000},
      {"20000 bytes: 16384 taken", {client_hello(517), Bytes(20000, 1)}, 0, 16384, 16384, 16384},
      {"app data without TLS 1.3: END", {client_hello(517), Bytes{0x17, 0x03, 0x03, 0, 1, 9}}, 1, 900, 1399, 6},
  };
  for (const auto& c : cases) {
    auto wire = std::make_unique<Wire>();
    auto writes = wire->writes;
    auto vision = vision_over(std::move(wire));
    std::size_t reported = 0;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      for (const auto& w : c.writes) reported = (co_await vision->write(w)).value_or(0);
    }));
    EXPECT_EQ(reported, c.reported) << c.what;
    ASSERT_EQ(writes->size(), c.writes.size()) << c.what;
    const bool first = c.writes.size() == 1;
    const Bytes& last = writes->back();
    const std::size_t off = first ? kHeader : 0;
    if (first) {
      EXPECT_EQ(Bytes(last.begin() + static_cast<std::ptrdiff_t>(kHeader),
                      last.begin() + static_cast<std::ptrdiff_t>(kHeader + 16)),
                Bytes(kUuid.begin(), kUuid.end()))
          << c.what << ": the header and the user id lead the first frame in one write";
    }
    const Frame f = frame_at(last, off, first);
    EXPECT_EQ(f.command, c.last_command) << c.what;
    EXPECT_GE(f.content + f.padding, c.min_total) << c.what;
    EXPECT_LE(f.content + f.padding, c.max_total) << c.what;
    EXPECT_EQ(last.size(), off + (first ? 16 : 0) + 5 + f.content + f.padding) << c.what;
  }
}

TEST(VisionWrite, UnframedAfterTheLastFrame) {
  auto wire = std::make_unique<Wire>();
  auto writes = wire->writes;
  auto vision = vision_over(std::move(wire));
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    (void)co_await vision->write(Bytes(100, 'G'));
    EXPECT_FALSE(vision->padding_active());
    (void)co_await vision->write(proxy_test::bytes("raw"));
  }));
  ASSERT_EQ(writes->size(), 2u);
  EXPECT_EQ(writes->back(), Bytes({'r', 'a', 'w'}));
}

// A frame whose write failed half-way is finished by the next call, and its
// content is answered to the calls that pass those bytes again: no call is
// told of more bytes than it passed, and no byte goes out twice.
TEST(VisionWrite, AFrameLeftByAFailedWriteIsNeverCountedBeyondTheCallersBytes) {
  const Bytes hello = client_hello(517);
  const std::span<const std::uint8_t> all(hello);
  for (const bool by_flush : {false, true}) {
    SCOPED_TRACE(by_flush ? "finished by a flush" : "finished by a write");
    auto wire = std::make_unique<Wire>();
    wire->plan = {kHeader + 100, std::nullopt};  // the header and part of the frame, then a failure
    auto writes = wire->writes;
    auto vision = vision_over(std::move(wire));
    std::vector<std::size_t> counts;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      auto failed = co_await vision->write(all);
      EXPECT_FALSE(failed.has_value());
      if (by_flush) {
        EXPECT_TRUE((co_await vision->flush()).has_value());
      }
      // The caller tries again, in pieces smaller than the frame took.
      for (const auto piece : {all.first(10), all.subspan(10, 0), all.subspan(10, 300), all.subspan(310)}) {
        counts.push_back((co_await vision->write(piece)).value_or(9999));
      }
      counts.push_back((co_await vision->write(proxy_test::bytes("next"))).value_or(9999));
    }));
    EXPECT_EQ(counts, (std::vector<std::size_t>{10, 0, 300, 207, 4}));
    Bytes wire_bytes;
    for (const auto& w : *writes) wire_bytes.insert(wire_bytes.end(), w.begin(), w.end());
    const Frame first = frame_at(wire_bytes, kHeader, true);
    EXPECT_EQ(first.content, 517u);
    const std::size_t second_at = kHeader + 16 + 5 + first.content + first.padding;
    ASSERT_GT(wire_bytes.size(), second_at + 5);
    EXPECT_EQ(Bytes(wire_bytes.begin() + static_cast<std::ptrdiff_t>(kHeader + 16 + 5),
                    wire_bytes.begin() + static_cast<std::ptrdiff_t>(kHeader + 16 + 5 + 517)),
              hello);
    const Frame second = frame_at(wire_bytes, second_at, false);
    EXPECT_EQ(second.content, 4u) << "the retried bytes were framed again";
    EXPECT_EQ(wire_bytes.size(), second_at + 5 + second.content + second.padding);
  }
}

// A ServerHello record; `suite` and whether supported_versions selects 1.3.
Bytes server_hello(std::uint16_t suite, bool tls13) {
  Bytes body = {0x02, 0, 0, 0, 0x03, 0x03};
  body.resize(body.size() + 32, 0xAB);
  body.push_back(32);
  body.resize(body.size() + 32, 0xCD);
  body.push_back(static_cast<std::uint8_t>(suite >> 8));
  body.push_back(static_cast<std::uint8_t>(suite));
  body.push_back(0);
  Bytes ext = {0x00, 0x33, 0x00, 0x02, 0x00, 0x1d};
  if (tls13) ext.insert(ext.end(), {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});
  body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  const std::size_t hs = body.size() - 4;
  body[1] = static_cast<std::uint8_t>(hs >> 16);
  body[2] = static_cast<std::uint8_t>(hs >> 8);
  body[3] = static_cast<std::uint8_t>(hs);
  Bytes rec = {0x16, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

TEST(VisionDetector, ServerHellos) {
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;
    bool detected;
  };
  const Bytes good = server_hello(0x1301, true);
  const Bytes half1(good.begin(), good.begin() + 30), half2(good.begin() + 30, good.end());
  std::vector<Bytes> late(8, Bytes{0x17, 0x03, 0x03});
  late.push_back(good);
  Bytes prefixed = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  prefixed.insert(prefixed.end(), good.begin(), good.end());
  const Case cases[] = {
      {"TLS 1.3", {good}, true},
      {"split across chunks", {half1, half2}, true},
      {"after other bytes", {prefixed}, true},
      {"TLS 1.2 suite", {server_hello(0xC02F, true)}, false},
      {"no supported_versions", {server_hello(0x1302, false)}, false},
      {"only in the ninth chunk", late, false},
  };
  for (const auto& c : cases) {
    vless::Tls13Detector d;
    for (const auto& chunk : c.chunks) d.feed(chunk);
    EXPECT_EQ(d.detected, c.detected) << c.what;
  }
}

Bytes server_frame(bool first, std::uint8_t command, const Bytes& content, std::size_t padding) {
  Bytes f;
  if (first) f.insert(f.end(), kUuid.begin(), kUuid.end());
  f.push_back(command);
  f.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  f.push_back(static_cast<std::uint8_t>(content.size()));
  f.push_back(static_cast<std::uint8_t>(padding >> 8));
  f.push_back(static_cast<std::uint8_t>(padding));
  f.insert(f.end(), content.begin(), content.end());
  f.resize(f.size() + padding, 0x77);
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out = {0x00, 0x00};  // VLESS response header
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes cut_last(Bytes b) {
  b.pop_back();
  return b;
}

TEST(VisionRead, ServerFrames) {
  Bytes wrong_uuid = server_frame(true, 1, {'x'}, 0);
  wrong_uuid[2] ^= 1;
  struct Case {
    const char* what;
    Bytes server;
    std::string expect;  // all bytes read to the end, or the error
    const char* event;
  };
  const Case cases[] = {
      {"frames then END then plain", cat({server_frame(true, 0, {'a', 'b'}, 30), server_frame(false, 1, {'c'}, 3), {'d', 'e'}}),
       "abcde", nullptr},
      {"empty END frame goes to pass-through", cat({server_frame(true, 1, {}, 0), {'p'}}), "p", nullptr},
      {"closed before any frame", cat({}), "", "vision: EOF before first padding frame"},
      {"closed inside the first header", cat({Bytes{1, 2, 3}}), "", "vision: EOF mid padding header"},
      {"closed inside content", cat({cut_last(server_frame(true, 0, {'a', 'b', 'c'}, 0))}), "ab",
       "vision: EOF mid padded content"},
      {"unknown user id", cat({wrong_uuid}), "error: vision: server responded with unknown UUID", nullptr},
      {"unknown command", cat({server_frame(true, 7, {}, 0)}), "error: vision: unknown padding command 7", nullptr},
      {"DIRECT over plain TCP", cat({server_frame(true, 2, {}, 0)}),
       "error: vision: server sent DIRECT but this transport cannot switch reads to raw (Vision needs raw TCP with "
       "tls or REALITY)",
       nullptr},
  };
  for (const auto& c : cases) {
    koru_common::log::Capture logs;
    auto vision = vision_over(std::make_unique<Wire>(c.server));
    std::string got;
    EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 64> buf{};
      for (;;) {
        auto n = co_await vision->read(buf);
        if (!n) {
          got += "error: " + n.error().message();
          co_return;
        }
        if (*n == 0) co_return;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
    }));
    EXPECT_EQ(got, c.expect) << c.what;
    if (c.event) {
      EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug, c.event)) << c.what;
    }
  }
}

TEST(VisionRead, ThreeHeaderBytesReportPartialAndNeed) {
  koru_common::log::Capture logs;
  auto vision = vision_over(std::make_unique<Wire>(cat({Bytes{1, 2, 3}})));
  EXPECT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 8> buf{};
    EXPECT_EQ((co_await vision->read(buf)).value_or(99), 0u);
  }));
  bool found = false;
  for (const auto& r : logs.records()) {
    if (r.message.find("EOF mid padding header") == std::string::npos) continue;
    found = true;
    EXPECT_NE(std::find(r.fields.begin(), r.fields.end(), std::pair<std::string, std::string>{"partial", "3"}),
              r.fields.end());
    EXPECT_NE(std::find(r.fields.begin(), r.fields.end(), std::pair<std::string, std::string>{"need", "21"}),
              r.fields.end());
  }
  EXPECT_TRUE(found);
}

}  // namespace
