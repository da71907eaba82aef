// What a mux.cool server sends to a client session with two TCP streams
// (ids 1 and 2) and one UDP flow (id 3) open: any bytes, handed out in
// reads of a chosen size. Every stream and the flow are read until they
// fail or end; none may claim more than its buffer, the session must end
// with the carrier, and the reads must then all have finished.
//
// Input: byte 0 picks the most bytes one carrier read gives (0: all); the
// rest is the server's wire.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <koru_fuzz/support.hpp>

#include "mux/muxcool/session.hpp"

namespace {

namespace mc = koru_proxy::mux::muxcool;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> drain(koru_common::ProxyStream& s) {
  std::array<std::uint8_t, 700> buf{};
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await s.read(buf);
    if (!r || *r == 0) co_return;
    if (*r > buf.size()) std::abort();
  }
}

asio::awaitable<void> drain(koru_common::PacketConn& c) {
  std::array<std::uint8_t, 700> buf{};
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await c.recv_from(buf);
    if (!r) {
      // Only an over-long datagram leaves the flow usable.
      if (r.error().message().find("exceeds read buffer") != std::string::npos) continue;
      co_return;
    }
    if (r->size > buf.size()) std::abort();
  }
}

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::size_t max_read = in.u8();
  const auto rest = in.rest();
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    auto carrier = std::make_unique<koru_fuzz::ScriptStream>(koru_fuzz::Bytes(rest.begin(), rest.end()), max_read,
                                                             koru_fuzz::ScriptStream::Growth::AfterSmallReads);
    auto session = mc::Session::create(co_await asio::this_coro::executor, std::move(carrier));
    auto a = co_await session->open_stream("example.com", 443);
    auto b = co_await session->open_stream("10.0.0.1", 80);
    auto u = co_await session->open_packet_conn("10.0.0.1", 53, {asio::ip::make_address("10.0.0.1"), 53});
    // The carrier may already have ended the session before the opens.
    if (!a || !b || !u) {
      if (!session->closed()) std::abort();
      co_return;
    }
    co_await (drain(**a) && drain(**b) && drain(**u));
    if (!session->closed()) std::abort();
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
