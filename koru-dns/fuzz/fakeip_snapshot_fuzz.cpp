// The snapshot file of a persistent fake-IP store as it is read back at
// start-up (the file may be damaged or edited by hand): the JSON object, its
// host-to-address entries, the allocation cursor and the cycle flag, then
// the sweep of entries a pool over 198.18.0.0/16 never hands out.
//
// Invariants: what loads writes back to JSON that loads to the same
// snapshot; the sweep leaves only IPv4 entries and reports what it removed.
#include <cstdlib>

#include "fakeip_snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fakeip = koru_dns::fakeip;
  auto loaded = fakeip::PersistedSnapshot::from_json({reinterpret_cast<const char*>(data), size});
  if (!loaded) return 0;
  auto again = fakeip::PersistedSnapshot::from_json(loaded->to_json());
  if (!again || again->entries != loaded->entries || again->offset != loaded->offset ||
      again->cycle != loaded->cycle)
    std::abort();
  const std::size_t before = loaded->entries.size();
  const std::size_t dropped = fakeip::drop_foreign_entries(*loaded, {asio::ip::make_address("198.18.0.0"), 16});
  if (loaded->entries.size() + dropped != before) std::abort();
  for (const auto& [host, ip] : loaded->entries)
    if (!ip.is_v4()) std::abort();
  return 0;
}
