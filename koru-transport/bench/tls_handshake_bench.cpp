// Full TLS 1.3 handshakes per second through TlsLayer to a local openssl
// s_server, beside `openssl s_time -new` against the same server in the same
// run (counter "s_time_per_s"); run by hand in a release build.

#include <chrono>
#include <cstdio>
#include <regex>

#include <benchmark/benchmark.h>

#include "koru_transport/tls/tls_layer.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

double s_time_rate(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  const std::string command =
      "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time 3 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(\\d+) connections in"))) return 0;
  return std::stod(m[1]) / seconds;
}

void BM_TlsLayerFullHandshake(benchmark::State& state) {
  TestPki pki;
  const std::uint16_t port = free_port();
  auto server = start_s_server(pki, port, {"-tls1_3", "-no_ticket"});
  if (!pki.ok() || !server->ready()) {
    state.SkipWithError("no s_server");
    return;
  }
  tls::TlsOptions o;
  o.sni = kServerName;
  o.verify_name = kServerName;  // such layers never resume: every handshake is a full one
  o.additional_roots.push_back(pki.der("root.pem"));
  auto layer = tls::TlsLayer::create(o);
  std::size_t failures = 0;
  for (auto _ : state) {
    run_bounded([&]() -> asio::awaitable<void> {
      auto tcp = co_await connect_loopback(port);
      if (!tcp) {
        ++failures;
        co_return;
      }
      auto tls = co_await (*layer)->connect(std::move(*tcp));
      if (!tls) ++failures;
    });
  }
  state.counters["handshakes_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["s_time_per_s"] = s_time_rate(port);
}
BENCHMARK(BM_TlsLayerFullHandshake)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
