// A server's answer to the brutal bandwidth exchange, read in pieces of a
// chosen size: an accepted answer takes exactly 9 bytes and gives their
// rate; a refusal gives its text only when its length, read as LEB128 in at
// most 10 bytes, is within 65536 and the text is all there; anything else
// is an error, and the reader never takes bytes past the answer.
//
// Input: byte 0 picks the read size (low nibble, 0: all at once); the rest
// is the server's bytes.
#include <cstdlib>

#include <koru_fuzz/support.hpp>

#include "mux/brutal.hpp"

namespace {

using koru_fuzz::Bytes;

int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t sizes = in.u8();
  const auto wire = in.rest();
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    koru_fuzz::ScriptStream script(Bytes(wire.begin(), wire.end()), sizes & 0x0f);
    auto r = co_await koru_proxy::mux::brutal::read_answer(script);
    if (r) {
      if (wire.empty() || wire[0] == 0 || script.consumed() != 9) std::abort();
      std::uint64_t rate = 0;
      for (int i = 1; i < 9; ++i) rate = (rate << 8) | wire[i];
      if (*r != rate) std::abort();
      co_return;
    }
    if (script.consumed() > 1 + 10 + koru_proxy::mux::brutal::kMaxMessage) std::abort();
    const std::string& text = r.error().message();
    if (text.starts_with("Proxy error: remote error: ")) {
      if (wire[0] != 0) std::abort();
      if (text.size() - 27 > koru_proxy::mux::brutal::kMaxMessage) std::abort();
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
