// Datagrams from the server into the KCP control block, interleaved with
// the client's own sends, receives and clock ticks, so that acks, una and
// window updates meet segments really in flight. The input is a script of
// records: an op byte, then for a datagram a 2-byte length and its bytes
// (the conv of each segment set to the session's unless op bit 4 is set),
// for a send a 1-byte length (times 40 with op bit 7) of filler bytes, for
// a tick a step of the clock.
// The first byte picks the settings. Checked: input never claims more bytes
// than it was given, the receive buffer stays inside the receive window, a
// receive hands exactly the size peek_size announced, and the client never
// receives more bytes than the server's segments carried.
#include <cstdlib>
#include <vector>

#include "koru_transport/kcptun/kcp.hpp"

using koru_transport::kcptun::Kcp;

namespace {

constexpr std::uint32_t kConv = 0x0A0B0C0D;

// Writes the session's conv into every segment header the datagram holds.
void stamp_conv(std::vector<std::uint8_t>& d) {
  for (std::size_t off = 0; d.size() - off >= Kcp::kHeader;) {
    for (int i = 0; i < 4; ++i) d[off + i] = static_cast<std::uint8_t>(kConv >> (8 * i));
    const std::uint32_t len = d[off + 20] | (d[off + 21] << 8) | (d[off + 22] << 16) |
                              (static_cast<std::uint32_t>(d[off + 23]) << 24);
    off += Kcp::kHeader;
    if (d.size() - off < len) break;
    off += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t sent_out = 0;
  Kcp kcp(kConv, [&](std::span<const std::uint8_t> d) {
    sent_out += d.size();
    return d.size();
  });
  const std::uint8_t cfg = data[0];
  kcp.set_nodelay(cfg & 1, (cfg >> 1) & 3, (cfg >> 3) & 1, 10 + (cfg >> 4) * 10);
  kcp.set_wndsize(1 + (data[1] & 0x0F) * 4, 1 + (data[1] >> 4) * 4);
  if (!kcp.set_mtu(cfg & 0x80 ? 1400 : 200)) std::abort();
  std::uint32_t now = 0;
  (void)kcp.update(now);

  std::size_t carried = 0, received = 0;
  std::vector<std::uint8_t> buf(256 * 1400);
  for (std::size_t at = 2; at < size;) {
    const std::uint8_t op = data[at++];
    switch (op & 3) {
      case 0: {
        if (size - at < 2) return 0;
        const std::size_t len = std::min<std::size_t>(size - at - 2, data[at] | (data[at + 1] << 8));
        at += 2;
        std::vector<std::uint8_t> d(data + at, data + at + len);
        at += len;
        if (!(op & 0x10)) stamp_conv(d);
        if (d.size() > Kcp::kHeader) carried += d.size() - Kcp::kHeader;
        auto r = kcp.input(d, op & 4, op & 8);
        if (r && *r > d.size()) std::abort();
        break;
      }
      case 1: {
        if (at >= size) return 0;
        const std::size_t len = std::min<std::size_t>(size - at - 1, data[at]) * (op & 0x80 ? 40 : 1);
        std::vector<std::uint8_t> payload(len, op);
        (void)kcp.send(payload);
        at += 1;
        break;
      }
      case 2: {
        const auto want = kcp.peek_size();
        auto r = kcp.recv(buf);
        if (want && (!r || *r != *want)) std::abort();
        if (!want && r && *r != 0) std::abort();
        if (r) received += *r;
        break;
      }
      default:
        now += (op >> 2) * 7;
        (void)kcp.update(now);
        break;
    }
    if (kcp.rcv_buf().size() > kcp.rcv_wnd() || kcp.rcv_queue().size() > kcp.rcv_wnd()) std::abort();
    if (received > carried) std::abort();
  }
  return 0;
}
