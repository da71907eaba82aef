// Bytes of a padded carrier read through the padding layer, in reads of a
// chosen size into a buffer of a chosen size: what comes out is exactly
// what a plain decoding of the same bytes gives (payloads of the first 16
// frames, then everything as it is), and a carrier that ends inside a
// frame gives the error of that place.
//
// Input: byte 0 picks the carrier's read size (low nibble, 0: all at once)
// and the reader's buffer (high nibble); the rest is the carrier's bytes.
#include <cstdlib>
#include <string>

#include <koru_fuzz/support.hpp>

#include "mux/padding.hpp"

namespace {

using koru_fuzz::Bytes;

// The plain decoding: the bytes delivered, and the error text at the end.
std::pair<Bytes, std::string> decode(std::span<const std::uint8_t> wire) {
  Bytes out;
  std::size_t pos = 0;
  const std::string cut = "mux padding: connection closed inside a frame ";
  for (int frame = 0; frame < 16; ++frame) {
    if (pos == wire.size()) return {out, ""};
    if (wire.size() - pos < 4) return {out, cut + "header"};
    const std::size_t n = (std::size_t{wire[pos]} << 8) | wire[pos + 1];
    const std::size_t p = (std::size_t{wire[pos + 2]} << 8) | wire[pos + 3];
    pos += 4;
    const std::size_t have = std::min(n, wire.size() - pos);
    out.insert(out.end(), wire.begin() + pos, wire.begin() + pos + have);
    pos += have;
    if (have < n) return {out, cut + "payload"};
    if (wire.size() - pos < p) return {out, cut + "padding"};
    pos += p;
  }
  out.insert(out.end(), wire.begin() + pos, wire.end());
  return {out, ""};
}

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t sizes = in.u8();
  const auto wire = in.rest();
  const auto expected = decode(wire);
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    auto script = std::make_unique<koru_fuzz::ScriptStream>(Bytes(wire.begin(), wire.end()), sizes & 0x0f,
                                                            koru_fuzz::ScriptStream::Growth::AfterSmallReads);
    koru_proxy::mux::padding::PaddingStream layer(std::move(script));
    Bytes buf(1 + (sizes >> 4) * 211);
    Bytes got;
    std::string error;
    for (;;) {
      auto n = co_await layer.read(buf);
      if (!n) {
        error = n.error().message();
        break;
      }
      if (*n == 0) break;
      if (*n > buf.size()) std::abort();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    if (got != expected.first || error != expected.second) std::abort();
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
