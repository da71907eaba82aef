// Bytes per second through the disguises' data streams into a sink (64 KiB
// writes, whole records sealed and queued): JLS (TLS 1.3 AES-128-GCM), restls
// beyond its script (keyed BLAKE3 MACs), restls in cover mode and shadow-tls
// v3 (chained HMAC-SHA1 tags). Run by hand in a release build, beside the
// BoringStream bulk figure.

#include <benchmark/benchmark.h>

#include "jls/jls.hpp"
#include "restls/conn.hpp"
#include "shadow_tls.hpp"
#include "support/tcp_stream.hpp"

namespace {

using namespace koru_transport;
using tls13::Bytes;

class Sink final : public koru_common::ProxyStream {
 public:
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t>) override { co_return 0; }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override {
    co_return d.size();
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    co_return koru_common::IoResult<void>{};
  }
};

void pump(benchmark::State& state, koru_common::ProxyStream& s) {
  const Bytes chunk(65536, 0x42);
  for (auto _ : state) {
    koru_transport::testing::run_bounded([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 16; ++i) (void)co_await s.write(chunk);
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * 65536);
}

void BM_JlsWrite(benchmark::State& state) {
  constexpr auto suite = tls13::CipherSuite::Aes128GcmSha256;
  jls::JlsConn conn(std::make_unique<Sink>(), tls13::RecordLayer(suite, Bytes(32, 1)),
                    tls13::RecordLayer(suite, Bytes(32, 2)));
  pump(state, conn);
}
BENCHMARK(BM_JlsWrite)->UseRealTime();

void BM_RestlsWrite(benchmark::State& state) {
  const bool masked = state.range(0) == 1;
  restls::HandshakeResult hs;
  hs.stream = std::make_unique<Sink>();
  hs.server_read = std::make_unique<tls13::RecordLayer>(tls13::CipherSuite::Aes128GcmSha256, Bytes(32, 1));
  hs.client_write = std::make_unique<tls13::RecordLayer>(tls13::CipherSuite::Aes128GcmSha256, Bytes(32, 2));
  hs.masked = masked;
  restls::RestlsConn conn({}, restls::Key{}, std::move(hs));
  pump(state, conn);
}
BENCHMARK(BM_RestlsWrite)->Arg(1)->Arg(0)->UseRealTime();

void BM_ShadowTlsV3Write(benchmark::State& state) {
  const Bytes pw = {'p', 'w'};
  shadow_tls::ShadowTlsV3Stream s(std::make_unique<Sink>(), record_io::ByteQueue(),
                                  shadow_tls::RunningHmac(pw), shadow_tls::RunningHmac(pw), std::nullopt);
  pump(state, s);
}
BENCHMARK(BM_ShadowTlsV3Write)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
