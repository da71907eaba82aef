// UDP-over-TCP frames from the server (kcptun's UDP relay), read by
// KcptunUotPacketConn: address family (IPv4, IPv6, a name), address, port,
// length and payload, kept in full or cut to the caller's buffer, and frames
// cut short by the end of the stream.
//
// Input: byte 0 picks the transport's read size (low nibble), the receive
// buffer (bits 4-6) and whether a datagram is sent first (bit 7), so a
// returned name can resolve to its target; the rest is the server's bytes.
// A datagram is never larger than the buffer; an IPv4 or plain IPv6 frame
// read whole encodes back to the bytes it was read from; after a failed read
// the connection is desynced.
#include <cstdlib>

#include "uot.hpp"

#include "ss_fuzz_support.hpp"

namespace {

// Out of the extern "C" function: GCC gives two lambdas there the same name.
int one_input(const std::uint8_t* data, std::size_t size) {
  namespace uot = koru_proxy::uot;
  koru_fuzz::Input in{data, size};
  const ss_fuzz::FrameInput frames(in);
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    // Its locks belong to the io_context: the connection must not outlive it.
    auto stream = frames.stream();
    auto* server = stream.get();
    uot::KcptunUotPacketConn conn(std::move(stream));
    if (frames.ping_first()) {
      if (!co_await conn.send_to(ss_fuzz::kPing, ss_fuzz::ping_target())) std::abort();
    }
    koru_fuzz::Bytes buf = frames.buffer();
    for (;;) {
      const std::size_t before = server->consumed();
      auto got = co_await conn.recv_from(buf);
      if (!got) {
        if (!conn.desynced()) std::abort();
        co_return;
      }
      if (got->size > buf.size()) std::abort();
      const auto& wire = server->wire();
      const std::uint8_t family = wire[before];
      const bool mapped = got->from.ip.is_v6() && got->from.ip.to_v6().is_v4_mapped();
      const std::size_t used = server->consumed() - before;
      if ((family == 0 || (family == 1 && !mapped)) && used == (family == 0 ? 9 : 21) + got->size) {
        const auto again = uot::encode_frame(got->from, std::span(buf).first(got->size));
        if (!std::equal(again.begin(), again.end(), wire.begin() + static_cast<std::ptrdiff_t>(before),
                        wire.begin() + static_cast<std::ptrdiff_t>(server->consumed())))
          std::abort();
      }
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
