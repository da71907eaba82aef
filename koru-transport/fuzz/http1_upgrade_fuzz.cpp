// The head of an HTTP/1.x answer from the server: http1_head's terminator
// search and parse_response on the input as it is, then HttpUpgradeLayer's
// handshake over a stream that serves the input (the first byte picks the
// read size). A parsed head keeps at most its field limit, names that are
// tokens and values with no line breaks; an upgrade that succeeds hands on
// exactly the bytes that followed the head.
#include <algorithm>
#include <cstdlib>

#include <koru_fuzz/support.hpp>

#include "http1_head.hpp"
#include "koru_transport/http_upgrade.hpp"
#include "support/scripted_stream.hpp"

namespace h1 = koru_transport::http1_head;

namespace {

// A coroutine lambda right inside the extern "C" entry point trips GCC 12's
// name mangling, so the body lives in a C++ function.
int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> head(data + 1, size - 1);

  constexpr std::size_t kMax = 8;
  if (auto parsed = h1::parse_response(head, kMax)) {
    if (parsed->headers.size() > kMax || parsed->status < 0 || parsed->status > 999) std::abort();
    for (const auto& h : parsed->headers) {
      if (!h1::is_token(h.name)) std::abort();
      if (h.value.find_first_of("\r\n") != std::string::npos) std::abort();
      if (parsed->find(h.name) == nullptr) std::abort();
    }
  }
  const auto end = h1::find_terminator(head, data[0] % 8);
  if (end && (*end > head.size() || *end < 4 || head[*end - 1] != '\n' || head[*end - 4] != '\r')) std::abort();

  auto stream = std::make_unique<koru_transport::testing::ScriptedStream>();
  if (data[0] & 0xF8) stream->max_read = data[0] >> 3;
  stream->reads.emplace_back(head.begin(), head.end());
  const koru_transport::HttpUpgradeLayer layer("/up", {{"X-Seq", "1"}}, std::string("example.com"));
  bool upgraded = false;
  std::vector<std::uint8_t> after;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    auto s = co_await layer.wrap(std::move(stream));
    if (!s) co_return;
    upgraded = true;
    std::uint8_t buf[700];
    for (;;) {
      auto n = co_await (*s)->read(buf);
      if (!n || *n == 0) break;
      after.insert(after.end(), buf, buf + *n);
    }
  });
  if (upgraded) {
    const auto cut = h1::find_terminator(head, 0);
    if (!cut || !std::equal(after.begin(), after.end(), head.begin() + static_cast<std::ptrdiff_t>(*cut),
                            head.end()))
      std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
