// Canonical keys, the shadow index and the cover index.
#include "rule_ir/prune.hpp"

#include <fmt/format.h>

namespace koru_tunnel::rule_ir {

namespace {

// Only A to Z are folded, so the result does not depend on the locale and the bytes of non-ASCII
// names pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

// The items keep their written order, so "80,443" and "443,80" give different texts and are not
// seen as duplicates. A list of one item gives the same text as the plain single or range form. A
// list without items gives an empty text.
std::string port_text(const PortSpec& p) {
  if (p.form == PortSpec::Single) return fmt::format("{}", p.low);
  if (p.form == PortSpec::Range) return fmt::format("{}-{}", p.low, p.high);
  std::string out;
  if (p.items) {
    for (const auto& it : *p.items) {
      if (!out.empty()) out += ',';
      out += it.tag == 1 ? fmt::format("{}-{}", it.low, it.high) : fmt::format("{}", it.low);
    }
  }
  return out;
}

// The low half is padded to 16 hex digits so that two values cannot share a text: 1 becomes "0"
// followed by 0000000000000001, and 2^64 becomes "1" followed by sixteen zeros.
std::string u128_text(u128 v) { return fmt::format("{:x}{:016x}", std::uint64_t(v >> 64), std::uint64_t(v)); }

// The one-label form "*." + name (no further star): the lower-cased name.
std::optional<std::string> one_label_name(std::string_view payload) { return wildcard_parent(payload); }

std::pair<u128, u128> range_of(const CidrPayload& net) {
  const unsigned bits = net.v6 ? 128 : 32;
  const unsigned host = bits - net.prefix;
  const u128 all = net.v6 ? ~u128(0) : u128(0xFFFFFFFFu);
  // An IPv6 /0 has 128 host bits, and shifting a 128-bit value by its full width is undefined, so
  // that case takes the full mask directly.
  const u128 host_mask = host >= 128 ? ~u128(0) : ((u128(1) << host) - 1);
  const u128 hm = host_mask & all;
  const u128 start = net.address & ~hm & all;
  return {start, start | hm};
}

}  // namespace

// Two rules may share a key only if they match the same connections, so where the form is in doubt
// the texts differ: a missed duplicate costs only a test, a false one would drop a live rule. The
// key starts with the number of the kind, which keeps equal payloads of different kinds apart.
std::optional<std::string> canonical_key(const RuleNode& node, std::string_view payload) {
  const std::string k = fmt::format("{}:", int(node.kind));
  switch (node.kind) {
    case NodeKind::DomainExact:
    case NodeKind::DomainSuffix:
    case NodeKind::DomainKeyword:
      return k + node.text();
    case NodeKind::DomainWildcard:
    case NodeKind::ProcessName:
      return k + ascii_lower(payload);
    case NodeKind::IPCIDR: {
      const auto& c = std::get<CidrPayload>(node.payload);
      return k +
             fmt::format("{}{}/{}/{}", c.v6 ? '6' : '4', c.src ? 's' : 'd', u128_text(c.address), c.prefix);
    }
    case NodeKind::SrcPort:
    case NodeKind::DstPort:
    case NodeKind::InPort:
      return k + port_text(std::get<PortSpec>(node.payload));
    case NodeKind::DSCP:
    case NodeKind::Network:
      return k + fmt::format("{}", std::get<std::uint8_t>(node.payload));
    case NodeKind::Uid:
      return k + fmt::format("{}", std::get<std::uint32_t>(node.payload));
    case NodeKind::InType: {
      const auto& f = std::get<InTypeFlags>(node.payload);
      std::string s = k;
      for (bool b : f) s += b ? '1' : '0';
      return s;
    }
    case NodeKind::GeoSite: {
      std::string out = k;
      for (const auto& key : std::get<std::shared_ptr<const GeoSitePayload>>(node.payload)->keys)
        out += key + "|";
      return out;
    }
    case NodeKind::RuleSet:
      return k + std::string(payload);
    case NodeKind::GeoLookup:
      return k + (std::get<std::shared_ptr<const GeoLookupPayload>>(node.payload)->src ? "s:" : "d:") +
             std::string(payload);
    case NodeKind::DomainRegex:
    case NodeKind::ProcessPath:
    case NodeKind::InName:
    case NodeKind::RematchName:
    case NodeKind::InUser:
    case NodeKind::MatchAll:
      return k + std::string(payload);
    default:
      // Among others, And, Or, Not, IPSuffix, DomainIndexed and Opaque nodes end here.
      return std::nullopt;
  }
}

namespace {
// Keywords tried one by one before they go into the automaton.
constexpr std::size_t kLooseKeywords = 64;
}  // namespace

// Automata refer to keywords by position in all_, so the list may only grow at its end. Until 64
// loose keywords have gathered, adding is just the push.
void KeywordSet::add(std::string keyword) {
  all_.push_back(std::move(keyword));
  if (all_.size() - loose_from_ < kLooseKeywords) return;
  Automaton level;
  level.first = loose_from_;
  level.count = all_.size() - loose_from_;
  loose_from_ = all_.size();
  // Works like a binary counter. After 64 keywords there is one level of 64; after 128 the two
  // merge into one of 128; after 192 the levels are 128 and 64; after 256 the new 64 absorbs both.
  // The last level ends where the new one starts, so taking over its first keeps the range
  // unbroken.
  while (!levels_.empty() && levels_.back().count <= level.count) {
    level.first = levels_.back().first;
    level.count += levels_.back().count;
    levels_.pop_back();
  }
  level.build(all_);
  levels_.push_back(std::move(level));
}

bool KeywordSet::found_in(std::string_view text) const {
  for (std::size_t i = loose_from_; i < all_.size(); ++i)
    if (text.find(all_[i]) != std::string_view::npos) return true;
  for (const Automaton& level : levels_)
    if (level.found_in(text)) return true;
  return false;
}

// Builds the trie of the level's keywords first, then the fail links, which need the finished
// trie. Node 0 is the root, and an edge is keyed by its parent's number and one byte.
void KeywordSet::Automaton::build(const std::vector<std::string>& all) {
  nodes.assign(1, Node{});
  edges.clear();
  const auto child = [&](std::uint32_t node, unsigned char c) -> const std::uint32_t* {
    const auto it = edges.find((std::uint64_t(node) << 8) | c);
    return it == edges.end() ? nullptr : &it->second;
  };
  for (std::size_t k = first; k < first + count; ++k) {
    std::uint32_t at = 0;
    for (const unsigned char c : all[k]) {
      if (const std::uint32_t* next = child(at, c)) {
        at = *next;
        continue;
      }
      const auto made = std::uint32_t(nodes.size());
      nodes.push_back(Node{});
      edges.emplace((std::uint64_t(at) << 8) | c, made);
      at = made;
    }
    nodes[at].hit = true;
  }
  // Breadth first: a node's fail link is the node of the longest proper
  // suffix of its text; it hits when that suffix does.
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(nodes.size());
  for (const auto& [key, to] : edges) children[key >> 8].emplace_back(static_cast<unsigned char>(key & 0xFF), to);
  std::vector<std::uint32_t> queue;
  // Nodes of depth one keep fail link 0. Put through the loop below, they would find themselves as
  // the root's child and link to themselves.
  for (const auto& [c, to] : children[0]) queue.push_back(to);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::uint32_t node = queue[i];
    for (const auto& [c, to] : children[node]) {
      // Starts from the parent's fail link and shortens the suffix until one can be extended by c.
      // Fail links point to shallower nodes, which breadth-first order has already finished.
      std::uint32_t f = nodes[node].fail;
      const std::uint32_t* next = child(f, c);
      while (next == nullptr && f != 0) {
        f = nodes[f].fail;
        next = child(f, c);
      }
      nodes[to].fail = next != nullptr ? *next : 0;
      // Lets a keyword inside another text be noticed: with "ap" and "tape", the node for "tap"
      // fails to "ap" and so becomes a hit itself.
      nodes[to].hit = nodes[to].hit || nodes[nodes[to].fail].hit;
      queue.push_back(to);
    }
  }
}

// Reads each byte of the text once. When no edge fits, the fail links shorten the matched part
// while the byte stays the same; at the root the byte is given up.
bool KeywordSet::Automaton::found_in(std::string_view text) const {
  std::uint32_t at = 0;
  for (const unsigned char c : text) {
    for (;;) {
      const auto it = edges.find((std::uint64_t(at) << 8) | c);
      if (it != edges.end()) {
        at = it->second;
        break;
      }
      if (at == 0) break;
      at = nodes[at].fail;
    }
    if (nodes[at].hit) return true;
  }
  return false;
}

// The slot count must be a power of two, because home() masks the hash with the count minus one.
// Stored hashes are used again, so no text is read here.
void TextTable::grow(std::size_t slots) {
  std::vector<Slot> old(slots);
  std::vector<std::uint32_t> old_targets(slots);
  old.swap(slots_);
  old_targets.swap(targets_);
  for (std::size_t j = 0; j < old.size(); ++j) {
    if (old[j].data == nullptr) continue;
    std::size_t i = home(old[j].hash);
    while (slots_[i].data != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = old[j];
    targets_[i] = old_targets[j];
  }
}

bool TextTable::put(std::string_view text, std::uint32_t target, bool replace, bool copy) {
  // Runs before the probe so that a free slot is there to end it. An empty table gets 16 slots;
  // with 12 of 16 used, 13 * 4 exceeds 48 and the table doubles to 32.
  if ((used_ + 1) * 4 > slots_.size() * 3) grow(std::max<std::size_t>(16, slots_.size() * 2));
  const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
  std::size_t i = home(hash);
  for (; slots_[i].data != nullptr; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& s = slots_[i];
    if (s.hash == hash && std::string_view(s.data, s.size) == text) {
      if (replace) targets_[i] = target;
      return false;
    }
  }
  const char* data = text.data();
  // Reached only for a new text, so putting a known text again takes no scratch memory.
  if (copy) {
    char* bytes = static_cast<char*>(scratch_->allocate(std::max<std::size_t>(text.size(), 1), 1));
    std::copy(text.begin(), text.end(), bytes);
    data = bytes;
  }
  // A text's place is never null, even an empty one's.
  slots_[i] = Slot{data != nullptr ? data : "", std::uint32_t(text.size()), hash};
  targets_[i] = target;
  ++used_;
  return true;
}

const std::uint32_t* TextTable::find(std::string_view text) const {
  // A table that was never filled has no slots at all, so probing it would read outside the array.
  // The pointer returned below holds only until a later put makes the table grow.
  if (used_ == 0) return nullptr;
  const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(text));
  for (std::size_t i = home(hash); slots_[i].data != nullptr; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& s = slots_[i];
    if (s.hash == hash && std::string_view(s.data, s.size) == text) return &targets_[i];
  }
  return nullptr;
}

void KeyIndex::grow(std::size_t slots) {
  std::vector<Slot> old(slots);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.index == kFree) continue;
    std::size_t i = home(s.hash);
    while (slots_[i].index != kFree) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

// Picks the smallest power of two, at least 16, that holds the keys at three quarters full, so
// that seen() need not grow on the way. For 100 keys, 128 slots are too few (384 < 400) and 256
// are taken.
void KeyIndex::reserve(std::size_t keys) {
  std::size_t slots = 16;
  while (slots * 3 < keys * 4) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

// Looks up the name and then each parent: "a.b.com", "b.com", "com". A suffix with another target
// does not end the walk, since a shorter one may still have the right target.
bool ShadowIndex::suffix_walk(std::string_view name, std::uint32_t adapter) const {
  if (suffixes_.empty()) return false;
  std::string_view rest = name;
  while (true) {
    if (const std::uint32_t* target = suffixes_.find(rest); target != nullptr && *target == adapter) return true;
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest.remove_prefix(dot + 1);
  }
}

bool ShadowIndex::keyword_test(std::string_view text, std::uint32_t adapter) const {
  const auto it = keywords_.find(adapter);
  return it != keywords_.end() && it->second.found_in(text);
}

// Asks whether every host this rule can match is already matched by a recorded rule with the same
// target. Call it before record() for the same rule, or a suffix or keyword rule would find
// itself.
bool ShadowIndex::shadowed(const RuleNode& node, std::string_view payload, std::uint32_t adapter) const {
  switch (node.kind) {
    case NodeKind::DomainExact: {
      const std::string& n = node.text();
      if (suffix_walk(n, adapter) || keyword_test(n, adapter)) return true;
      if (one_label_wildcards_.empty()) return false;
      const auto dot = n.find('.');
      if (dot == std::string::npos || dot == 0) return false;
      const std::uint32_t* target = one_label_wildcards_.find(std::string_view(n).substr(dot + 1));
      return target != nullptr && *target == adapter;
    }
    case NodeKind::DomainSuffix:
      // Each host under a suffix contains the suffix text, so a keyword found in that text is
      // found in all those hosts too.
      return suffix_walk(node.text(), adapter) || keyword_test(node.text(), adapter);
    case NodeKind::DomainKeyword:
      return keyword_test(node.text(), adapter);
    case NodeKind::DomainWildcard: {
      const auto m = one_label_name(payload);
      // Hosts matching the one-label form end in a dot and this name, so whatever covers the name
      // as a suffix covers them as well.
      return m && (suffix_walk(*m, adapter) || keyword_test(*m, adapter));
    }
    default:
      return false;
  }
}

void ShadowIndex::record(const RuleNode& node, std::string_view payload, std::uint32_t adapter) {
  switch (node.kind) {
    case NodeKind::DomainSuffix:
      // A later target replaces an earlier one for the same text. The earlier rule is then
      // forgotten, which can miss a shadowed rule but cannot report one wrongly.
      if (!node.text().empty()) suffixes_.put(node.text(), adapter, true, false);
      break;
    case NodeKind::DomainKeyword:
      if (!node.text().empty()) keywords_[adapter].add(node.text());
      break;
    case NodeKind::DomainWildcard:
      // The name lives only in this statement, so the table has to copy it.
      if (auto m = one_label_name(payload)) one_label_wildcards_.put(*m, adapter, true, true);
      break;
    default:
      break;
  }
}

bool CoverIndex::covers(std::uint32_t adapter, const CidrPayload& net) const {
  const auto it = by_adapter_.find(adapter);
  if (it == by_adapter_.end()) return false;
  const auto& list = net.v6 ? it->second.v6 : it->second.v4;
  if (list.empty()) return false;
  const auto [s, e] = range_of(net);
  // the last range whose start is at or below s
  auto pos = std::upper_bound(list.begin(), list.end(), s,
                              [](u128 x, const std::pair<u128, u128>& r) { return x < r.first; });
  if (pos == list.begin()) return false;
  --pos;
  return pos->second >= e;
}

void CoverIndex::add(std::uint32_t adapter, const CidrPayload& net) {
  auto& lists = by_adapter_[adapter];
  auto& list = net.v6 ? lists.v6 : lists.v4;
  // The highest address is tested on its own in both loops, because adding one to it would wrap to
  // 0 in IPv6.
  const u128 top = net.v6 ? ~u128(0) : u128(0xFFFFFFFFu);
  const auto [s, e] = range_of(net);
  // first range that reaches s (its end + 1 >= s)
  std::size_t i = 0;
  while (i < list.size() && !(list[i].second == top || list[i].second + 1 >= s)) ++i;
  std::size_t j = i;
  while (j < list.size() && (e == top || list[j].first <= e + 1)) ++j;
  if (j > i) {
    // Both bounds are read before the erase, which removes the ranges they come from.
    const u128 lo = std::min(s, list[i].first);
    const u128 hi = std::max(e, list[j - 1].second);
    list.erase(list.begin() + std::ptrdiff_t(i), list.begin() + std::ptrdiff_t(j));
    list.insert(list.begin() + std::ptrdiff_t(i), {lo, hi});
  } else {
    list.insert(list.begin() + std::ptrdiff_t(i), {s, e});
  }
}

}  // namespace koru_tunnel::rule_ir
