// A response as the HTTP client reads it, its bytes from
// memory: the head read line by line under its limit, the framing (none,
// Content-Length, chunked with size lines, extensions, CRLFs and trailers,
// or to the end of the stream) and the body under its cap, piece by piece.
// The first input byte: its top bit makes the request a HEAD, the low bits
// set the read size (1..127 bytes; 0 for whole reads), so lines and chunks
// fall across reads. The second byte sets the cap (its value times 64
// bytes; 0 for none). The body never passes the cap nor what was sent, and
// only a cap makes a body too large.
#include <cstdlib>
#include <memory>
#include <optional>

#include <koru_common/url.hpp>
#include <koru_fuzz/support.hpp>

#include <koru_transport/http_client.hpp>

namespace {

namespace http = koru_transport::http;

struct Outcome {
  bool head_ok = false;
  std::size_t body = 0;
  std::optional<http::Error> error;
};

// A named coroutine: GCC 12 gives a coroutine lambda inside an extern "C"
// function clashing symbol names.
asio::awaitable<void> exchange(koru_fuzz::Bytes wire, std::size_t piece, bool head, std::optional<std::uint64_t> cap,
                               Outcome& out) {
  auto url = koru_common::url::parse("http://fuzz.example/file");
  koru_common::ProxyStreamPtr stream = std::make_unique<koru_fuzz::ScriptStream>(std::move(wire), piece);
  http::ResponseRules rules;
  rules.limits.max_body = cap;
  auto receiving = http::receive(std::move(stream), head ? "HEAD" : "GET", *url, rules);
  auto response = co_await std::move(receiving);
  if (!response) {
    out.error = std::move(response.error());
    co_return;
  }
  out.head_ok = true;
  for (;;) {
    auto got = co_await response->next_piece();
    if (!got) {
      out.error = std::move(got.error());
      co_return;
    }
    if (got->empty()) co_return;
    out.body += got->size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  koru_fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool head = (data[0] & 0x80) != 0;
  const std::size_t low = data[0] & 0x7F;
  const std::size_t piece = low == 0 ? 0 : low;
  const std::optional<std::uint64_t> cap =
      data[1] == 0 ? std::nullopt : std::optional<std::uint64_t>(std::uint64_t{data[1]} * 64);
  const koru_fuzz::Bytes wire(data + 2, data + size);
  Outcome out;
  // Every read completes at once: the exchange is over when the run is.
  koru_fuzz::run(exchange(wire, piece, head, cap, out));
  if (out.error && out.error->failure == http::Failure::TooLarge && !cap) std::abort();
  if (out.body > wire.size() || (cap && out.body > *cap)) std::abort();
  if (head && out.body != 0) std::abort();
  return 0;
}
