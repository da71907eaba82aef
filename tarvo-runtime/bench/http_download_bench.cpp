// The HTTP client against curl in the same run: a 10 MiB body from nginx on
// loopback, read piece by piece into memory as the subscription update does.
// curl's rate is its own transfer time. Prints the best rate of each and
// their ratio at the end.
//
//   scripts/test --release   (or configure build-release with -DKORU_BENCHMARKS=ON)
//   build-release/tarvo-runtime/http_download_bench

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include <tarvo_runtime/http_client.hpp>

#include "koru_test/peer_process.hpp"
#include "support/http_fixture.hpp"

namespace {

namespace fs = std::filesystem;
// Serves as the file's size, the request's cap and the expected count, so a full body meets the
// cap exactly.
constexpr std::size_t kSize = 10485760;

// Members are destroyed in reverse order: peer goes before dir, which holds the config, log and
// body the server uses.
struct Nginx {
  koru_test::TempDir dir;
  std::unique_ptr<koru_test::Peer> peer;
  std::string url;
};

// nginx serving one file of random bytes, started once and stopped at exit.
const Nginx* nginx() {
  // The lambda runs once, on the first call. A null result is kept too, so a later benchmark skips
  // without trying to start nginx again.
  static const std::unique_ptr<Nginx> started = []() -> std::unique_ptr<Nginx> {
    auto program = koru_test::find_program("nginx");
    if (!program) return nullptr;
    auto n = std::make_unique<Nginx>();
    const fs::path d = n->dir.path();
    fs::create_directories(d / "root");
    fs::create_directories(d / "tmp");
    std::vector<char> data(kSize);
    // A fixed seed gives the same bytes in every run.
    std::mt19937_64 rng(1);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(d / "root" / "blob", std::ios::binary).write(data.data(), static_cast<std::streamsize>(kSize));
    // Started as root, nginx runs its workers as another user, who needs to pass through both
    // folders and read the file.
    for (const auto& p : {d, d / "root"})
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(d / "root" / "blob", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
    // Picked before the start because both the config and the URL contain it.
    const auto port = koru_test::free_port();
    // With "daemon off" the started process stays the server itself instead of forking away. All
    // temp paths point into the folder, so nothing is written to the system's own locations.
    n->dir.write("nginx.conf",
                 fmt::format("daemon off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
                             "events {{ worker_connections 64; }}\nhttp {{\n  access_log off; sendfile on;\n"
                             "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
                             "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
                             "  server {{ listen 127.0.0.1:{1}; root {0}/root; }}\n}}\n",
                             d.string(), port));
    n->peer = koru_test::Peer::start({*program, "-c", (d / "nginx.conf").string(), "-p", d.string()},
                                     d / "nginx.log");
    if (!n->peer || !koru_test::accepting(port)) return nullptr;
    n->url = fmt::format("http://127.0.0.1:{}/blob", port);
    return n;
  }();
  return started.get();
}

// Shared by the benchmarks and main; 0 means that no iteration succeeded.
double best_client = 0, best_curl = 0;

// Decimal megabytes per second: 10 ms for the 10485760 bytes gives about 1049.
double rate(std::chrono::steady_clock::duration d) {
  return static_cast<double>(kSize) / std::chrono::duration<double>(d).count() / 1e6;
}

// The client is held by reference and must outlive the coroutine; the URL is taken by value and
// lives in its frame. A failure gives 0, which never equals kSize, so the caller needs one check
// for errors and short bodies.
asio::awaitable<std::size_t> download(const tarvo_runtime::http::Client& client, std::string url) {
  tarvo_runtime::http::Request request;
  request.url = std::move(url);
  request.max_body = kSize;
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return 0;
  // As the subscription update does: room for the announced length, the
  // body read straight into it.
  auto body = co_await response->bytes();
  if (!body) co_return 0;
  co_return body->size();
}

void ClientDownload(benchmark::State& state) {
  const Nginx* n = nginx();
  if (n == nullptr) return state.SkipWithError("nginx is not available");
  auto client = tarvo_runtime::http::Client::build({});
  for (auto _ : state) {
    // A new context for each download, made before the clock starts so its setup is not timed.
    asio::io_context io;
    const auto t = std::chrono::steady_clock::now();
    auto got = tarvo_test::run_on(io, download(*client, n->url));
    const auto took = std::chrono::steady_clock::now() - t;
    if (!got || *got != kSize) return state.SkipWithError("the download failed");
    best_client = std::max(best_client, rate(took));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Real time, since waiting on the socket would barely show in CPU time.
BENCHMARK(ClientDownload)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// curl's own transfer time (-w time_total), so its process start does not count.
void CurlDownload(benchmark::State& state) {
  const Nginx* n = nginx();
  if (n == nullptr) return state.SkipWithError("nginx is not available");
  // The body is discarded and -s silences progress, which leaves the time as the only output for
  // fscanf to read.
  const std::string command = fmt::format("curl -s -o /dev/null -w '%{{time_total}}' '{}'", n->url);
  for (auto _ : state) {
    std::FILE* p = ::popen(command.c_str(), "r");
    double seconds = 0;
    const bool read = p != nullptr && std::fscanf(p, "%lf", &seconds) == 1;
    // The order matters: the null test guards pclose, and pclose comes before the read result so
    // that the pipe is closed even when no number was read. Refusing zero seconds keeps the
    // division below valid.
    if (p == nullptr || ::pclose(p) != 0 || !read || seconds <= 0) return state.SkipWithError("curl failed");
    state.SetIterationTime(seconds);
    best_curl = std::max(best_curl, static_cast<double>(kSize) / seconds / 1e6);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
// Manual time makes the benchmark report the seconds given to SetIterationTime rather than the
// time spent around popen.
BENCHMARK(CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  koru_common::log::set_level(koru_common::log::Level::Error);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Skipped when curl has no result, which also avoids dividing by zero. The goal is only printed:
  // the exit status is 0 whatever the ratio.
  if (best_curl > 0)
    std::printf("best of each: client %.0f MB/s, curl %.0f MB/s, client/curl %.2f (goal: at least 0.80)\n",
                best_client, best_curl, best_client / best_curl);
  return 0;
}
