// The whole shadow-tls connect over server bytes from the input: the cover
// handshake by BoringSSL through our BIO buffers and the version's record
// shim, in input-chosen chunks; for version 3 the ServerHello test, the
// tagged records that authorize the server, the decision after the cover
// handshake fails (strict mode, certificate state, authorization) and,
// when a data stream comes out, its reads of chained server records.
// Input: flags (bit 0: version 2, bit 1: strict mode), chunk seed, then
// pieces "kind, u16 length, bytes": 0 raw wire bytes, 1 a ServerHello
// body, 2 a record tagged with the handshake HMAC of the first ServerHello,
// 3 a data record tagged with the server's chained HMAC.
#include <cstdlib>

#include "koru_transport/shadow_tls.hpp"
#include "shadow_tls.hpp"
#include "tls_fuzz_support.hpp"

namespace {

using namespace koru_transport;
using koru_transport::testing::ScriptedStream;
using shadow_tls::RunningHmac;
using koru_fuzz::Bytes;

// The longest record body the script writes.
constexpr std::size_t kMost = 16000;

const tls::TlsLayer& layer() {
  static const std::shared_ptr<tls::TlsLayer> made = [] {
    tls::TlsOptions o;
    o.sni = "cover.koru.example";
    o.skip_cert_verify = true;
    o.curves = "X25519";
    auto l = tls::TlsLayer::create(o);
    if (!l) std::abort();
    return *l;
  }();
  return *made;
}

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const std::uint8_t flags = in.u8();
  const std::uint8_t seed = in.u8();
  std::optional<RunningHmac> handshake, server;
  Bytes wire;
  while (!in.empty()) {
    const std::uint8_t kind = in.u8() % 4;
    const auto body = in.piece();
    if (kind == 0) {
      wire.insert(wire.end(), body.begin(), body.end());
    } else if (kind == 1) {
      tls_fuzz::put_record(wire, 22, {}, body.first(std::min(body.size(), kMost)));
      if (!handshake && body.size() >= 39 && body[0] == 2)
        tls_fuzz::start_tags(body.subspan(6, 32), handshake, server);
    } else {
      tls_fuzz::put_tagged(wire, kind == 2 ? handshake : server, body, kind == 3, kMost);
    }
  }
  auto inner = std::make_unique<ScriptedStream>();
  tls_fuzz::feed_chunked(*inner, wire, seed);
  const int version = flags & 1 ? 2 : 3;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    auto stream = co_await shadow_tls::connect(std::move(inner), layer(), version,
                                               tls_fuzz::kShadowTlsPassword, flags & 2);
    if (!stream) co_return;
    std::uint8_t buf[512];
    co_await koru_fuzz::read_all(**stream, buf, nullptr, 1000);
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
