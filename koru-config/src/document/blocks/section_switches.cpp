// Readers of the "logbook" and "traffic-ledger" switch blocks.

#include "document/blocks/section_switches.hpp"

#include "document/blocks/section_support.hpp"

namespace koru_config {

using namespace section_detail;

namespace {
constexpr KeyTable<1> kLogbookKeys{"enable"};
constexpr KeyTable<3> kTrafficLedgerKeys{"enable", "hosts", "apps"};
}  // namespace

Result<RawLogbook, TreeError> deserialize_logbook(YamlMapAccess& map) {
  RawLogbook b;
  auto walked = walk_block(map, kLogbookKeys, &b.extra, [&](int) { return store(b.enable, map.next_value_opt_bool()); });
  if (!walked) return fail(std::move(walked.error()));
  return b;
}

Result<RawTrafficLedger, TreeError> deserialize_traffic_ledger(YamlMapAccess& map) {
  RawTrafficLedger t;
  auto walked = walk_block(map, kTrafficLedgerKeys, &t.extra, [&](int index) -> Result<void, TreeError> {
    switch (index) {
      case 0: return store(t.enable, map.next_value_opt_bool());
      case 1: return store(t.hosts, map.next_value_opt_bool());
      default: return store(t.apps, map.next_value_opt_bool());
    }
  });
  if (!walked) return fail(std::move(walked.error()));
  return t;
}

}  // namespace koru_config
