// smux server bytes read by a client session with three open streams, each
// read to its end by its own reader. Whatever the bytes hold, every stream
// reads exactly the PSH data sent to it before its FIN or before the frame
// that ends the session (a bad version, a SYN, a FIN or NOP with payload, an
// unknown command, a cut frame); the session ends closed; what the client
// wrote is whole version-1 frames, the three SYNs first.
//
// Input: byte 0 picks the carrier's read size (low nibble, 0: all at once)
// and the readers' buffer (high nibble); the rest is the server's bytes.
#include <array>
#include <cstdlib>
#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/sync/wake.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_fuzz/support.hpp>

#include <koru_transport/smux.hpp>

namespace {

namespace smux = koru_transport::smux;
using koru_common::IoResult;
using koru_fuzz::Bytes;

using koru_fuzz::GatedStream;

std::map<std::uint32_t, Bytes> expected_of(std::span<const std::uint8_t> wire) {
  std::map<std::uint32_t, Bytes> data{{1, {}}, {3, {}}, {5, {}}};
  std::map<std::uint32_t, bool> ended;
  std::size_t pos = 0;
  while (wire.size() - pos >= smux::kHeaderSize) {
    std::array<std::uint8_t, smux::kHeaderSize> h{};
    std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(pos), h.size(), h.begin());
    const auto hd = smux::decode_header(h);
    if (hd.version != smux::kVersion || hd.command == smux::kSyn || hd.command > smux::kNop) break;
    if ((hd.command == smux::kFin || hd.command == smux::kNop) && hd.length != 0) break;
    if (wire.size() - pos - smux::kHeaderSize < hd.length) break;
    const auto body = wire.subspan(pos + smux::kHeaderSize, hd.length);
    const bool ours = data.contains(hd.stream_id);
    if (ours && hd.command == smux::kPsh && !ended[hd.stream_id])
      data[hd.stream_id].insert(data[hd.stream_id].end(), body.begin(), body.end());
    if (ours && hd.command == smux::kFin) ended[hd.stream_id] = true;
    pos += smux::kHeaderSize + hd.length;
  }
  return data;
}

asio::awaitable<void> run_session(Bytes wire, std::size_t max_read, std::size_t reader_buf,
                                  const std::map<std::uint32_t, Bytes>& want) {
  using namespace asio::experimental::awaitable_operators;
  auto gated =
      std::make_unique<GatedStream>(std::make_unique<koru_fuzz::ScriptStream>(std::move(wire), max_read));
  auto* gate = gated.get();
  const auto written = gate->written();
  auto session = smux::Session::create(co_await asio::this_coro::executor, std::move(gated),
                                       smux::SessionConfig::mux_client(),
                                       std::make_shared<koru_common::time::ManualTimeSource>());
  std::array<koru_common::ProxyStreamPtr, 3> streams;
  for (auto& s : streams) {
    auto opening = smux::Session::open_stream(session);
    auto opened = co_await std::move(opening);
    if (!opened) std::abort();
    s = std::move(*opened);
  }
  // The writer sends the SYNs before the server's bytes come.
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
  gate->open();
  std::array<Bytes, 3> got;
  std::array<Bytes, 3> bufs{Bytes(reader_buf), Bytes(reader_buf), Bytes(reader_buf)};
  auto r1 = koru_fuzz::read_all(*streams[0], bufs[0], &got[0]);
  auto r2 = koru_fuzz::read_all(*streams[1], bufs[1], &got[1]);
  auto r3 = koru_fuzz::read_all(*streams[2], bufs[2], &got[2]);
  auto all = std::move(r1) && std::move(r2) && std::move(r3);
  co_await std::move(all);
  for (std::uint32_t i = 0; i < 3; ++i)
    if (got[i] != want.at(1 + 2 * i)) std::abort();
  if (!session->is_closed()) std::abort();

  // Whole version-1 frames, the three SYNs first.
  std::size_t pos = 0;
  int frames = 0;
  while (pos < written->size()) {
    if (written->size() - pos < smux::kHeaderSize) std::abort();
    std::array<std::uint8_t, smux::kHeaderSize> h{};
    std::copy_n(written->begin() + static_cast<std::ptrdiff_t>(pos), h.size(), h.begin());
    const auto hd = smux::decode_header(h);
    if (hd.version != smux::kVersion) std::abort();
    if (frames < 3 && (hd.command != smux::kSyn || hd.stream_id != 1u + 2u * frames)) std::abort();
    pos += smux::kHeaderSize + hd.length;
    ++frames;
  }
  if (pos != written->size() || frames < 3) std::abort();
}

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t sizes = in.u8();
  const auto rest = in.rest();
  const auto want = expected_of(rest);
  const std::size_t max_read = (sizes & 0x0F) * 5;
  const std::size_t reader_buf = static_cast<std::size_t>(sizes >> 4) * 97 + 1;
  koru_fuzz::run(run_session(Bytes(rest.begin(), rest.end()), max_read, reader_buf, want));
  return 0;
}

}  // namespace

KORU_FUZZ_QUIET_TARGET(one_input)
