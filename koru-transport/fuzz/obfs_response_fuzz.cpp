// What a simple-obfs server sends back. HTTP mode: the response head (up to
// the blank line, at most 16 KiB) and the bytes behind it; TLS mode: the
// ServerHello flight skipped, then application-data records whose 2-byte
// lengths frame the payload. The first byte picks the mode and the read
// size of the stream below. The bytes read are exactly those behind the
// head, or the record payloads in order (a cut record: what arrived of it).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <koru_fuzz/support.hpp>

#include "koru_transport/simple_obfs.hpp"
#include "support/scripted_stream.hpp"

namespace obfs = koru_transport::simple_obfs;

namespace {

// The payloads of TLS-mode records: 105 bytes of hello flight and the
// first record's head, then length, payload and the next record's 3 bytes.
std::vector<std::uint8_t> tls_payloads(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 105;
  while (pos + 2 <= in.size()) {
    const std::size_t len = (std::size_t{in[pos]} << 8) | in[pos + 1];
    pos += 2;
    const std::size_t take = std::min(len, in.size() - pos);
    out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
               in.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += len + 3;
  }
  return out;
}

// A coroutine lambda right inside the extern "C" entry point trips GCC 12's
// name mangling, so the body lives in a C++ function.
int one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool tls = data[0] & 0x80;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  auto inner = std::make_unique<koru_transport::testing::ScriptedStream>();
  if (data[0] & 0x7F) inner->max_read = (data[0] & 0x7F) * 3;
  inner->reads.emplace_back(in.begin(), in.end());

  koru_common::ProxyStreamPtr stream;
  if (tls) {
    auto s = obfs::TlsObfsStream::create(std::move(inner), "cloudfront.example");
    if (!s) std::abort();
    stream = std::move(*s);
  } else {
    auto s = obfs::validate_host(std::move(inner), "example.com", 8080);
    if (!s) std::abort();
    stream = std::move(*s);
  }
  std::vector<std::uint8_t> got;
  bool failed = false;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    static constexpr std::uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
    if (!co_await stream->write(kHello)) co_return;
    std::uint8_t buf[1000];
    for (;;) {
      auto n = co_await stream->read(buf);
      if (!n) failed = true;
      if (!n || *n == 0) break;
      got.insert(got.end(), buf, buf + *n);
    }
  });

  if (tls) {
    if (failed || got != tls_payloads(in)) std::abort();
  } else if (!failed) {
    static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    const auto it = std::search(in.begin(), in.end(), std::begin(kEnd), std::end(kEnd));
    if (it == in.end() || !std::equal(got.begin(), got.end(), it + 4, in.end())) std::abort();
  } else if (!got.empty()) {
    std::abort();
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
