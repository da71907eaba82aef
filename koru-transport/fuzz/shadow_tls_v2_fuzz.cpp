// The shadow-tls v2 data stream's reads (ShadowTlsV2Stream): the bytes the
// cover handshake left over are read first, then the inner stream in
// input-chosen chunks; only application-data records pass. What is read
// must be exactly the payloads of the whole records before the first
// record of another type.
// Input: chunk seed, read size, leftover length, leftover bytes, wire bytes.
#include <cstdlib>

#include "koru_transport/shadow_tls_v2_stream.hpp"
#include "tls_fuzz_support.hpp"

namespace {

using koru_transport::testing::ScriptedStream;
using koru_fuzz::Bytes;

// The payloads a correct reader yields from `wire`.
Bytes model(std::span<const std::uint8_t> wire) {
  Bytes out;
  for (std::size_t at = 0; wire.size() - at >= 5 && wire[at] == 23;) {
    const std::size_t len = static_cast<std::size_t>(wire[at + 3]) << 8 | wire[at + 4];
    if (wire.size() - at - 5 < len) break;
    out.insert(out.end(), wire.begin() + static_cast<std::ptrdiff_t>(at + 5),
               wire.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
    at += 5 + len;
  }
  return out;
}

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t seed = in.u8();
  const std::size_t read_size = 1 + in.u8();
  const auto leftover = in.take(in.u8());
  const auto rest = in.rest();
  Bytes wire(leftover.begin(), leftover.end());
  wire.insert(wire.end(), rest.begin(), rest.end());

  auto inner = std::make_unique<ScriptedStream>();
  tls_fuzz::feed_chunked(*inner, rest, seed);
  koru_transport::record_io::ByteQueue ahead(1 + seed % 8);
  ahead.push_back(leftover);
  koru_transport::ShadowTlsV2Stream stream(std::move(inner), std::move(ahead), {});
  Bytes got;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    Bytes buf(read_size);
    co_await koru_fuzz::read_all(stream, buf, &got);
  });
  if (got != model(wire)) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
