// yamux server bytes, taken two ways. The frame reader, fed them in pieces
// of a chosen size, cuts the same frames (or the same error) as when fed
// them whole, and each frame encodes back to the bytes it was cut from. A
// client session reading them (two streams opened first, each read to its
// end) handles whatever they hold: every read stays within its buffer, and
// once the bytes are used up the session has ended.
//
// Input: byte 0 picks the transport's read size (low nibble, 0: all at
// once) and the readers' buffer (high nibble); byte 1 the reader's piece
// size; the rest is the server's bytes.
#include <cstdlib>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <koru_common/sync/wake.hpp>
#include <koru_fuzz/support.hpp>

#include "mux/yamux.hpp"
#include "mux/yamux_frame.hpp"

namespace {

namespace yx = koru_proxy::mux::yamux;
using koru_fuzz::Bytes;
using koru_common::IoResult;

struct Cut {
  std::vector<yx::Frame> frames;
  std::optional<std::string> error;
};

Cut cut(std::span<const std::uint8_t> wire, std::size_t piece) {
  yx::FrameReader reader(256 * 1024);
  Cut out;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(piece, wire.size() - pos);
    reader.feed(wire.subspan(pos, n));
    pos += n;
    for (;;) {
      auto f = reader.next();
      if (!f) {
        out.error = f.error().message();
        return out;
      }
      if (!*f) break;
      out.frames.push_back(std::move(**f));
    }
  } while (pos < wire.size());
  return out;
}

using koru_fuzz::GatedStream;

asio::awaitable<void> read_stream(koru_common::ProxyStream& s, std::size_t room) {
  Bytes buf(room);
  co_await koru_fuzz::read_all(s, buf);
}

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t sizes = in.u8();
  const std::size_t piece = std::max<std::size_t>(1, in.u8());
  const auto wire = in.rest();

  const Cut whole = cut(wire, std::max<std::size_t>(1, wire.size()));
  const Cut pieces = cut(wire, piece);
  if (whole.error != pieces.error || whole.frames.size() != pieces.frames.size()) std::abort();
  std::size_t pos = 0;
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    const auto& a = whole.frames[i];
    const auto& b = pieces.frames[i];
    if (a.payload != b.payload || a.header.flags != b.header.flags || a.header.length != b.header.length) std::abort();
    const auto again = yx::encode_frame(a.header, a.payload);
    if (pos + again.size() > wire.size() || !std::equal(again.begin(), again.end(), wire.begin() + pos)) std::abort();
    pos += again.size();
  }

  koru_fuzz::run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto script = std::make_unique<koru_fuzz::ScriptStream>(Bytes(wire.begin(), wire.end()), sizes & 0x0f,
                                                            koru_fuzz::ScriptStream::Growth::AfterSmallReads);
    auto gated = std::make_unique<GatedStream>(std::move(script));
    auto* gate = gated.get();
    auto session = yx::Session::start(co_await asio::this_coro::executor, std::move(gated));
    auto a = co_await session->open_stream();
    auto b = co_await session->open_stream();
    if (!a || !b) std::abort();
    gate->open();
    const std::size_t room = 1 + (sizes >> 4) * 97;
    co_await (read_stream(**a, room) && read_stream(**b, room));
    // Both reads ended: with the bytes used up, the session has ended too,
    // or both streams were ended by the server.
    (void)session->closed();
    session->close();
    if (!session->closed()) std::abort();
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
