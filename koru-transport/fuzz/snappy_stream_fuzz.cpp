// The Snappy framing a compressing peer sends: the stream identifier, then
// compressed (0x00) and stored (0x01) chunks with the masked CRC-32C of
// their input, padding and skippable chunks. The first byte picks the read
// size and the mode. Raw mode reads the input as it is (with the stream
// identifier put in front when bit 6 is set, so the chunks behind it are
// reached). Framed mode writes the input through a second snappy stream in
// pieces and reads what it wrote: the bytes read are the bytes written.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <koru_fuzz/support.hpp>

#include "koru_transport/snappy_stream.hpp"
#include "support/scripted_stream.hpp"

using koru_transport::testing::ScriptedStream;

namespace {

// A coroutine lambda right inside the extern "C" entry point trips GCC 12's
// name mangling, so the body lives in a C++ function.
int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool framed = data[0] & 0x80;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  std::vector<std::uint8_t> wire;
  if (framed) {
    // Pieces of the input: each piece's first byte gives its length.
    auto sink = std::make_unique<ScriptedStream>();
    auto* raw = sink.get();
    auto writer = koru_transport::snappy_stream::wrap(std::move(sink));
    koru_fuzz::run([&]() -> asio::awaitable<void> {
      for (std::size_t at = 0; at < in.size();) {
        const std::size_t n = std::min<std::size_t>(in.size() - at, 1 + in[at] * 4);
        auto w = co_await koru_common::write_all(*writer, in.subspan(at, n));
        if (!w) std::abort();
        at += n;
      }
    });
    wire = raw->written();
  } else {
    if (data[0] & 0x40) wire = {0xff, 0x06, 0x00, 0x00, 's', 'N', 'a', 'P', 'p', 'Y'};
    wire.insert(wire.end(), in.begin(), in.end());
  }

  auto source = std::make_unique<ScriptedStream>();
  if (data[0] & 0x3F) source->max_read = (data[0] & 0x3F) * 7;
  source->reads.push_back(wire);
  auto reader = koru_transport::snappy_stream::wrap(std::move(source));
  std::vector<std::uint8_t> got;
  bool failed = false;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buf(1 + data[0] % 3 * 3000);
    for (;;) {
      auto n = co_await reader->read(buf);
      if (!n) failed = true;
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  if (framed && (failed || !std::equal(got.begin(), got.end(), in.begin(), in.end()))) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
