// The download client against curl in the same run: a 50 MB file from nginx
// on loopback, fetched whole into memory and streamed to a file; and the peak
// memory growth (VmHWM) of a geodata download of the same file.
//
//   scripts/test --release   (or configure build-release with -DKORU_BENCHMARKS=ON)
//   build-release/koru-config/download_bench [rounds]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <koru_common/log.hpp>
#include "geodata/geodata_download.hpp"
#include "internal_http/internal_http.hpp"
#include "support/dns_test_util.hpp"
#include "support/peer_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace koru_config;
// Sets the size of the generated file, the length a fetch into memory must have, and the byte
// count behind each printed rate.
constexpr std::size_t kSize = 50'000'000;

// The steady clock keeps a change of the system time during a transfer from distorting the result.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The peak resident set of the process so far, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 tests only for the prefix. The label is six characters long, so strtol
    // starts right after it, skips the blanks and stops at the unit: "VmHWM:   20480 kB" gives
    // 20480.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // Reached when the status file can't be opened or has no such line.
  return -1;
}

// Resets the peak to the current resident set (Linux: write 5 to clear_refs).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Drives one coroutine to its end on an io_context of its own, blocking the caller. The optional
// lets T do without a default constructor and stays empty if the coroutine threw, which ends the
// process.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  koru_common::log::set_level(koru_common::log::Level::Error);
  auto nginx = dns_test::find_program("nginx");
  if (!nginx) {
    std::fprintf(stderr, "nginx not found\n");
    return 1;
  }
  // The process id keeps the directories of simultaneous runs apart.
  const fs::path d = fs::temp_directory_path() / fmt::format("koru-download-bench-{}", ::getpid());
  fs::create_directories(d / "root");
  fs::create_directories(d / "tmp");
  {
    // The inner scope frees this 50 MB buffer before any timing starts. The fixed seed gives the
    // same bytes in every run.
    std::vector<char> data(kSize);
    std::mt19937_64 rng(1);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(d / "root" / "big.bin", std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(kSize));
  }
  // An nginx started as root serves files from an unprivileged worker, which has to enter both
  // directories and read the file: modes 0755 and 0644.
  for (const auto& p : {d, d / "root"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(d / "root" / "big.bin", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::others_read | fs::perms::group_read);
  const auto port = dns_test::free_port();
  {
    // With "daemon off" nginx stays in the foreground, so the started process is the server
    // itself. Doubled braces are literal ones to fmt. The temporary stream closes at the end of
    // the statement, so the file is complete before nginx reads it.
    std::ofstream(d / "nginx.conf") << fmt::format(
        "daemon off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
        "events {{ worker_connections 64; }}\nhttp {{\n  access_log off;\n"
        "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
        "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  server {{ listen 127.0.0.1:{1}; root {0}/root; }}\n}}\n",
        d.string(), port);
  }
  auto peer =
      dns_test::Peer::start({*nginx, "-c", (d / "nginx.conf").string(), "-p", d.string()}, d / "nginx.log");
  if (!peer) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  ::usleep(300 * 1000);
  const std::string url = fmt::format("http://127.0.0.1:{}/big.bin", port);
  const std::string curl = fmt::format("curl -s -o /dev/null '{}'", url);

  double best_mem = 0, best_file = 0, best_curl = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    auto got = run(internal_http::fetch(url, {}, nullptr, internal_http::kDefaultMaxBody, false));
    const double mem = seconds_since(t);
    // A truncated body would look like a fast transfer, so its length is checked before the rate
    // counts.
    if (!got || got->body.size() != kSize) {
      std::fprintf(stderr, "fetch failed: %s\n", got ? "short body" : got.error().text.c_str());
      return 1;
    }
    // Drops the body before the next timer starts.
    got = {};

    t = std::chrono::steady_clock::now();
    std::FILE* out = std::fopen((d / "streamed.bin").c_str(), "wb");
    internal_http::BodySink sink =
        [&](std::span<const std::uint8_t> piece) -> koru_common::Result<void, std::string> {
      std::fwrite(piece.data(), 1, piece.size(), out);
      return {};
    };
    auto streamed =
        run(internal_http::fetch_to(url, {}, nullptr, internal_http::kDefaultMaxBody, false, sink));
    // Closing flushes stdio's buffer, so that last write belongs to the measured time.
    std::fclose(out);
    const double file = seconds_since(t);
    if (!streamed) return 1;

    t = std::chrono::steady_clock::now();
    // The time includes starting the shell and curl, not just the transfer.
    if (std::system(curl.c_str()) != 0) return 1;
    const double by_curl = seconds_since(t);
    // Decimal megabytes: 50,000,000 bytes in 0.1 s are 500 MB/s.
    const auto rate = [](double s) { return kSize / s / 1e6; };
    // Each best is kept on its own, so the final ratios may compare different rounds.
    best_mem = std::max(best_mem, rate(mem));
    best_file = std::max(best_file, rate(file));
    best_curl = std::max(best_curl, rate(by_curl));
    std::printf("round %d: client to memory %.0f MB/s, streamed to a file %.0f MB/s, curl %.0f MB/s\n", r + 1,
                rate(mem), rate(file), rate(by_curl));
  }
  std::printf(
      "best: client to memory %.0f MB/s (%.2f of curl), streamed %.0f MB/s (%.2f of curl), curl %.0f MB/s\n",
      best_mem, best_mem / best_curl, best_file, best_file / best_curl, best_curl);

  // A geodata download of the same 50 MB body: streamed into the temporary
  // file; the check at the end refuses it (it is no database), which leaves
  // the target as it was.
  reset_peak();
  // Must follow the reset, since the rounds above already raised the peak by holding whole bodies.
  // With 20000 here and 21500 afterwards, the growth printed is 1500 KiB.
  const long before = peak_kib();
  geodata_settings::MissingGeodataFile file;
  file.url = url;
  file.target = d / "Country.mmdb";
  file.kind = geodata_settings::MissingGeodataFile::Kind::Country;
  auto done = run(geodata_download::download_file(file, geodata_download::Direct{}));
  const long after = peak_kib();
  std::printf("geodata download of %zu bytes: peak resident growth %ld KiB (%s)\n", kSize, after - before,
              done ? "installed" : done.error().c_str());
  // The server goes before the directory holding its configuration, log and served file.
  peer.reset();
  fs::remove_all(d);
  return 0;
}
