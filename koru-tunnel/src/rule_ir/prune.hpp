#pragma once
// The short-lived indexes of one compilation that find rules which can never
// be the first match: canonical keys (exact duplicates), the shadow index
// (domain rules covered by an earlier broader one with the same target) and
// the cover index (networks inside an earlier network with the same target).

#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "koru_tunnel/rule_program.hpp"

namespace koru_tunnel::rule_ir {

// The canonical key of a node; none for kinds that are never duplicates.
std::optional<std::string> canonical_key(const RuleNode& node, std::string_view payload);

// Texts to a target, looked up a few times for every rule of a list: an
// open-addressing table whose texts are copied into the compilation's
// scratch memory, all of it given back at once when the compilation ends.
class TextTable {
 public:
  explicit TextTable(std::pmr::memory_resource* scratch) : scratch_(scratch), slots_(scratch) {}

  // Sets the text's target (a text already there keeps its target unless
  // `replace`); whether the text was new.
  bool put(std::string_view text, std::uint32_t target, bool replace);
  const std::uint32_t* find(std::string_view text) const;
  bool empty() const noexcept { return used_ == 0; }
  void reserve(std::size_t texts);

 private:
  struct Slot {
    std::size_t hash = 0;
    const char* data = nullptr;  // null: free
    std::uint32_t size = 0;
    std::uint32_t target = 0;
  };
  std::size_t home(std::size_t hash) const noexcept { return hash & (slots_.size() - 1); }
  void grow(std::size_t slots);

  std::pmr::memory_resource* scratch_;
  std::pmr::vector<Slot> slots_;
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
