#pragma once
// DomainTrie: a set of domain patterns, each optionally carrying a value, that
// answers for a host name whether a pattern matches and which one.
//
// Pattern forms (stored on the node of the name after the prefix):
//   example.com     EntryKind::Exact     the name itself
//   *.example.com   EntryKind::Wildcard  exactly one more label (a.example.com)
//   .example.com    EntryKind::Subtree   one or more labels (a.example.com, b.a.example.com)
//   +.example.com   Exact and Subtree    the name and everything below it
//
// A trie is filled in its building form and may be sealed into a compact,
// read-only form (8 bytes per node plus a 4-byte search key, one label arena,
// values without per-node pointers, one rank per 32 nodes, and a table of 12
// bytes per child of the nodes with many children) that gives the same
// answers. After building, a trie is read from any number of threads
// without locking.
//
//   koru_trie::DomainTrie<> set;                  // presence only
//   set.insert_lowercased("+.example.com");
//   set.seal();
//   set.contains("Mail.Example.COM.");            // true
//
//   koru_trie::DomainTrie<std::uint32_t> index;   // earliest rule wins
//   index.insert_lowercased(".com", 3);
//   index.search_min("a.example.com");            // 3
//
// Capacity limits (2^32 labels or nodes while building, 2^29 - 1 nodes when
// sealed, a 4 GiB label arena, 2^32 values) are invariants of the data, not
// input errors: exceeding one ends the process with its fixed message.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "koru_trie/text.hpp"

namespace koru_trie {

// The value of a presence-only trie.
struct Presence {
  friend constexpr bool operator==(Presence, Presence) { return true; }
  friend constexpr auto operator<=>(Presence, Presence) = default;
};

enum class EntryKind : std::uint8_t { Exact = 0, Wildcard = 1, Subtree = 2 };

// What an insertion does when the (name, kind) slot already holds a value.
enum class Duplicate : std::uint8_t {
  KeepFirst,  // the first value stored wins (rule sets, the rule index)
  Replace,    // the later value replaces it (the hosts table, nameserver policy)
};

namespace detail {

[[noreturn]] void fatal(const char* message);

inline constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Label texts interned once each. The arena holds every label followed by one
// '.', in id order, which is exactly the sealed form's label arena.
class LabelInterner {
 public:
  LabelInterner() = default;
  std::size_t size() const noexcept { return offsets_.size(); }
  // The id of the label, or kNone.
  std::uint32_t find(std::string_view label) const noexcept;
  std::uint32_t intern(std::string_view label);
  // Room for `labels` labels in all without growing.
  void reserve(std::size_t labels);
  std::string_view text(std::uint32_t id) const noexcept {
    return std::string_view(arena_).substr(offsets_[id], lengths_[id]);
  }
  std::size_t offset(std::uint32_t id) const noexcept { return offsets_[id]; }
  std::size_t arena_size() const noexcept { return arena_.size(); }
  std::size_t memory_bytes() const noexcept;

 private:
  void grow();
  void grow(std::size_t cap);
  std::string arena_;
  std::vector<std::size_t> offsets_;
  std::vector<std::uint32_t> lengths_;
  std::vector<std::uint32_t> table_;  // open addressing, ids or kNone
};

// (parent node, child label) -> child node, open addressing.
class ChildMap {
 public:
  struct Slot {
    std::uint64_t key;  // parent << 32 | label
    std::uint32_t child;
  };
  std::uint32_t find(std::uint32_t parent, std::uint32_t label) const noexcept;
  void insert(std::uint32_t parent, std::uint32_t label, std::uint32_t child);
  // Room for `edges` edges in all without growing.
  void reserve(std::size_t edges);
  std::size_t size() const noexcept { return size_; }
  const std::vector<Slot>& slots() const noexcept { return slots_; }
  std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(Slot); }

 private:
  void grow();
  void grow(std::size_t cap);
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

struct SealedNode {
  std::uint32_t label_offset;
  std::uint32_t child_and_flags;  // bits 0-28 first child, 29 exact, 30 wildcard, 31 subtree
};

inline constexpr std::uint32_t kChildMask = (1u << 29) - 1;

// Folded or exact comparison of a query label with an arena label (which ends
// at its '.'): <0, 0, >0 in label_less order.
int compare_label(std::string_view query, const char* arena_label, bool fold) noexcept;

// Nodes with at least this many children are found through the wide-node
// table rather than by a search over the sorted child range.
inline constexpr std::uint32_t kWideFanout = 16;

// The wide-node table: open addressing over (parent, label) for the children
// of every node with kWideFanout or more children. A slot holds the child's
// sealed number in bits 0-28 of `child` with three bits of the key's hash in
// bits 29-31, and the child's label offset, so that the label comparison need
// not wait for the node record. `child` is 0 in an empty slot (the root is
// never a child). Empty when no node is that wide.
struct WideSlot {
  std::uint32_t child;
  std::uint32_t label_offset;
};
std::vector<WideSlot> index_wide_nodes(const std::vector<SealedNode>& nodes, const std::string& labels);

// Index of the child of `node` whose label equals `label`, or kNone. `label`
// lies inside `name`: hashing it may read whole words of `name` around it.
std::uint32_t sealed_find_child(const std::vector<SealedNode>& nodes, const std::vector<std::uint32_t>& keys,
                                const std::string& labels, const std::vector<WideSlot>& wide,
                                std::uint32_t node, std::string_view label, std::string_view name,
                                bool fold) noexcept;

// The first four bytes of a label, big-endian, zero-padded: where two keys
// differ they order as the labels do (label_less).
std::uint32_t label_key(std::string_view label, bool fold) noexcept;

// Breadth-first order of the building form: order[j] = old node id of sealed
// node j; first_child[j] as the sealed layout wants it. The label arena holds
// every label once, in the order of first use in that order (so siblings,
// which a lookup compares one after another, mostly sit side by side); the
// empty label of the root is at offset 0.
struct SealPlan {
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> first_child;
  std::string arena;
  std::vector<std::uint32_t> label_offset;  // by label id
};
SealPlan plan_seal(std::size_t node_count, const ChildMap& children,
                   const std::vector<std::uint32_t>& node_labels, const LabelInterner& labels);

// Lower-cased pattern: the text itself when nothing can change, else a copy.
struct Lowered {
  std::string owned;
  std::string_view source;
  bool copied = false;
  std::string_view view() const noexcept { return copied ? std::string_view(owned) : source; }
};
Lowered lower_pattern(std::string_view trimmed);

// Looks the label up in the interner, folding ASCII capitals when asked.
std::uint32_t find_label_folded(const LabelInterner& labels, std::string_view label, bool fold);

// Presence per node for the three entry kinds, in the flag-bit order.
constexpr unsigned popcount3(std::uint32_t word) noexcept {
  return static_cast<unsigned>(std::popcount(word >> 29));
}

}  // namespace detail

template <class V = Presence>
class DomainTrie {
  static constexpr bool kHasValues = !std::is_empty_v<V>;

 public:
  using value_type = V;

  DomainTrie() = default;
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;
  DomainTrie(const DomainTrie&) = delete;
  DomainTrie& operator=(const DomainTrie&) = delete;

  // Parses one pattern (white space trimmed, lower-cased, one of the prefixes
  // "+.", "*." or "." recognised, trailing dots removed) and stores its
  // entries. False, nothing stored or counted, when the name part is empty.
  // entry_count grows by 2 for "+." and 1 otherwise, also for a repeat. On a
  // sealed trie nothing is stored or counted (false).
  bool insert_lowercased(std::string_view pattern, V value = V{}, Duplicate dup = Duplicate::KeepFirst);

  // Stores one entry for an already normalised name (lower case, no prefix, no
  // trailing dot). Does not change entry_count. Ignored on a sealed trie.
  void insert(std::string_view domain, V value, EntryKind kind, Duplicate dup = Duplicate::KeepFirst);

  // Room for `names` more names without growing, counting a node, a label
  // and up to two entries for each (a long list of names under a few
  // common parents): a trie built in one go from a list of known length
  // then holds no spare half of its build form. Ignored on a sealed trie.
  void reserve(std::size_t names);

  // Converts to the sealed form; a sealed trie stays as it is.
  void seal();
  bool is_sealed() const noexcept { return sealed_; }

  // The value of the most specific matching entry. The host may carry
  // surrounding white space, trailing dots and ASCII capitals.
  const V* search(std::string_view host) const;
  bool contains(std::string_view host) const { return search(host) != nullptr; }

  // The smallest value among all matching entries. The host must be lower case
  // without surrounding white space (trailing dots are removed).
  std::optional<V> search_min(std::string_view host) const requires std::totally_ordered<V>;

  // Entries inserted through insert_lowercased (a "+." pattern counts 2).
  std::uint64_t entry_count() const noexcept { return entry_count_; }
  std::uint64_t len() const noexcept { return entry_count_; }
  bool empty() const noexcept { return entry_count_ == 0; }

  std::size_t node_count() const noexcept {
    return sealed_ ? sealed_nodes_.size() - 1 : build_labels_.size();
  }
  // Bytes held by the trie's arrays and tables (capacity, not size).
  std::size_t memory_bytes() const noexcept;

  // The sibling order of the sealed form: bytewise, a proper prefix first.
  static bool label_less(std::string_view a, std::string_view b) noexcept { return a < b; }

 private:
  struct NoSlots {};
  struct ValueSlots {
    std::uint32_t idx[3] = {detail::kNone, detail::kNone, detail::kNone};
  };
  using Slots = std::conditional_t<kHasValues, ValueSlots, NoSlots>;

  void ensure_root();
  std::uint32_t walk_create(std::string_view domain);
  template <class Visit>
  void walk(std::string_view name, bool fold, Visit&& visit) const;
  bool has(std::uint32_t node, EntryKind k) const noexcept;
  const V& value_at(std::uint32_t node, EntryKind k) const noexcept;

  static inline const V kPresent{};

  bool sealed_ = false;
  std::uint64_t entry_count_ = 0;
  // building form
  detail::LabelInterner labels_;
  detail::ChildMap children_;
  std::vector<std::uint32_t> build_labels_;  // label id per node
  std::vector<std::uint8_t> build_mask_;     // entry bits per node (bit k = kind k)
  std::vector<Slots> build_slots_;           // value indexes per node (valued tries)
  std::vector<V> build_values_;
  // sealed form
  std::vector<detail::SealedNode> sealed_nodes_;
  std::vector<std::uint32_t> sealed_keys_;  // label_key per sealed node, for the child search
  std::string sealed_labels_;
  std::vector<detail::WideSlot> sealed_wide_;  // (node, label) -> child for nodes with many children
  std::vector<V> sealed_values_;
  std::vector<std::uint32_t> block_ranks_;
};

// ---------------------------------------------------------------------------

template <class V>
bool DomainTrie<V>::insert_lowercased(std::string_view pattern, V value, Duplicate dup) {
  if (sealed_) return false;
  detail::Lowered low = detail::lower_pattern(text::trim(pattern));
  std::string_view p = low.view();
  if (text::strip_trailing_dots(p).empty()) return false;
  if (p.size() >= 2 && p[0] == '+' && p[1] == '.') {
    std::string_view rest = text::strip_trailing_dots(p.substr(2));
    if (rest.empty()) return false;
    if constexpr (std::is_copy_constructible_v<V>) {
      insert(rest, V(value), EntryKind::Exact, dup);
    } else {
      static_assert(std::is_copy_constructible_v<V>, "a \"+.\" pattern needs a copyable value");
    }
    insert(rest, std::move(value), EntryKind::Subtree, dup);
    entry_count_ += 2;
    return true;
  }
  EntryKind kind = EntryKind::Exact;
  std::string_view rest = p;
  if (p.size() >= 2 && p[0] == '*' && p[1] == '.') {
    kind = EntryKind::Wildcard;
    rest = p.substr(2);
  } else if (p[0] == '.') {
    kind = EntryKind::Subtree;
    rest = p.substr(1);
  }
  rest = text::strip_trailing_dots(rest);
  if (rest.empty()) return false;
  insert(rest, std::move(value), kind, dup);
  entry_count_ += 1;
  return true;
}

template <class V>
void DomainTrie<V>::reserve(std::size_t names) {
  if (sealed_) return;
  const std::size_t nodes = build_labels_.size() + names + 1;
  labels_.reserve(labels_.size() + names + 1);
  children_.reserve(children_.size() + names);
  build_labels_.reserve(nodes);
  build_mask_.reserve(nodes);
  if constexpr (kHasValues) {
    build_slots_.reserve(nodes);
    build_values_.reserve(build_values_.size() + 2 * names);
  }
}

template <class V>
void DomainTrie<V>::ensure_root() {
  if (!build_labels_.empty()) return;
  labels_.intern(std::string_view());  // id 0: the empty label of the root
  build_labels_.push_back(0);
  build_mask_.push_back(0);
  if constexpr (kHasValues) build_slots_.emplace_back();
}

template <class V>
std::uint32_t DomainTrie<V>::walk_create(std::string_view domain) {
  ensure_root();
  std::uint32_t node = 0;
  std::size_t end = domain.size();
  for (;;) {
    std::size_t dot = end == 0 ? std::string_view::npos : domain.rfind('.', end - 1);
    std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    std::string_view label = domain.substr(start, end - start);
    std::uint32_t id = labels_.find(label);
    if (id == detail::kNone) id = labels_.intern(label);
    std::uint32_t child = children_.find(node, id);
    if (child == detail::kNone) {
      if (build_labels_.size() > 0xFFFFFFFEull) detail::fatal("node index overflow");
      child = static_cast<std::uint32_t>(build_labels_.size());
      children_.insert(node, id, child);
      build_labels_.push_back(id);
      build_mask_.push_back(0);
      if constexpr (kHasValues) build_slots_.emplace_back();
    }
    node = child;
    if (dot == std::string_view::npos) break;
    end = dot;
  }
  return node;
}

template <class V>
void DomainTrie<V>::insert(std::string_view domain, V value, EntryKind kind, Duplicate dup) {
  if (sealed_) return;
  const std::uint32_t node = walk_create(domain);
  const auto k = static_cast<unsigned>(kind);
  const bool present = (build_mask_[node] >> k) & 1u;
  if (present && dup == Duplicate::KeepFirst) return;
  build_mask_[node] |= static_cast<std::uint8_t>(1u << k);
  if constexpr (kHasValues) {
    std::uint32_t& idx = build_slots_[node].idx[k];
    if (present) {
      build_values_[idx] = std::move(value);
    } else {
      if (build_values_.size() >= 0xFFFFFFFFull) detail::fatal("value index overflow");
      idx = static_cast<std::uint32_t>(build_values_.size());
      build_values_.push_back(std::move(value));
    }
  }
}

template <class V>
void DomainTrie<V>::seal() {
  if (sealed_) return;
  ensure_root();
  const std::size_t n = build_labels_.size();
  if (n >= (std::size_t{1} << 29)) detail::fatal("DomainTrie: sealed form supports at most 2^29 nodes");
  detail::SealPlan plan = detail::plan_seal(n, children_, build_labels_, labels_);
  // The plan holds the child order now: the build form's edges go before
  // the sealed form is made, and the rest of it once the sealed form holds
  // its nodes, so the two forms are never whole at the same time.
  children_ = detail::ChildMap();

  std::vector<detail::SealedNode> nodes;
  nodes.reserve(n + 1);
  std::vector<V> values;
  std::vector<std::uint32_t> keys;
  keys.reserve(n);
  std::vector<std::uint32_t> ranks;
  ranks.reserve((n + 31) / 32);
  std::uint64_t emitted = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (j % 32 == 0) {
      if (emitted > 0xFFFFFFFFull) detail::fatal("value index overflow");
      ranks.push_back(static_cast<std::uint32_t>(emitted));
    }
    const std::uint32_t old = plan.order[j];
    const std::uint32_t mask = build_mask_[old];
    if constexpr (kHasValues) {
      for (unsigned k = 0; k < 3; ++k)
        if ((mask >> k) & 1u) values.push_back(std::move(build_values_[build_slots_[old].idx[k]]));
    }
    emitted += static_cast<unsigned>(std::popcount(mask));
    keys.push_back(detail::label_key(labels_.text(build_labels_[old]), false));
    nodes.push_back({plan.label_offset[build_labels_[old]], (mask << 29) | plan.first_child[j]});
  }
  nodes.push_back({0, static_cast<std::uint32_t>(n)});
  nodes.shrink_to_fit();
  values.shrink_to_fit();
  labels_ = detail::LabelInterner();
  build_labels_ = {};
  build_mask_ = {};
  build_slots_ = {};
  build_values_ = {};
  plan.order = {};
  plan.first_child = {};
  plan.label_offset = {};

  sealed_labels_ = std::move(plan.arena);
  sealed_labels_.shrink_to_fit();
  sealed_wide_ = detail::index_wide_nodes(nodes, sealed_labels_);
  sealed_nodes_ = std::move(nodes);
  sealed_keys_ = std::move(keys);
  sealed_values_ = std::move(values);
  block_ranks_ = std::move(ranks);
  sealed_ = true;
}

template <class V>
bool DomainTrie<V>::has(std::uint32_t node, EntryKind k) const noexcept {
  const auto bit = static_cast<unsigned>(k);
  if (sealed_) return (sealed_nodes_[node].child_and_flags >> (29 + bit)) & 1u;
  return (build_mask_[node] >> bit) & 1u;
}

template <class V>
const V& DomainTrie<V>::value_at(std::uint32_t node, EntryKind k) const noexcept {
  if constexpr (!kHasValues) {
    return kPresent;
  } else {
    const auto bit = static_cast<unsigned>(k);
    if (!sealed_) return build_values_[build_slots_[node].idx[bit]];
    std::uint32_t r = block_ranks_[node / 32];
    for (std::uint32_t i = node & ~31u; i < node; ++i)
      r += detail::popcount3(sealed_nodes_[i].child_and_flags);
    const std::uint32_t own = sealed_nodes_[node].child_and_flags >> 29;
    r += static_cast<std::uint32_t>(std::popcount(own & ((1u << bit) - 1u)));
    return sealed_values_[r];
  }
}

// Walks the labels of `name` (no trailing dot, not empty) from the last one;
// calls visit(node, labels_left) for every node found, stops when visit
// returns false or a label is missing.
template <class V>
template <class Visit>
void DomainTrie<V>::walk(std::string_view name, bool fold, Visit&& visit) const {
  std::uint32_t node = 0;
  std::size_t remaining = static_cast<std::size_t>(std::count(name.begin(), name.end(), '.'));
  std::size_t end = name.size();
  for (;;) {
    std::size_t dot = end == 0 ? std::string_view::npos : name.rfind('.', end - 1);
    std::size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    std::string_view label = name.substr(start, end - start);
    std::uint32_t child;
    if (sealed_) {
      child = detail::sealed_find_child(sealed_nodes_, sealed_keys_, sealed_labels_, sealed_wide_, node,
                                        label, name, fold);
    } else {
      std::uint32_t id = detail::find_label_folded(labels_, label, fold);
      child = id == detail::kNone ? detail::kNone : children_.find(node, id);
    }
    if (child == detail::kNone) return;
    node = child;
    if (!visit(node, remaining)) return;
    if (dot == std::string_view::npos) return;
    --remaining;
    end = dot;
  }
}

template <class V>
const V* DomainTrie<V>::search(std::string_view host) const {
  if (entry_count_ == 0) return nullptr;
  std::string_view name = text::strip_trailing_dots(text::trim(host));
  if (name.empty()) return nullptr;
  const V* result = nullptr;
  walk(name, text::has_ascii_upper(name), [&](std::uint32_t node, std::size_t left) {
    if (left == 0) {
      if (has(node, EntryKind::Exact)) {
        result = &value_at(node, EntryKind::Exact);
        return false;
      }
    } else if (left == 1) {
      if (has(node, EntryKind::Wildcard))
        result = &value_at(node, EntryKind::Wildcard);
      else if (has(node, EntryKind::Subtree))
        result = &value_at(node, EntryKind::Subtree);
    } else if (has(node, EntryKind::Subtree)) {
      result = &value_at(node, EntryKind::Subtree);
    }
    return true;
  });
  return result;
}

template <class V>
std::optional<V> DomainTrie<V>::search_min(std::string_view host) const requires std::totally_ordered<V> {
  if (entry_count_ == 0) return std::nullopt;
  std::string_view name = text::strip_trailing_dots(host);
  if (name.empty()) return std::nullopt;
  const V* best = nullptr;
  auto offer = [&](std::uint32_t node, EntryKind k) {
    if (!has(node, k)) return;
    const V& v = value_at(node, k);
    if (best == nullptr || v < *best) best = &v;
  };
  walk(name, false, [&](std::uint32_t node, std::size_t left) {
    if (left == 0) {
      offer(node, EntryKind::Exact);
    } else if (left == 1) {
      offer(node, EntryKind::Wildcard);
      offer(node, EntryKind::Subtree);
    } else {
      offer(node, EntryKind::Subtree);
    }
    return true;
  });
  if (best == nullptr) return std::nullopt;
  return *best;
}

template <class V>
std::size_t DomainTrie<V>::memory_bytes() const noexcept {
  if (sealed_) {
    return sealed_nodes_.capacity() * sizeof(detail::SealedNode) + sealed_keys_.capacity() * 4 +
           sealed_labels_.capacity() + sealed_wide_.capacity() * sizeof(detail::WideSlot) +
           sealed_values_.capacity() * sizeof(V) * (kHasValues ? 1 : 0) +
           block_ranks_.capacity() * sizeof(std::uint32_t);
  }
  return labels_.memory_bytes() + children_.memory_bytes() + build_labels_.capacity() * 4 +
         build_mask_.capacity() + build_slots_.capacity() * sizeof(Slots) * (kHasValues ? 1 : 0) +
         build_values_.capacity() * sizeof(V) * (kHasValues ? 1 : 0);
}

}  // namespace koru_trie
