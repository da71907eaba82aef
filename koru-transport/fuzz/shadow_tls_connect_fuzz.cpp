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
using tls_fuzz::Bytes;

const Bytes kPassword = {'p', 'w'};

void put_tagged(Bytes& wire, std::optional<RunningHmac>& hmac, std::span<const std::uint8_t> body,
                bool chained) {
  body = body.first(std::min<std::size_t>(body.size(), 16000));
  Bytes tag(4, 0);
  if (hmac) {
    hmac->update(body);
    tag = hmac->tag(4);
    if (chained) hmac->update(tag);
  }
  const std::size_t len = body.size() + 4;
  wire.insert(wire.end(), {23, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  wire.insert(wire.end(), tag.begin(), tag.end());
  wire.insert(wire.end(), body.begin(), body.end());
}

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
  tls_fuzz::Input in{{data, size}};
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
      const std::size_t len = std::min<std::size_t>(body.size(), 16000);
      wire.insert(wire.end(),
                  {22, 3, 3, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
      wire.insert(wire.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
      if (!handshake && len >= 39 && body[0] == 2) {
        static constexpr std::uint8_t kS[] = {'S'};
        handshake.emplace(kPassword).update(body.subspan(6, 32));
        server.emplace(kPassword).update(body.subspan(6, 32)).update(kS);
      }
    } else {
      put_tagged(wire, kind == 2 ? handshake : server, body, kind == 3);
    }
  }
  auto inner = std::make_unique<ScriptedStream>();
  tls_fuzz::feed_chunked(*inner, wire, seed);
  const int version = flags & 1 ? 2 : 3;
  tls_fuzz::run([&]() -> asio::awaitable<void> {
    auto stream = co_await shadow_tls::connect(std::move(inner), layer(), version, kPassword, flags & 2);
    if (!stream) co_return;
    std::uint8_t buf[512];
    for (int i = 0; i < 1000; ++i) {
      auto n = co_await (*stream)->read(buf);
      if (!n || *n == 0) break;
      if (*n > sizeof buf) std::abort();
    }
  });
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
