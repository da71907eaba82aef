// The HTTP/1.1 response of a DNS-over-HTTPS server: status line and interim
// heads, the header fields that frame the body (Content-Length, chunked with
// extensions and trailers, read to the end), the size limit, then the DNS
// answer's checks against our query. The response comes from an in-memory
// stream in reads of a size the first input byte picks, so delimiters and
// chunk sizes fall across reads.
#include <algorithm>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "client/encrypted.hpp"

namespace {

using namespace koru_dns;
using koru_common::IoResult;

class PieceStream final : public koru_common::ProxyStream {
 public:
  PieceStream(std::span<const std::uint8_t> reply, std::size_t piece) : reply_(reply), piece_(piece) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min({piece_, buf.size(), reply_.size() - at_});
    std::copy_n(reply_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
    at_ += n;
    co_return n;
  }
  asio::awaitable<IoResult<std::size_t>> write(std::span<const std::uint8_t> data) override {
    co_return data.size();
  }
  asio::awaitable<IoResult<void>> flush() override { co_return IoResult<void>{}; }
  asio::awaitable<IoResult<void>> shutdown() override { co_return IoResult<void>{}; }

 private:
  std::span<const std::uint8_t> reply_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// www.example.com, A, ID 0.
const message::Bytes kQuery = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x03, 0x77, 0x77, 0x77, 0x07, 0x65, 0x78, 0x61, 0x6d, 0x70,
                               0x6c, 0x65, 0x03, 0x63, 0x6f, 0x6d, 0x00, 0x00, 0x01, 0x00, 0x01};

using Outcome = std::optional<client::ClientResult<client::TlsAnswer>>;

// A named coroutine: GCC 12 gives a coroutine lambda inside an extern "C"
// function clashing symbol names.
asio::awaitable<void> exchange(PieceStream& stream, const message::Message& query, Outcome& out) {
  out = co_await client::doh_http1_exchange("dns.example", "/dns-query", stream, kQuery, query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const message::Message query = *message::decode(kQuery);
  static asio::io_context io;
  // Reads of 1..64 bytes, or of 4096 (the reader's own piece).
  const std::size_t piece = data[0] == 0xFF ? 4096 : 1 + data[0] % 64;
  PieceStream stream({data + 1, size - 1}, piece);
  Outcome out;
  asio::co_spawn(io, exchange(stream, query, out), asio::detached);
  io.restart();
  io.run();
  // Every read completes at once: the exchange is over when the loop is.
  if (!out) std::abort();
  if (*out && ((*out)->response.header.id != 0 || (*out)->response.questions.size() != 1)) std::abort();
  return 0;
}
