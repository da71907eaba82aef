// Readers of the "logbook" and "traffic-ledger" switch blocks.

#include "document/blocks/section_switches.hpp"

#include "document/blocks/block_fields.hpp"

namespace koru_config {

using detail::field;
using detail::fields;
using detail::read_block;
using detail::UnknownKeys;
using koru_common::fail;
using koru_common::Result;
using yaml_tree::SourceMap;
using yaml_tree::TreeError;
using yaml_tree::YamlMapAccess;
using yaml_tree::YamlNode;

namespace {

using M = YamlMapAccess;

constexpr auto kLogbookFields = fields<UnknownKeys::Extra>(std::array{
    field<&RawLogbook::enable, &M::next_value_opt_bool>("enable"),
});

constexpr auto kTrafficLedgerFields = fields<UnknownKeys::Extra>(std::array{
    field<&RawTrafficLedger::enable, &M::next_value_opt_bool>("enable"),
    field<&RawTrafficLedger::hosts, &M::next_value_opt_bool>("hosts"),
    field<&RawTrafficLedger::apps, &M::next_value_opt_bool>("apps"),
});

}  // namespace

Result<RawLogbook, TreeError> deserialize_logbook(YamlMapAccess& map) {
  return read_block(map, kLogbookFields);
}

Result<RawTrafficLedger, TreeError> deserialize_traffic_ledger(YamlMapAccess& map) {
  return read_block(map, kTrafficLedgerFields);
}

}  // namespace koru_config
