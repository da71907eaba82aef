// The shadow-tls v3 client's reads of server records:
//   mode 0: the handshake shim (ShadowTlsClient): ServerHellos (TLS 1.3
//           test, session id put back, HelloRetryRequest skipped) and the
//           HMAC-tagged, XOR-masked records of the handshake phase;
//   mode 1: the data stream (ShadowTlsV3Stream): handshake-tagged records
//           dropped, chained server tags checked, alerts and other types.
// Input: mode byte, chunk seed, then pieces "kind, u16 length, bytes": kind
// 0 is raw wire bytes, 1 a ServerHello body (mode 0) or a handshake-tagged
// record (mode 1), 2 an application-data record tagged the way the server
// tags it, so the checks behind the tags get reached.
#include <cstdlib>
#include <string>

#include "shadow_tls.hpp"
#include "tls_fuzz_support.hpp"

namespace {

using namespace koru_transport;
using koru_transport::testing::ScriptedStream;
using shadow_tls::RunningHmac;
using koru_fuzz::Bytes;

const Bytes& kPassword = tls_fuzz::kShadowTlsPassword;
// The longest record body the script writes.
constexpr std::size_t kMost = 65531;
constexpr std::uint8_t kHelloRetry[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                          0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                          0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The body lives in a named function: GCC 12 mangles coroutine lambdas of an
// extern "C" function into clashing names.
int one_input(const std::uint8_t* data, std::size_t size) {
  koru_fuzz::Input in{data, size};
  const bool stream_mode = in.u8() & 1;
  const std::uint8_t seed = in.u8();
  std::array<std::uint8_t, 32> random{};
  random.fill(5);
  std::optional<RunningHmac> handshake, server;
  if (stream_mode) tls_fuzz::start_tags(random, handshake, server);
  Bytes wire;
  bool pure = true;  // only chained data records: what is read must be their bytes
  Bytes expected;
  while (!in.empty()) {
    const std::uint8_t kind = in.u8() % 3;
    const auto body = in.piece();
    if (kind == 0) {
      wire.insert(wire.end(), body.begin(), body.end());
    } else if (kind == 1 && !stream_mode) {
      tls_fuzz::put_record(wire, 22, {}, body);
      if (!handshake && body.size() >= 39 && body[0] == 2 &&
          !std::equal(body.begin() + 6, body.begin() + 38, kHelloRetry)) {
        std::copy(body.begin() + 6, body.begin() + 38, random.begin());
        handshake.emplace(kPassword).update(random);
      }
    } else if (kind == 1 || !stream_mode) {
      // The shim XORs the body with SHA-256(password | random) after the tag check.
      tls_fuzz::put_tagged(wire, handshake, body, false, kMost);
    } else {
      tls_fuzz::put_tagged(wire, server, body, true, kMost);
      const auto sent = body.first(std::min(body.size(), kMost));
      expected.insert(expected.end(), sent.begin(), sent.end());
    }
    if (kind != 2 || !stream_mode) pure = false;
  }

  auto owned = std::make_unique<ScriptedStream>();
  tls_fuzz::feed_chunked(*owned, wire, seed);
  // Small reads split records across calls; the shim's reads stay larger.
  const std::size_t buf_size = stream_mode ? 1 + seed % 200 : 64 + seed * 4u;
  if (!stream_mode) {
    shadow_tls::ShadowTlsClient shim(std::move(owned), 3, kPassword);
    koru_fuzz::run([&]() -> asio::awaitable<void> {
      Bytes buf(buf_size);
      co_await koru_fuzz::read_all(shim, buf, nullptr, 1000);
    });
    return 0;
  }
  RunningHmac c(kPassword), sv(kPassword), hs(kPassword);
  static constexpr std::uint8_t kC[] = {'C'}, kS[] = {'S'};
  c.update(random).update(kC);
  sv.update(random).update(kS);
  hs.update(random);
  shadow_tls::ShadowTlsV3Stream stream(std::move(owned), record_io::ByteQueue(), c, sv, hs);
  Bytes got;
  koru_fuzz::run([&]() -> asio::awaitable<void> {
    Bytes buf(buf_size);
    co_await koru_fuzz::read_all(stream, buf, &got, 100000);
  });
  if (pure && got != expected) std::abort();
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return one_input(data, size);
}
