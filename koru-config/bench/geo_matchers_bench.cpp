// Building the GeoIP country index from a large database, against the naive
// way of reading the same records: one libmaxminddb lookup per network.
//
//   geo_matchers_bench [NETWORKS] [WRITER]
//
// NETWORKS (default 300000) distinct IPv4 /24 networks over 250 country codes
// go into an IPv6 database with the IPv4 aliases, written by WRITER (default:
// the tests' MaxMind DB writer script, from the build folder's koru-config).
// Prints the index build time for 5 referenced codes and for all 250, and the
// time of the per-network lookups; each is the best of three rounds.

#include <arpa/inet.h>
#include <unistd.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "geodata/geo_matchers.hpp"
#include "geodata/mmdb.hpp"

namespace fs = std::filesystem;
namespace gm = koru_config::geo_matchers;

namespace {

std::string code_of(int i) { return {static_cast<char>('A' + i / 26 % 26), static_cast<char>('A' + i % 26)}; }

template <class F>
double best_of_three(F&& f) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int networks = argc > 1 ? std::atoi(argv[1]) : 300000;
  const std::string writer = argc > 2 ? argv[2] : "../../koru-config/tests/data/geodata/write_mmdb.pl";
  if (networks <= 0 || networks > (1 << 23) || !fs::exists(writer)) {
    std::fprintf(stderr, "usage: geo_matchers_bench [NETWORKS] [WRITER] (writer %s not found?)\n", writer.c_str());
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("koru-geo-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path db_path = dir / "country.mmdb";

  // Distinct /24s between 1.0.0.0 and 223.255.255.0, seeded.
  std::mt19937 rng(7);
  std::unordered_set<std::uint32_t> seen;
  std::vector<std::uint32_t> prefixes;
  prefixes.reserve(static_cast<std::size_t>(networks));
  while (prefixes.size() < static_cast<std::size_t>(networks)) {
    const std::uint32_t p = std::uniform_int_distribution<std::uint32_t>(0x010000, 0xdfffff)(rng);
    if (seen.insert(p).second) prefixes.push_back(p);
  }
  {
    std::ofstream in(dir / "networks.in");
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      const std::uint32_t a = prefixes[i] << 8;
      in << fmt::format("{}.{}.{}.0/24 country {}\n", a >> 24, (a >> 16) & 255, (a >> 8) & 255,
                        code_of(static_cast<int>(i % 250)));
    }
  }
  const auto written = std::chrono::steady_clock::now();
  const std::string cmd = fmt::format("perl '{}' '{}' 6 24 1 < '{}'", writer, db_path.string(),
                                      (dir / "networks.in").string());
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "the writer failed: %s\n", cmd.c_str());
    return 1;
  }
  std::printf("database: %d networks, %.1f MB, written in %.1f s\n", networks,
              static_cast<double>(fs::file_size(db_path)) / 1e6,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());

  std::set<std::string, std::less<>> few = {"AA", "AB", "AC", "AD", "AE"};
  std::set<std::string, std::less<>> all;
  for (int i = 0; i < 250; ++i) all.insert(code_of(i));

  std::size_t sink = 0;
  auto build = [&](const std::set<std::string, std::less<>>& codes) {
    auto db = gm::open_mmdb_for_rule(db_path, "GeoIP", "GEOIP,AA,DIRECT");
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().c_str());
      std::exit(1);
    }
    auto index = gm::build_country_index(**db, codes);
    if (!index) {
      std::fprintf(stderr, "%s\n", index.error().c_str());
      std::exit(1);
    }
    sink += index->use_count();
  };
  const double t_few = best_of_three([&] { build(few); });
  const double t_all = best_of_three([&] { build(all); });

  // The naive reading: open the database and look up one address of every
  // network, reading its country code.
  const double t_lookups = best_of_three([&] {
    MMDB_s mmdb;
    if (MMDB_open(db_path.c_str(), MMDB_MODE_MMAP, &mmdb) != MMDB_SUCCESS) std::exit(1);
    for (const std::uint32_t p : prefixes) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(p << 8);
      int error = 0;
      MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&mmdb, reinterpret_cast<const sockaddr*>(&sa), &error);
      if (error != MMDB_SUCCESS || !r.found_entry) continue;
      MMDB_entry_data_s data;
      if (MMDB_get_value(&r.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS && data.has_data) {
        sink += data.data_size;
      }
    }
    MMDB_close(&mmdb);
  });

  std::printf("country index, 5 codes:   %.3f s\n", t_few);
  std::printf("country index, 250 codes: %.3f s\n", t_all);
  std::printf("one lookup per network:   %.3f s (ratio index(250)/lookups %.2f)\n", t_lookups, t_all / t_lookups);
  std::printf("(%zu)\n", sink % 10);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
