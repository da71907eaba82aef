#pragma once
// The snapshot file of a persistent fake-IP store: one compact JSON object
// {"entries":{host:address,...},"offset":address|null,"cycle":bool}. It lists
// every name that was looked up, so it is written owner-only (0600), and
// always through a temporary file beside it that a rename puts in place: a
// crash leaves the previous snapshot or the new one, never a part.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

#include <koru_common/inbound_access.hpp>
#include <koru_common/result.hpp>

namespace koru_dns::fakeip {

struct PersistedSnapshot {
  // In file order; a later host with the same address wins when the address
  // map is rebuilt.
  std::vector<std::pair<std::string, asio::ip::address>> entries;
  std::optional<asio::ip::address> offset;
  bool cycle = false;

  // Never fails: a missing file gives an empty snapshot silently; an
  // unreadable or corrupt one warns and gives an empty snapshot.
  static PersistedSnapshot load(const std::filesystem::path& path);
  // Failures are logged ("fakeip: persist <path> failed: <error>") and leave
  // the previous file as it was, with no temporary file behind.
  static void write_atomically(const std::filesystem::path& path, const PersistedSnapshot& snapshot);
  // The same, with the error returned instead of logged.
  static koru_common::Result<void, std::string> try_write(const std::filesystem::path& path,
                                                          const PersistedSnapshot& snapshot);

  std::string to_json() const;
  static koru_common::Result<PersistedSnapshot, std::string> from_json(std::string_view text);
};

// Removes the temporary files beside `path` that writes cut short by the
// end of an earlier process left behind, whatever their age. Only the first
// call for a path in a process sweeps: a later store of the same file in this
// process may be writing one of its own. Returns the number removed.
std::size_t sweep_unfinished_writes(const std::filesystem::path& path);

// The file name for a pool's family: "fakeip-v4.json" or "fakeip-v6.json".
std::string snapshot_file_name(bool v6);

// Removes the entries that a pool over `prefix` never hands out (another
// family, or outside network + 4 .. broadcast - 1) and, when there were any,
// warns once with their count. Returns the count.
std::size_t drop_foreign_entries(PersistedSnapshot& snapshot,
                                 const koru_common::inbound_access::IpNet& prefix);

}  // namespace koru_dns::fakeip
