/*
 * Holds the edges of a label trie in two forms and searches both. While building, LabelInterner
 * gives each label an id and ChildMap maps a pair of parent and label id to a child node.
 * plan_seal then renumbers the nodes breadth first, with siblings adjacent and sorted, and lays
 * the label bytes out again; index_wide_nodes adds a hash index over nodes with many children.
 * sealed_find_child picks that index or a binary search by fan-out. The hash tables probe linearly
 * and keep free slots, so a search can end at the first empty one.
 */
#include "koru_trie/trie.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace koru_trie::detail {
namespace {

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t w) noexcept {
  return (std::rotl(h, 29) ^ w) * kMul;
}
// Folds the upper half into the lower one, because the multiplication in mix leaves its best-mixed
// bits at the top while the power-of-two tables mask off the low bits.
constexpr std::uint64_t finish(std::uint64_t h) noexcept { return h ^ (h >> 32); }

std::uint64_t hash_label(std::string_view s) noexcept {
  std::uint64_t h = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // Both byte orders hash the same word value.
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    h = mix(h, w);
  }
  if (i < s.size()) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; i + k < s.size(); ++k)
      w |= std::uint64_t(static_cast<unsigned char>(s[i + k])) << (8 * k);
    h = mix(h, w);
  }
  // The length separates labels that differ only in trailing zero bytes: "ab" and "ab\0" both pack
  // to 0x6261, but add 2 and 3 here.
  h = mix(h, s.size());
  h = mix(h, 0xFF);
  h = mix(h, 1);
  return finish(h);
}

std::uint64_t hash_pair(std::uint32_t parent, std::uint32_t label) noexcept {
  return finish(mix(mix(0, parent), label));
}

}  // namespace

// abort runs no destructors and no exit handlers, so the message is flushed first.
void fatal(const char* message) {
  std::fprintf(stderr, "fatal: %s\n", message);
  std::fflush(stderr);
  std::abort();
}

// --- LabelInterner ---------------------------------------------------------

std::uint32_t LabelInterner::find(std::string_view label) const noexcept {
  // Without this check the mask of an empty table would wrap around and index nothing.
  if (table_.empty()) return kNone;
  const std::size_t mask = table_.size() - 1;
  for (std::size_t pos = hash_label(label) & mask;; pos = (pos + 1) & mask) {
    const std::uint32_t id = table_[pos];
    if (id == kNone) return kNone;
    // Comparing lengths first keeps memcmp inside the stored label and rejects mere prefixes.
    if (lengths_[id] == label.size() &&
        std::memcmp(arena_.data() + offsets_[id], label.data(), label.size()) == 0)
      return id;
  }
}

// Doubles until the table is at most half full: 100 labels need 200 slots, so 64 becomes 256. It
// does not shrink a table.
void LabelInterner::reserve(std::size_t labels) {
  offsets_.reserve(labels);
  lengths_.reserve(labels);
  std::size_t cap = table_.empty() ? 64 : table_.size();
  while (labels * 2 > cap) cap *= 2;
  if (cap > table_.size()) grow(cap);
}

void LabelInterner::grow() { grow(table_.empty() ? 64 : table_.size() * 2); }

// cap must be a power of two, since positions are masked, and larger than the number of labels, or
// the probe would find no free slot. Ids do not change; only the table is rebuilt, by hashing the
// stored text again.
void LabelInterner::grow(std::size_t cap) {
  std::vector<std::uint32_t> table(cap, kNone);
  const std::size_t mask = cap - 1;
  for (std::uint32_t id = 0; id < offsets_.size(); ++id) {
    std::size_t pos = hash_label(text(id)) & mask;
    while (table[pos] != kNone) pos = (pos + 1) & mask;
    table[pos] = id;
  }
  table_ = std::move(table);
}

// Does not look for an existing copy: the caller must have had kNone from find, or the label gets
// a second id.
std::uint32_t LabelInterner::intern(std::string_view label) {
  if (offsets_.size() > 0xFFFFFFFEull) fatal("label id overflow");
  // Must come before the mask is taken, because growing changes the table size. It keeps at least
  // half of the slots free.
  if ((offsets_.size() + 1) * 2 > table_.size()) grow();
  const auto id = static_cast<std::uint32_t>(offsets_.size());
  offsets_.push_back(arena_.size());
  lengths_.push_back(static_cast<std::uint32_t>(label.size()));
  arena_.append(label);
  arena_.push_back('.');
  const std::size_t mask = table_.size() - 1;
  std::size_t pos = hash_label(label) & mask;
  while (table_[pos] != kNone) pos = (pos + 1) & mask;
  table_[pos] = id;
  return id;
}

std::size_t LabelInterner::memory_bytes() const noexcept {
  return arena_.capacity() + offsets_.capacity() * sizeof(std::size_t) + lengths_.capacity() * 4 +
         table_.capacity() * 4;
}

// Only the query is folded; stored labels are compared as they stand. Labels of up to 256 bytes
// are folded on the stack, longer ones in a temporary string that lives until find returns.
std::uint32_t find_label_folded(const LabelInterner& labels, std::string_view label, bool fold) {
  if (!fold || !text::has_ascii_upper(label)) return labels.find(label);
  if (label.size() <= 256) {
    char buf[256];
    for (std::size_t i = 0; i < label.size(); ++i) buf[i] = text::ascii_lower(label[i]);
    return labels.find(std::string_view(buf, label.size()));
  }
  return labels.find(text::ascii_lowercase(label));
}

// --- ChildMap --------------------------------------------------------------

std::uint32_t ChildMap::find(std::uint32_t parent, std::uint32_t label) const noexcept {
  if (slots_.empty()) return kNone;
  const std::uint64_t key = (std::uint64_t(parent) << 32) | label;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t pos = hash_pair(parent, label) & mask;; pos = (pos + 1) & mask) {
    const Slot& s = slots_[pos];
    // Emptiness is told by the child, not the key, because key 0 is a valid edge: parent 0 with
    // label id 0.
    if (s.child == kNone) return kNone;
    if (s.key == key) return s.child;
  }
}

// Keeps the table at most three quarters full. For 100 edges, 128 slots are too few (400 > 384),
// so it takes 256.
void ChildMap::reserve(std::size_t edges) {
  std::size_t cap = slots_.empty() ? 64 : slots_.size();
  while (edges * 4 > cap * 3) cap *= 2;
  if (cap > slots_.size()) grow(cap);
}

void ChildMap::grow() { grow(slots_.empty() ? 64 : slots_.size() * 2); }

void ChildMap::grow(std::size_t cap) {
  std::vector<Slot> slots(cap, Slot{0, kNone});
  const std::size_t mask = cap - 1;
  for (const Slot& s : slots_) {
    if (s.child == kNone) continue;
    std::size_t pos = hash_pair(std::uint32_t(s.key >> 32), std::uint32_t(s.key)) & mask;
    while (slots[pos].child != kNone) pos = (pos + 1) & mask;
    slots[pos] = s;
  }
  slots_ = std::move(slots);
}

// Adds without checking for the same pair, so the caller must know the edge is absent; a second
// one would sit behind the first and find would not reach it.
void ChildMap::insert(std::uint32_t parent, std::uint32_t label, std::uint32_t child) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t pos = hash_pair(parent, label) & mask;
  while (slots_[pos].child != kNone) pos = (pos + 1) & mask;
  slots_[pos] = Slot{(std::uint64_t(parent) << 32) | label, child};
  ++size_;
}

// --- sealed form -----------------------------------------------------------

int compare_label(std::string_view query, const char* arena_label, bool fold) noexcept {
  std::size_t i = 0;
  for (;; ++i) {
    const bool qend = i == query.size();
    const bool aend = arena_label[i] == '.';
    if (qend || aend) return qend && aend ? 0 : (qend ? -1 : 1);
    auto q = static_cast<unsigned char>(fold ? text::ascii_lower(query[i]) : query[i]);
    auto a = static_cast<unsigned char>(arena_label[i]);
    if (q != a) return q < a ? -1 : 1;
  }
}

// The first four bytes, first byte highest, so that integer order agrees with byte order. "abc"
// gives 0x61626300. Short labels are padded with zeros, so "ab" and "ab\0" share a key and need a
// full comparison.
std::uint32_t label_key(std::string_view label, bool fold) noexcept {
  std::uint32_t k = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = i < label.size() ? (fold ? text::ascii_lower(label[i]) : label[i]) : '\0';
    k = (k << 8) | static_cast<unsigned char>(c);
  }
  return k;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The `r` bytes (1 to 8) at `pos` in `text` as a little-endian word, zero
// above them. Reads a whole word where one fits inside `text`.
std::uint64_t load_partial(std::string_view text, std::size_t pos, std::size_t r) noexcept {
  // The word may reach past the wanted bytes but stays inside `text`; the mask clears the excess.
  // A shift by 64 is undefined, hence the separate case for r == 8.
  if (pos + 8 <= text.size()) {
    const std::uint64_t w = load_le64(text.data() + pos);
    return r == 8 ? w : w & ((std::uint64_t{1} << (8 * r)) - 1);
  }
  // Near the end, read the eight bytes that finish at pos + r and shift the earlier ones out. With
  // 9 bytes, pos 6 and r 3, bytes 1 to 8 are loaded and a shift by 40 leaves bytes 6 to 8.
  if (pos + r >= 8) return load_le64(text.data() + pos + r - 8) >> (8 * (8 - r));
  std::uint64_t w = 0;
  for (std::size_t k = 0; k < r; ++k)
    w |= std::uint64_t(static_cast<unsigned char>(text[pos + k])) << (8 * k);
  return w;
}

// ASCII capitals of all eight bytes to lower case, other bytes unchanged.
constexpr std::uint64_t fold_word(std::uint64_t w) noexcept {
  // Works on seven bits per byte, so no sum carries into the next byte. The high bit of at_least_a
  // is set from 'A' up, that of above_z from '[' up, and ~w drops bytes above 0x7F. The remaining
  // 0x80 shifted by 2 is 0x20: 0x41 becomes 0x61.
  const std::uint64_t low7 = w & ~kHighBits;
  const std::uint64_t at_least_a = low7 + (0x80 - 'A') * kOnes;
  const std::uint64_t above_z = low7 + (0x80 - 'Z' - 1) * kOnes;
  const std::uint64_t upper = at_least_a & ~above_z & ~w & kHighBits;
  return w | (upper >> 2);
}

// Hash of the edge (parent, label); `label` starts at `pos` in `text`.
std::uint64_t edge_hash(std::uint32_t parent, std::string_view text, std::size_t pos, std::size_t len,
                        bool fold) noexcept {
  // The words are zero beyond the label, so the hash is the same whether the label lies in the
  // arena or in a queried name. Index and lookup depend on that.
  std::uint64_t h = mix(0, parent);
  for (std::size_t i = 0; i < len; i += 8) {
    std::uint64_t w = load_partial(text, pos + i, std::min<std::size_t>(8, len - i));
    if (fold) w = fold_word(w);
    h = mix(h, w);
  }
  return finish(mix(h, len));
}

constexpr std::uint32_t kFingerprintShift = 29;

// Scales the upper half of the hash to 0..size-1 without a division, so size need not be a power
// of two. An upper half of 0x80000000 with size 97 gives slot 48.
std::size_t wide_slot(std::uint64_t h, std::size_t size) noexcept {
  return static_cast<std::size_t>(((h >> 32) * size) >> 32);
}

// Taken from below the half that wide_slot uses, so it can tell apart edges that land near each
// other.
std::uint32_t fingerprint(std::uint64_t h) noexcept { return static_cast<std::uint32_t>(h >> 16) & 7u; }

std::uint32_t child_start(const SealedNode& n) noexcept { return n.child_and_flags & kChildMask; }

// Relies on the dot that ends each arena label.
std::uint32_t arena_label_length(const std::string& labels, std::uint32_t offset) noexcept {
  const void* dot = std::memchr(labels.data() + offset, '.', labels.size() - offset);
  return static_cast<std::uint32_t>(static_cast<const char*>(dot) - (labels.data() + offset));
}

}  // namespace

std::vector<WideSlot> index_wide_nodes(const std::vector<SealedNode>& nodes, const std::string& labels) {
  // The last record only closes the child range of the node before it; it is not a node itself.
  const std::size_t n = nodes.size() - 1;
  std::size_t edges = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t count = child_start(nodes[j + 1]) - child_start(nodes[j]);
    if (count >= kWideFanout) edges += count;
  }
  if (edges == 0) return {};
  // two thirds full: a miss ends at an empty slot within a cache line or two
  const std::size_t size = edges + edges / 2 + 1;
  // Child 0 can mark an empty slot because node 0 is the root and no node's child.
  std::vector<WideSlot> slots(size, WideSlot{0, 0});
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint32_t lo = child_start(nodes[j]);
    const std::uint32_t hi = child_start(nodes[j + 1]);
    if (hi - lo < kWideFanout) continue;
    for (std::uint32_t c = lo; c < hi; ++c) {
      const std::uint32_t off = nodes[c].label_offset;
      const std::uint64_t h =
          edge_hash(static_cast<std::uint32_t>(j), labels, off, arena_label_length(labels, off), false);
      std::size_t pos = wide_slot(h, size);
      while (slots[pos].child != 0) pos = pos + 1 == size ? 0 : pos + 1;
      slots[pos] = WideSlot{(fingerprint(h) << kFingerprintShift) | c, off};
    }
  }
  return slots;
}

// `label` must be a view into `name`: the hash takes its position from the pointer difference and
// may load whole words of the surrounding name. The children of a node run up to the first child
// of the next record.
std::uint32_t sealed_find_child(const std::vector<SealedNode>& nodes, const std::vector<std::uint32_t>& keys,
                                const std::string& labels, const std::vector<WideSlot>& wide,
                                std::uint32_t node, std::string_view label, std::string_view name,
                                bool fold) noexcept {
  std::uint32_t lo = child_start(nodes[node]);
  const std::uint32_t end = child_start(nodes[node + 1]);
  const char* arena = labels.data();
  // The threshold must match the one in index_wide_nodes, or a node would be looked up in an index
  // that lacks its children.
  if (end - lo >= kWideFanout) {
    const std::size_t size = wide.size();
    const std::uint64_t h =
        edge_hash(node, name, static_cast<std::size_t>(label.data() - name.data()), label.size(), fold);
    const std::uint32_t fp = fingerprint(h);
    for (std::size_t pos = wide_slot(h, size);; pos = pos + 1 == size ? 0 : pos + 1) {
      const WideSlot slot = wide[pos];
      if (slot.child == 0) return kNone;
      const std::uint32_t c = slot.child & kChildMask;
      // other parents' children fall outside the range; equal hashes are settled by the label
      if ((slot.child >> kFingerprintShift) != fp || c - lo >= end - lo) continue;
      __builtin_prefetch(&nodes[c]);  // the walk reads its record next: fetch it beside the label
      if (compare_label(label, arena + slot.label_offset, fold) == 0) return c;
    }
  }
  std::uint32_t hi = end;
  const std::uint32_t qkey = label_key(label, fold);
  const std::uint32_t* k = keys.data();
  // narrow by the key prefix alone, then settle equal prefixes by the labels
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (k[mid] < qkey)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Equal keys are adjacent and sorted by label, so the scan can stop once the query sorts before
  // the stored label.
  for (std::uint32_t i = lo; i < end && k[i] == qkey; ++i) {
    const int c = compare_label(label, arena + nodes[i].label_offset, fold);
    if (c == 0) return i;
    if (c < 0) break;
  }
  return kNone;
}

SealPlan plan_seal(std::size_t n, const ChildMap& children, const std::vector<std::uint32_t>& node_labels,
                   const LabelInterner& labels) {
  // child lists grouped by parent: counts, prefix sums, fill
  std::vector<std::uint32_t> start(n + 1, 0);
  for (const ChildMap::Slot& s : children.slots())
    if (s.child != kNone) ++start[(s.key >> 32) + 1];
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::uint32_t> kids(children.size());
  {
    // A moving copy of the start positions; start itself is still needed for the ranges.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (const ChildMap::Slot& s : children.slots())
      if (s.child != kNone) kids[fill[s.key >> 32]++] = s.child;
  }
  for (std::size_t p = 0; p < n; ++p) {
    if (start[p + 1] - start[p] < 2) continue;
    std::sort(kids.begin() + start[p], kids.begin() + start[p + 1], [&](std::uint32_t a, std::uint32_t b) {
      return labels.text(node_labels[a]) < labels.text(node_labels[b]);
    });
  }
  SealPlan plan;
  plan.order.reserve(n);
  plan.first_child.reserve(n);
  plan.order.push_back(0);
  // The list grows while it is walked, which gives breadth-first order. Each node's children are
  // appended together: a root with two children has first child 1, and the next node's children
  // start at 3.
  for (std::size_t j = 0; j < plan.order.size(); ++j) {
    plan.first_child.push_back(static_cast<std::uint32_t>(plan.order.size()));
    const std::uint32_t old = plan.order[j];
    plan.order.insert(plan.order.end(), kids.begin() + start[old], kids.begin() + start[old + 1]);
  }
  // Offsets in the sealed form are 32 bits wide, so a larger arena cannot be addressed.
  if (labels.arena_size() > 0xFFFFFFFFull) fatal("DomainTrie: label arena exceeds u32 range");
  plan.label_offset.assign(labels.size(), kNone);
  plan.arena.reserve(labels.arena_size());
  for (std::uint32_t old : plan.order) {
    const std::uint32_t id = node_labels[old];
    // A label shared by several nodes is stored once, at its first appearance in the new order.
    if (plan.label_offset[id] != kNone) continue;
    plan.label_offset[id] = static_cast<std::uint32_t>(plan.arena.size());
    plan.arena.append(labels.text(id));
    plan.arena.push_back('.');
  }
  return plan;
}

// Runs the lowering pass only when it could change something. `copied` tells the caller whether
// the text is in `owned` or in `source`.
Lowered lower_pattern(std::string_view trimmed) {
  Lowered out;
  if (text::may_change_under_lowercase(trimmed)) {
    out.owned = text::to_lower_full(trimmed);
    out.copied = true;
  } else {
    out.source = trimmed;
  }
  return out;
}

}  // namespace koru_trie::detail
