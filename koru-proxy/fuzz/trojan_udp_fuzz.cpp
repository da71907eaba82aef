// Trojan UDP frames from the server, read by the client's packet connection:
// the source address (IPv4, IPv6, a name that is an address or one that
// maps to the last target sent to), the length, the CRLF and the payload,
// kept in full or cut to the caller's buffer, and frames cut short by the
// end of the stream.
//
// Input: byte 0 picks the transport's read size (low nibble), the receive
// buffer (bits 4-6) and whether a datagram is sent first (bit 7), so a
// returned name can resolve to its target; the rest is the server's bytes.
// A datagram is never larger than the buffer nor than what was read; after
// a failed read the connection stays desynced.
#include <cstdlib>

#include <asio/this_coro.hpp>

#include <koru_proxy/trojan.hpp>

#include "ss_fuzz_support.hpp"

namespace {

// Out of the extern "C" function: GCC gives two lambdas there the same name.
int one_input(const std::uint8_t* data, std::size_t size) {
  ss_fuzz::Input in{data, size};
  const std::uint8_t mode = in.u8();
  static constexpr std::size_t kBuffers[] = {0, 1, 5, 64, 512, 1500, 65535, 65536};
  const auto rest = in.rest();
  ss_fuzz::run([&]() -> asio::awaitable<void> {
    auto stream =
        std::make_unique<ss_fuzz::ScriptStream>(ss_fuzz::Bytes(rest.begin(), rest.end()), ss_fuzz::read_size(mode));
    auto* server = stream.get();
    auto conn = koru_proxy::trojan::make_packet_conn(std::move(stream), co_await asio::this_coro::executor,
                                                     std::nullopt);
    if (mode & 0x80) {
      const std::uint8_t ping[] = {'p'};
      auto sent = co_await conn->send_to(ping, koru_common::SocketAddr{asio::ip::make_address("127.0.0.1"), 53});
      if (!sent) std::abort();
    }
    std::vector<std::uint8_t> buf(kBuffers[(mode >> 4) & 7]);
    for (;;) {
      const std::size_t before = server->consumed();
      auto got = co_await conn->recv_from(buf);
      if (!got) {
        if (co_await conn->recv_from(buf)) std::abort();
        co_return;
      }
      // A frame is at least a type, an address, a port, a length and CRLF.
      if (got->size > buf.size() || server->consumed() - before < got->size + 1 + 2 + 4) std::abort();
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
