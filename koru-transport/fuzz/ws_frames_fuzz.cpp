// WebSocket frames from the server into the client's WsConn: 7-, 16- and
// 64-bit lengths, reserved bits, masks, control frames (pings answered, a
// close replied to) and fragmented messages. The first byte picks how many
// bytes one read of the stream below hands out and how many of the rest
// arrive as the bytes that followed the upgrade answer. A message never
// holds more payload than the input carried, and what the client writes
// back is a run of whole masked control frames.
#include <cstdlib>
#include <vector>

#include <koru_fuzz/support.hpp>

#include "support/scripted_stream.hpp"
#include "ws_conn.hpp"

namespace {

using koru_transport::ws::MessageKind;
using koru_transport::ws::WsConn;

// Every frame the client wrote: FIN, a pong or close opcode, the mask bit
// and a short payload; the bytes end with the last frame.
bool written_frames_are_sane(const std::vector<std::uint8_t>& w) {
  std::size_t at = 0;
  while (at < w.size()) {
    if (w.size() - at < 6) return false;
    const std::uint8_t b0 = w[at], b1 = w[at + 1];
    if (b0 != (0x80 | 10) && b0 != (0x80 | 8)) return false;
    const std::size_t len = b1 & 0x7F;
    if (!(b1 & 0x80) || len > 125) return false;
    if ((b0 & 0x0F) == 8 && len != 0 && len != 2) return false;
    at += 6 + len;
  }
  return at == w.size();
}

// A coroutine lambda right inside the extern "C" entry point trips GCC 12's
// name mangling, so the body lives in a C++ function.
int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto stream = std::make_unique<koru_transport::testing::ScriptedStream>();
  auto* raw = stream.get();
  // Reads of 1 to 31 bytes times 9: a read of the connection grows its
  // buffer by 128 KiB, so single-byte reads would only make the run slow.
  const std::size_t max_read = (data[0] & 0x1F) * 9;
  if (max_read != 0) raw->max_read = max_read;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::size_t early = std::min<std::size_t>(rest.size(), (data[0] >> 5) * 5);
  std::vector<std::uint8_t> received(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(early));
  if (early < rest.size()) raw->reads.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(early), rest.end());

  WsConn conn(std::move(stream), std::move(received));
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> payload;
    for (;;) {
      auto m = co_await conn.next_message(payload);
      if (!m) {
        // A text frame is refused but leaves the connection open.
        if (m.error().kind() == koru_common::IoErrorKind::InvalidData && !conn.ended()) continue;
        co_return;
      }
      if (*m == MessageKind::End) co_return;
      if (payload.size() > size) std::abort();
    }
  });
  if (!written_frames_are_sane(raw->written())) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
