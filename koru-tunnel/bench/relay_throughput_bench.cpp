// Relay throughput over loopback socket pairs: relay_bidirectional against a
// plain copy loop with a 32 KiB buffer, both moving the same bytes through
// the same arrangement of sockets on one thread. Meaningful in a release
// build only; run by hand:
//   build-release/koru-tunnel/relay_throughput_bench
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "koru_tunnel/relay.hpp"
#include "support/loopback.hpp"

namespace {

using koru_tunnel::testing::TcpStream;
constexpr std::size_t kTransfer = 64u << 20;

asio::awaitable<void> produce(koru_common::ProxyStream& s) {
  std::vector<std::uint8_t> chunk(65536, 0x5a);
  for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size())
    (void)co_await koru_common::write_all(s, chunk);
  (void)co_await s.shutdown();
}

asio::awaitable<void> consume(koru_common::ProxyStream& s, std::size_t& got) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  (void)co_await s.shutdown();
}

asio::awaitable<void> plain_copy(koru_common::ProxyStream& from, koru_common::ProxyStream& to) {
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    auto n = co_await from.read(buf);
    if (!n || *n == 0) break;
    if (!co_await koru_common::write_all(to, std::span(buf).first(*n))) break;
  }
  (void)co_await to.shutdown();
  // the way back carries nothing; drain it to its end as the relay does
  std::array<std::uint8_t, 64> small{};
  while (true) {
    auto n = co_await to.read(small);
    if (!n || *n == 0) break;
  }
  (void)co_await from.shutdown();
}

// One transfer of kTransfer bytes user -> server through the middle.
template <bool kRelay>
void transfer(benchmark::State& state) {
  std::size_t total = 0;
  for (auto _ : state) {
    asio::io_context io;
    std::size_t got = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [user, near_client] = co_await koru_tunnel::testing::socket_pair();
          auto [near_upstream, server] = co_await koru_tunnel::testing::socket_pair();
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, produce(*user), asio::detached);
          asio::co_spawn(ex, consume(*server, got), asio::detached);
          if constexpr (kRelay) {
            koru_tunnel::relay::RelayBuffers buffers;
            (void)co_await koru_tunnel::relay::relay_bidirectional(*near_client, *near_upstream, buffers, {},
                                                                   std::chrono::seconds(0), nullptr);
          } else {
            co_await plain_copy(*near_client, *near_upstream);
          }
          // let the consumer see the end before the sockets go
          while (got < kTransfer) co_await asio::post(ex, asio::use_awaitable);
        },
        asio::detached);
    io.run();
    total += got;
  }
  state.SetBytesProcessed(std::int64_t(total));
}

void BM_Relay(benchmark::State& state) { transfer<true>(state); }
void BM_PlainCopy(benchmark::State& state) { transfer<false>(state); }

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Relay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
