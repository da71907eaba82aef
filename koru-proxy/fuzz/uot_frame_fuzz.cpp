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

#include <koru_proxy/uot.hpp>

#include "ss_fuzz_support.hpp"

namespace {

// Out of the extern "C" function: GCC gives two lambdas there the same name.
int one_input(const std::uint8_t* data, std::size_t size) {
  namespace uot = koru_proxy::uot;
  ss_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8();
  static constexpr std::size_t kBuffers[] = {0, 1, 5, 64, 512, 1500, 65535, 65536};
  const auto rest = in.rest();
  ss_fuzz::run([&]() -> asio::awaitable<void> {
    // Its locks belong to the io_context: the connection must not outlive it.
    auto stream =
        std::make_unique<ss_fuzz::ScriptStream>(ss_fuzz::Bytes(rest.begin(), rest.end()), ss_fuzz::read_size(mode));
    auto* server = stream.get();
    uot::KcptunUotPacketConn conn(std::move(stream));
    if (mode & 0x80) {
      const std::uint8_t ping[] = {'p'};
      if (!co_await conn.send_to(ping, koru_common::SocketAddr{asio::ip::make_address("127.0.0.1"), 53})) std::abort();
    }
    std::vector<std::uint8_t> buf(kBuffers[(mode >> 4) & 7]);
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
