// A MaxMind DB file as the geodata layer reads it: the metadata checks of
// both openers, the walk over the whole search tree (IPv4 subtree and its
// aliases in an IPv6 database, cycles, records that point nowhere), the
// record decoding of every network it lists, the country and ASN indexes
// built from the walk, and lookups of the listed networks through the
// country database. The two openers accept the same files; a walk lists at
// most two networks per node (and the IPv4 whole), each with its host bits
// clear; a listed network looks up to the record the walk found for it.
//
// libmaxminddb 1.7 (Debian's) loses a few KiB inside MMDB_open on some files
// with bad metadata, whoever calls it; those leaks are not ours to report.
#include <unistd.h>
#include <sys/mman.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include <koru_common/log.hpp>

#include "geodata/geo_matchers.hpp"
#include "geodata/mmdb.hpp"

namespace {

using namespace koru_config;
using u128 = unsigned __int128;

asio::ip::address first_address(const mmdb::Mapped::Network& n) {
  if (n.v4) return asio::ip::address_v4(static_cast<std::uint32_t>(n.address));
  asio::ip::address_v6::bytes_type b;
  for (int i = 0; i < 16; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n.address >> (8 * (15 - i)));
  return asio::ip::address_v6(b);
}

}  // namespace

extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  koru_common::log::set_level(koru_common::log::Level::Error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The mapped opener takes a path: one in-memory file, rewritten per input.
  static const int fd = ::memfd_create("mmdb-fuzz", MFD_CLOEXEC);
  static const std::string path = fmt::format("/proc/self/fd/{}", fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto mapped = mmdb::Mapped::open(path);
  auto copy = mmdb::Database::open(bytes);
  if (mapped.has_value() != copy.has_value()) std::abort();
  if (!mapped) {
    if (mapped.error().empty() || copy.error().empty()) std::abort();
    return 0;
  }
  const mmdb::Mapped& db = **mapped;
  const unsigned bits = db.ip_version() == 6 ? 128 : 32;
  std::uint64_t networks = 0;
  auto walked = db.for_each_network([&](const mmdb::Mapped::Network& n) {
    ++networks;
    const unsigned width = n.v4 ? 32 : 128;
    if (n.prefix > width || (n.v4 && (n.address >> 32) != 0) || (!n.v4 && bits != 128)) std::abort();
    const u128 host = n.prefix >= width ? 0 : ((u128{1} << (width - n.prefix)) - 1);
    if ((n.address & host) != 0) std::abort();
    const auto code = db.country_code_at(n.data_offset);
    (void)db.asn_at(n.data_offset);
    if (networks <= 64 && (*copy)->country_code(first_address(n)) != code) std::abort();
  });
  if (!walked && walked.error().empty()) std::abort();
  if (networks > std::uint64_t{2} * db.node_count() + 3) std::abort();

  auto countries = geo_matchers::build_country_index(db, {"AU", "DE", "US", "ZZ"});
  if (!countries && countries.error().empty()) std::abort();
  auto asns = geo_matchers::build_asn_index(db, {13335, 15169});
  if (!asns && asns.error().empty()) std::abort();
  return 0;
}
