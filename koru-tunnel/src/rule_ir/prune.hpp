#pragma once
// The short-lived indexes of one compilation that find rules which can never
// be the first match: canonical keys (exact duplicates), the shadow index
// (domain rules covered by an earlier broader one with the same target) and
// the cover index (networks inside an earlier network with the same target).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "koru_tunnel/rule_program.hpp"

namespace koru_tunnel::rule_ir {

// The canonical key of a node; none for kinds that are never duplicates.
std::optional<std::string> canonical_key(const RuleNode& node, std::string_view payload);

// Texts to a target, looked up a few times for every rule of a list: an
// open-addressing table, filled to at most three quarters, of the texts'
// places and their targets. A text put with `copy` is copied into the
// compilation's scratch memory (given back at once when the compilation
// ends); any other must outlive the table. The slots are ordinary arrays,
// so a table that grows frees the ones it outgrew.
class TextTable {
 public:
  explicit TextTable(std::pmr::memory_resource* scratch) : scratch_(scratch) {}

  // Sets the text's target (a text already there keeps its target unless
  // `replace`); whether the text was new.
  bool put(std::string_view text, std::uint32_t target, bool replace, bool copy);
  const std::uint32_t* find(std::string_view text) const;
  bool empty() const noexcept { return used_ == 0; }

 private:
  struct Slot {
    const char* data = nullptr;  // null: free
    std::uint32_t size = 0;
    std::uint32_t hash = 0;  // the low half of the text's hash
  };
  std::size_t home(std::uint32_t hash) const noexcept { return hash & (slots_.size() - 1); }
  void grow(std::size_t slots);

  std::pmr::memory_resource* scratch_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> targets_;  // by slot
  std::size_t used_ = 0;
};

// Rule indexes by the hash of their keys, for the duplicate pass: no key is
// kept; the key of an earlier rule is made again when its hash matches.
class KeyIndex {
 public:
  void reserve(std::size_t keys);
  // Whether an earlier rule has `key`; else the rule `index` is recorded
  // under it. `key_of(i)` makes rule i's key again.
  template <class KeyOf>
  bool seen(std::string_view key, std::uint32_t index, KeyOf&& key_of) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow(std::max<std::size_t>(16, slots_.size() * 2));
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
    std::size_t i = home(hash);
    for (; slots_[i].index != kFree; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].hash == hash && key_of(slots_[i].index) == key) return true;
    }
    slots_[i] = Slot{hash, index};
    ++used_;
    return false;
  }

 private:
  static constexpr std::uint32_t kFree = UINT32_MAX;
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t index = kFree;
  };
  std::size_t home(std::uint32_t hash) const noexcept { return hash & (slots_.size() - 1); }
  void grow(std::size_t slots);

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// The keywords recorded for one target: whether any of them occurs in a
// text. The newest keywords are tried one by one; every 64 of them become an
// Aho-Corasick automaton, and two automata of the same size are merged into
// one, so that a test costs a few passes over the text however many
// keywords there are, and adding them costs O(n log n) in all.
class KeywordSet {
 public:
  void add(std::string keyword);
  bool found_in(std::string_view text) const;

 private:
  struct Automaton {
    struct Node {
      std::uint32_t fail = 0;
      bool hit = false;  // a keyword ends here or at a node of its fail chain
    };
    std::size_t first = 0, count = 0;  // the keywords all_[first, first + count)
    std::vector<Node> nodes;
    std::unordered_map<std::uint64_t, std::uint32_t> edges;  // node << 8 | byte -> child

    void build(const std::vector<std::string>& all);
    bool found_in(std::string_view text) const;
  };

  std::vector<std::string> all_;
  std::size_t loose_from_ = 0;  // all_[loose_from_, end) are in no automaton yet
  std::vector<Automaton> levels_;  // over consecutive ranges, largest first
};

class ShadowIndex {
 public:
  explicit ShadowIndex(std::pmr::memory_resource* scratch) : suffixes_(scratch), one_label_wildcards_(scratch) {}
  bool shadowed(const RuleNode& node, std::string_view payload, std::uint32_t adapter) const;
  // A suffix rule's text is looked up where `node` holds it: the node must
  // stay put while the index is used.
  void record(const RuleNode& node, std::string_view payload, std::uint32_t adapter);

 private:
  bool suffix_walk(std::string_view name, std::uint32_t adapter) const;
  bool keyword_test(std::string_view text, std::uint32_t adapter) const;

  TextTable suffixes_;
  std::unordered_map<std::uint32_t, KeywordSet> keywords_;  // by target
  TextTable one_label_wildcards_;
};

class CoverIndex {
 public:
  bool covers(std::uint32_t adapter, const CidrPayload& net) const;
  void add(std::uint32_t adapter, const CidrPayload& net);

 private:
  struct Lists {
    std::vector<std::pair<u128, u128>> v4, v6;  // sorted, disjoint, not touching
  };
  std::unordered_map<std::uint32_t, Lists> by_adapter_;
};

}  // namespace koru_tunnel::rule_ir
