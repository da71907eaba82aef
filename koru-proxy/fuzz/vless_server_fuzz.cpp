// What a VLESS server sends back: the response header (version byte, addons
// length, addons) read lazily by VlessConn before the payload, and by
// VlessPacketConn before its 16-bit-length datagram frames.
//
// Input: byte 0 picks UDP (bit 0), the read size (bits 1-3) and structured
// mode (bit 4); byte 1 the most bytes one read of the server stream gives
// (0: all). Raw mode feeds the rest as it is. Structured mode: a flags byte
// (bit 0: a wrong version byte), the addons length and addons, then the
// payload (TCP: the rest; UDP: frames of a length byte and that many bytes).
// What the server framed must read back exactly.
#include <asio/this_coro.hpp>

#include <koru_fuzz/support.hpp>

#include "vless/conn.hpp"

namespace {
using koru_fuzz::Bytes;
namespace vless = koru_proxy::vless;
constexpr std::array<std::uint8_t, 16> kUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8(), step = in.u8();
  const bool udp = mode & 1, structured = mode & 16;
  static constexpr std::size_t kReadSizes[] = {1, 2, 5, 64, 512, 1500, 16384, 65535};
  const std::size_t read_size = kReadSizes[(mode >> 1) & 7];

  Bytes server;
  std::vector<Bytes> frames;  // structured: what must come back
  bool good_version = false;
  if (!structured) {
    const auto rest = in.rest();
    server.assign(rest.begin(), rest.end());
  } else {
    const std::uint8_t flags = in.u8();
    good_version = !(flags & 1);
    server.push_back(good_version ? 0 : static_cast<std::uint8_t>(1 + (flags >> 1)));
    const auto addons = in.take(in.u8());
    server.push_back(static_cast<std::uint8_t>(addons.size()));
    server.insert(server.end(), addons.begin(), addons.end());
    while (!in.empty()) {
      const auto piece = udp ? in.take(in.u8()) : in.rest();
      if (udp) {
        server.push_back(0);
        server.push_back(static_cast<std::uint8_t>(piece.size()));
      }
      server.insert(server.end(), piece.begin(), piece.end());
      frames.emplace_back(piece.begin(), piece.end());
    }
  }

  auto stream = std::make_unique<koru_fuzz::ScriptStream>(std::move(server), step);
  Bytes buf(read_size);
  std::vector<Bytes> got;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    if (!udp) {
      auto conn = vless::VlessConn::new_deferred(std::move(stream), kUuid, std::nullopt, vless::Command::Tcp, 443,
                                                 vless::Domain{"example.test"});
      Bytes all;
      co_await koru_fuzz::read_all(*conn, buf, &all);
      if (!all.empty()) got.push_back(std::move(all));
    } else {
      const koru_common::SocketAddr source{asio::ip::address_v4::loopback(), 53};
      vless::VlessPacketConn conn(co_await asio::this_coro::executor, std::move(stream), source);
      co_await koru_fuzz::receive_all(conn, buf, got);
    }
  });
  if (!structured) return 0;
  if (!good_version && !got.empty()) std::abort();
  if (good_version) {
    std::vector<Bytes> want;
    for (const auto& f : frames) {
      if (udp && f.size() > read_size) break;  // refused: too big for the caller's buffer
      if (!f.empty() || udp) want.push_back(f);
    }
    if (got != want) std::abort();
  }
  return 0;
}

}  // namespace

KORU_FUZZ_QUIET_TARGET(one_input)
