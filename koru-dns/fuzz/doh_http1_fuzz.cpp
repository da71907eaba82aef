// The HTTP/1.1 response of a DNS-over-HTTPS server: status line and interim
// heads, the header fields that frame the body (Content-Length, chunked with
// extensions and trailers, read to the end), the size limit, then the DNS
// answer's checks against our query. The response comes from an in-memory
// stream in reads of a size the first input byte picks, so delimiters and
// chunk sizes fall across reads.
#include <algorithm>
#include <cstdlib>

#include <koru_fuzz/support.hpp>

#include "client/encrypted.hpp"

namespace {

using namespace koru_dns;
// www.example.com, A, ID 0.
const message::Bytes kQuery = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x03, 0x77, 0x77, 0x77, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70,
                               0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01};

using Outcome = std::optional<client::ClientResult<client::TlsAnswer>>;

// A named coroutine: GCC 12 gives a coroutine lambda inside an extern "C"
// function clashing symbol names.
asio::awaitable<void> exchange(koru_fuzz::ScriptStream& stream, const message::Message& query, Outcome& out) {
  out = co_await client::doh_http1_exchange("dns.example", "/dns-query", stream, kQuery, query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const message::Message query = *message::decode(kQuery);
  // Reads of 1..64 bytes, or of 4096 (the reader's own piece).
  const std::size_t piece = data[0] == 0xFF ? 4096 : 1 + data[0] % 64;
  koru_fuzz::ScriptStream stream(koru_fuzz::Bytes(data + 1, data + size), piece);
  Outcome out;
  // Every read completes at once: the exchange is over when the run is.
  koru_fuzz::run(exchange(stream, query, out));
  if (*out && ((*out)->response.header.id != 0 || (*out)->response.questions.size() != 1)) std::abort();
  return 0;
}
