// Bytes per second through the disguises' data streams into a sink (64 KiB
// writes, whole records sealed and queued): JLS (TLS 1.3 AES-128-GCM), restls
// beyond its script (keyed BLAKE3 MACs), restls in cover mode and shadow-tls
// v3 (chained HMAC-SHA1 tags), beside BoringStream itself (TLS 1.3
// AES-128-GCM records sealed by BoringSSL) writing into the same sink after a
// handshake with an in-process BoringSSL server. Run by hand in a release
// build, beside the BoringStream bulk figure.

#include <benchmark/benchmark.h>

#include "jls/jls.hpp"
#include "koru_transport/tls/tls_layer.hpp"
#include "restls/conn.hpp"
#include "shadow_tls.hpp"
#include "support/boring_server.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"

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

// The client's inner stream: the loopback socket for the handshake, then the
// sink.
class SwitchToSink final : public koru_common::ProxyStream {
 public:
  explicit SwitchToSink(koru_common::ProxyStreamPtr tcp) : tcp_(std::move(tcp)) {}
  void to_sink() { sink_ = true; }
  asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t> b) override {
    if (sink_) co_return 0;
    auto n = co_await tcp_->read(b);
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override {
    if (sink_) co_return d.size();
    auto n = co_await tcp_->write(d);
    co_return n;
  }
  asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
  asio::awaitable<koru_common::IoResult<void>> shutdown() override {
    co_return koru_common::IoResult<void>{};
  }

 private:
  koru_common::ProxyStreamPtr tcp_;
  bool sink_ = false;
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

// 1: restls mode; 0: cover mode over TLS 1.3; 2: cover mode over TLS 1.2.
void BM_RestlsWrite(benchmark::State& state) {
  const bool masked = state.range(0) == 1;
  restls::HandshakeResult hs;
  hs.stream = std::make_unique<Sink>();
  if (state.range(0) == 2) {
    const std::uint8_t iv[4] = {1, 2, 3, 4};
    hs.server_read = std::make_unique<tls12::RecordLayer>(0, Bytes(16, 1), iv);
    hs.client_write = std::make_unique<tls12::RecordLayer>(0, Bytes(16, 2), iv);
    hs.tls12 = true;
  } else {
    hs.server_read = std::make_unique<tls13::RecordLayer>(tls13::CipherSuite::Aes128GcmSha256, Bytes(32, 1));
    hs.client_write = std::make_unique<tls13::RecordLayer>(tls13::CipherSuite::Aes128GcmSha256, Bytes(32, 2));
  }
  hs.masked = masked;
  restls::RestlsConn conn({}, restls::Key{}, std::move(hs));
  pump(state, conn);
}
BENCHMARK(BM_RestlsWrite)->Arg(1)->Arg(0)->Arg(2)->UseRealTime();

void BM_ShadowTlsV3Write(benchmark::State& state) {
  const Bytes pw = {'p', 'w'};
  shadow_tls::ShadowTlsV3Stream s(std::make_unique<Sink>(), record_io::ByteQueue(),
                                  shadow_tls::RunningHmac(pw), shadow_tls::RunningHmac(pw), std::nullopt);
  pump(state, s);
}
BENCHMARK(BM_ShadowTlsV3Write)->UseRealTime();

void BM_BoringStreamWrite(benchmark::State& state) {
  using namespace koru_transport::testing;
  TestPki pki;
  if (!pki.ok()) {
    state.SkipWithError("no openssl tool");
    return;
  }
  BoringServer server(pki);
  tls::TlsOptions o;
  o.sni = kServerName;
  o.additional_roots.push_back(pki.der("root.pem"));
  auto layer = tls::TlsLayer::create(o);
  // The sockets live as long as their context: it is declared first.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::unique_ptr<tls::boring_stream::TlsConn> served;
  koru_common::ProxyStreamPtr client;
  SwitchToSink* inner = nullptr;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { served = co_await server.accept_tls(acceptor); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto tcp = co_await connect_loopback(acceptor.local_endpoint().port());
        if (!tcp || !layer) co_return;
        auto switching = std::make_unique<SwitchToSink>(std::move(*tcp));
        inner = switching.get();
        auto tls = co_await (*layer)->connect(std::move(switching));
        if (tls) client = std::move(*tls);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  if (!client) {
    state.SkipWithError("no handshake");
    return;
  }
  inner->to_sink();
  pump(state, *client);
}
BENCHMARK(BM_BoringStreamWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
