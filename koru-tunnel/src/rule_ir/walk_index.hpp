#pragma once
// Lookup tables over the walk entries of an indexed program (the entries the
// domain index does not hold). Real rule lists carry hundreds of port, CIDR
// and keyword rules next to their domain rules; testing each of them for
// every connection costs more than everything else in a decision. The tables
// answer which of those entries can match a connection at all, and the walk
// then tests only those, together with the entries no table holds, in rule
// order.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <koru_common/metadata.hpp>

#include "koru_tunnel/rule_program.hpp"

namespace koru_tunnel::rule_ir {

// Positions into RuleProgram::walk_entries, ascending.
using Positions = std::vector<std::uint32_t>;

// Every keyword found inside a text, in one pass (Aho-Corasick over byte
// classes: bytes that occur in no keyword share one class).
class KeywordAutomaton {
 public:
  // Adds a non-empty keyword; the id it answers (equal keywords share one),
  // or none when its bytes would need more than 255 classes.
  std::optional<std::uint32_t> add(std::string_view keyword);
  // Builds the transitions; no add afterwards.
  void seal();
  bool empty() const noexcept { return terminal_.size() <= 1; }
  // Calls f(id) for each keyword occurrence in `text` (an id may repeat).
  template <class F>
  void for_each_match(std::string_view text, F&& f) const {
    std::uint32_t state = 0;
    for (const char c : text) {
      state = next_[std::size_t(state) * classes_ + cls_[std::uint8_t(c)]];
      for (std::uint32_t s = terminal_[state] != kNone ? state : dict_[state]; s != 0; s = dict_[s])
        f(terminal_[s]);
    }
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::array<std::uint8_t, 256> cls_{};
  std::uint32_t classes_ = 1;
  // Build-time trie: children per node as (class, node) pairs.
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> children_{{}};
  std::vector<std::uint32_t> terminal_{kNone};  // keyword id of the node, or kNone
  std::vector<std::uint32_t> next_;             // nodes x classes, after seal
  std::vector<std::uint32_t> dict_;             // nearest proper suffix node with a keyword; 0 none
  std::uint32_t keywords_ = 0;
};

struct WalkIndex {
  struct U128Hash {
    std::size_t operator()(u128 v) const noexcept {
      const auto lo = std::uint64_t(v), hi = std::uint64_t(v >> 64);
      return std::size_t((lo ^ (hi * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL);
    }
  };
  struct CidrLevel {
    bool v6 = false;
    bool src = false;
    std::uint8_t prefix = 0;
    std::unordered_map<u128, Positions, U128Hash> nets;  // masked network -> entries
  };

  std::unordered_map<std::uint16_t, Positions> dst_port, src_port;
  std::vector<CidrLevel> cidr_levels;
  KeywordAutomaton keywords;
  std::vector<Positions> keyword_entries;  // by keyword id
  // Entries no table holds; every walk tests them.
  Positions linear;
  // Table entries that may stop the walk to ask for the destination address:
  // tested in turn when the scan may resolve it and the connection has none.
  Positions ip_gated;

  // Appends the positions of the table entries whose key the connection
  // carries (unsorted, may repeat). `host` is the lower-cased host.
  void candidates(const koru_common::Metadata& m, std::string_view host, Positions& out) const;
};

// Null when no entry is worth a table.
std::shared_ptr<const WalkIndex> build_walk_index(const std::vector<CompiledRule>& walk_entries);

}  // namespace koru_tunnel::rule_ir
