// Bulk download through BoringStream from a local openssl s_server (-WWW,
// TLS 1.3 AES-128-GCM only, a 256 MiB file), beside socat's OPENSSL client
// fetching the same file from the same server in the same run. Counters:
// "socat_bytes_per_s" (one socat run after each of ours) and the CPU seconds each
// client spends per GiB ("cpu_s_per_GiB", "socat_cpu_s_per_GiB"), which tell
// the clients apart when the server is the slower end. Run by hand in a
// release build.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <benchmark/benchmark.h>

#include "koru_transport/tls/tls_layer.hpp"
#include "support/tcp_stream.hpp"
#include "support/tls_peer.hpp"

extern char** environ;

namespace {

using namespace koru_transport;
using namespace koru_transport::testing;

constexpr std::size_t kFileSize = std::size_t{256} << 20;
constexpr std::size_t kReadBuffer = 64 * 1024;  // the relay's buffer
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Timed {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

// Runs argv to its end; wall-clock and CPU seconds of the child.
Timed run_timed(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  Timed t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = cpu_seconds(usage);
  t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return t;
}

double thread_cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_THREAD, &r);
  return cpu_seconds(r);
}

const std::string kRequest = "GET /bulk HTTP/1.0\r\n\r\n";

void BM_BoringStreamBulkDownload(benchmark::State& state) {
  TestPki pki;
  if (!pki.ok()) {
    state.SkipWithError("no openssl tool");
    return;
  }
  {
    std::ofstream f(pki.path("bulk"), std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kFileSize - 1));
    f.put('\0');
    std::ofstream(pki.path("request.sh")) << "#!/bin/sh\nprintf 'GET /bulk HTTP/1.0\\r\\n\\r\\n'\nsleep 60\n";
    std::filesystem::permissions(pki.path("request.sh"), std::filesystem::perms::owner_all);
  }
  const std::uint16_t port = free_port();
  // -WWW serves files from the working folder (one short line of output per
  // connection, which the pipe holds).
  ServerProcess server({"sh", "-c",
                        "cd " + pki.dir().string() + " && exec openssl s_server -accept 127.0.0.1:" +
                            std::to_string(port) +
                            " -cert leaf.pem -key leaf.key -cert_chain inter.pem -WWW -tls1_3"
                            " -ciphersuites TLS_AES_128_GCM_SHA256 -no_ticket 2>&1"},
                       "ACCEPT");
  if (!server.ready()) {
    state.SkipWithError("no s_server");
    return;
  }
  tls::TlsOptions o;
  o.sni = kServerName;
  o.additional_roots.push_back(pki.der("root.pem"));
  auto layer = tls::TlsLayer::create(o);
  if (!layer) {
    state.SkipWithError("no layer");
    return;
  }

  // socat reads from the server and writes to /dev/null; the request comes
  // from a script that then stays quiet, so socat ends when the server does.
  // One socat download follows each of ours (outside the timing), so both
  // see the same load.
  const std::vector<std::string> socat{"socat", "-t", "0.001",
                                       "EXEC:" + pki.path("request.sh").string() + "!!OPEN:/dev/null",
                                       "OPENSSL:127.0.0.1:" + std::to_string(port) + ",verify=0"};
  std::size_t total = 0;
  std::size_t failures = 0;
  double cpu = 0;
  double socat_wall = 0;
  double socat_cpu = 0;
  std::size_t socat_runs = 0;
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (auto _ : state) {
    const double cpu_before = thread_cpu_seconds();
    std::size_t got = 0;
    const bool done = run_bounded(
        [&]() -> asio::awaitable<void> {
          auto tcp = co_await connect_loopback(port);
          if (!tcp) co_return;
          auto tls = co_await (*layer)->connect(std::move(*tcp));
          if (!tls) co_return;
          auto w = co_await (*tls)->write(std::span(reinterpret_cast<const std::uint8_t*>(kRequest.data()),
                                                    kRequest.size()));
          if (!w) co_return;
          (void)co_await (*tls)->flush();
          for (;;) {
            auto n = co_await (*tls)->read(buf);
            if (!n || *n == 0) break;
            got += *n;
          }
        },
        std::chrono::seconds(120));
    cpu += thread_cpu_seconds() - cpu_before;
    if (!done || got < kFileSize) ++failures;
    total += got;
    state.PauseTiming();
    if (Timed t = run_timed(socat); t.ok) {
      socat_wall += t.wall;
      socat_cpu += t.cpu;
      ++socat_runs;
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["cpu_s_per_GiB"] = cpu / (static_cast<double>(total) / kGiB);
  const double socat_bytes = static_cast<double>(kFileSize) * static_cast<double>(socat_runs);
  // In the same units as bytes_per_second (powers of 1024).
  state.counters["socat_bytes_per_s"] =
      benchmark::Counter(socat_wall > 0 ? socat_bytes / socat_wall : 0, benchmark::Counter::kDefaults,
                         benchmark::Counter::OneK::kIs1024);
  state.counters["socat_cpu_s_per_GiB"] = socat_bytes > 0 ? socat_cpu / (socat_bytes / kGiB) : 0;
}
BENCHMARK(BM_BoringStreamBulkDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
