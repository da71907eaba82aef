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

#include "trojan/adapter.hpp"

#include "ss_fuzz_support.hpp"

namespace {

// Out of the extern "C" function: GCC gives two lambdas there the same name.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const ss_fuzz::FrameInput frames(in);
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    auto stream = frames.stream();
    auto* server = stream.get();
    auto conn = koru_proxy::trojan::make_packet_conn(std::move(stream), std::nullopt);
    if (frames.ping_first()) {
      if (!co_await conn->send_to(ss_fuzz::kPing, ss_fuzz::ping_target())) std::abort();
    }
    koru_fuzz::Bytes buf = frames.buffer();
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
