// The XTLS Vision frames a server sends inside VLESS: the user id before the
// first frame, then command, content length, padding length, content and
// padding per frame; CONTINUE reads the next frame, END passes the rest
// through, DIRECT asks the transport for raw reads (our in-memory stream
// cannot, so it must fail cleanly), anything else is refused. Contents feed
// the TLS 1.3 detector.
//
// Input: byte 0 picks the read size (bits 0-2), structured mode (bit 3) and,
// in raw mode, whether the target puts the VLESS response and user id in
// front (bit 4); byte 1 the most bytes one read of the server stream gives
// (0: all). Structured mode: frames of (command, content length, padding
// length / 5) and the content; after the first frame that is not CONTINUE,
// the rest of the input follows raw. Every content byte (and, after END, the
// raw rest) must read back in order.
#include <koru_fuzz/support.hpp>

#include "vless/conn.hpp"
#include "vless/vision.hpp"

namespace {
using koru_fuzz::Bytes;
namespace vless = koru_proxy::vless;
constexpr std::array<std::uint8_t, 16> kUuid = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                                0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8(), step = in.u8();
  static constexpr std::size_t kReadSizes[] = {1, 3, 5, 21, 100, 1024, 8192, 20000};
  const std::size_t read_size = kReadSizes[mode & 7];
  const bool structured = mode & 8;

  Bytes server;
  Bytes want;
  if (structured || (mode & 16)) {
    server = {0x00, 0x00};
    server.insert(server.end(), kUuid.begin(), kUuid.end());
  }
  if (!structured) {
    const auto rest = in.rest();
    server.insert(server.end(), rest.begin(), rest.end());
  } else {
    while (!in.empty()) {
      const std::uint8_t command = in.u8();
      const std::size_t content_len = in.u8(), padding = std::size_t{in.u8()} * 5;
      const auto content = in.take(content_len);
      const std::uint8_t head[] = {command, 0, static_cast<std::uint8_t>(content.size()),
                                   static_cast<std::uint8_t>(padding >> 8), static_cast<std::uint8_t>(padding)};
      server.insert(server.end(), std::begin(head), std::end(head));
      server.insert(server.end(), content.begin(), content.end());
      server.resize(server.size() + padding, 0);
      want.insert(want.end(), content.begin(), content.end());
      if (command != 0) {
        const auto rest = in.rest();
        server.insert(server.end(), rest.begin(), rest.end());
        if (command == 1) want.insert(want.end(), rest.begin(), rest.end());
      }
    }
  }

  auto stream = std::make_unique<koru_fuzz::ScriptStream>(std::move(server), step);
  auto conn = vless::VlessConn::new_deferred(std::move(stream), kUuid, vless::kVisionFlow, vless::Command::Tcp, 443,
                                             vless::Domain{"example.test"});
  Bytes buf(read_size), got;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    vless::VisionStream vision(std::move(conn), kUuid, false);
    co_await koru_fuzz::read_all(vision, buf, &got);
  });
  if (structured && got != want) std::abort();
  return 0;
}

}  // namespace

KORU_FUZZ_QUIET_TARGET(one_input)
