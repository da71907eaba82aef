// The walk entries' lookup tables: ports, networks and keywords.
#include "rule_ir/walk_index.hpp"

#include <algorithm>
#include <deque>
#include <optional>

#include <koru_rules/ip_set.hpp>
#include <koru_rules/payload.hpp>

namespace koru_tunnel::rule_ir {

std::optional<std::uint32_t> KeywordAutomaton::add(std::string_view keyword) {
  for (const char ch : keyword)
    if (cls_[std::uint8_t(ch)] == 0 && classes_ == 256) return std::nullopt;
  std::uint32_t node = 0;
  for (const char ch : keyword) {
    std::uint8_t& c = cls_[std::uint8_t(ch)];
    if (c == 0) c = std::uint8_t(classes_++);
    auto& kids = children_[node];
    auto it = std::find_if(kids.begin(), kids.end(), [&](const auto& p) { return p.first == c; });
    if (it != kids.end()) {
      node = it->second;
      continue;
    }
    const auto fresh = std::uint32_t(children_.size());
    kids.emplace_back(c, fresh);
    children_.emplace_back();
    terminal_.push_back(kNone);
    node = fresh;
  }
  if (terminal_[node] == kNone) terminal_[node] = keywords_++;
  return terminal_[node];
}

void KeywordAutomaton::seal() {
  const std::size_t nodes = children_.size();
  next_.assign(nodes * classes_, 0);
  dict_.assign(nodes, 0);
  std::vector<std::uint32_t> fail(nodes, 0);
  std::deque<std::uint32_t> queue;
  for (const auto& [c, child] : children_[0]) {
    next_[c] = child;
    queue.push_back(child);
  }
  // Breadth first: a node's failure link and transitions are known before its children's.
  while (!queue.empty()) {
    const std::uint32_t node = queue.front();
    queue.pop_front();
    const std::uint32_t f = fail[node];
    for (std::uint32_t c = 0; c < classes_; ++c) next_[std::size_t(node) * classes_ + c] = next_[std::size_t(f) * classes_ + c];
    for (const auto& [c, child] : children_[node]) {
      next_[std::size_t(node) * classes_ + c] = child;
      const std::uint32_t child_fail = next_[std::size_t(f) * classes_ + c];
      fail[child] = child_fail;
      dict_[child] = terminal_[child_fail] != kNone ? child_fail : dict_[child_fail];
      queue.push_back(child);
    }
  }
  // Class 0 (a byte of no keyword) always leads back to the root.
  for (std::size_t n = 0; n < nodes; ++n) next_[n * classes_] = 0;
  children_.clear();
  children_.shrink_to_fit();
}

namespace {

constexpr std::size_t kMaxPortsPerEntry = 64;

enum class KeyKind : std::uint8_t { DstPort, SrcPort, Cidr, Keyword };

struct Key {
  const RuleNode* node;
  KeyKind kind;
};

std::optional<std::vector<std::uint16_t>> expand_ports(const PortSpec& spec) {
  std::vector<std::uint16_t> out;
  auto add_range = [&](unsigned lo, unsigned hi) {
    if (hi < lo || out.size() + (hi - lo + 1) > kMaxPortsPerEntry) return false;
    for (unsigned p = lo; p <= hi; ++p) out.push_back(std::uint16_t(p));
    return true;
  };
  switch (spec.form) {
    case PortSpec::Single:
      return std::vector<std::uint16_t>{spec.low};
    case PortSpec::Range:
      if (!add_range(spec.low, spec.high)) return std::nullopt;
      return out;
    case PortSpec::List:
      if (!spec.items) return std::nullopt;
      for (const auto& item : *spec.items) {
        const bool ok = item.tag == 1 ? add_range(item.low, item.high) : add_range(item.low, item.low);
        if (!ok) return std::nullopt;
      }
      return out;
    default:
      return std::nullopt;
  }
}

std::optional<Key> key_of(const RuleNode& n) {
  switch (n.kind) {
    case NodeKind::DstPort:
    case NodeKind::SrcPort:
      if (!expand_ports(std::get<PortSpec>(n.payload))) return std::nullopt;
      return Key{&n, n.kind == NodeKind::DstPort ? KeyKind::DstPort : KeyKind::SrcPort};
    case NodeKind::IPCIDR:
      return Key{&n, KeyKind::Cidr};
    case NodeKind::DomainKeyword:
      if (n.text().empty()) return std::nullopt;
      return Key{&n, KeyKind::Keyword};
    case NodeKind::And:
      // Every part must hold, so the entry can match only when this one does.
      for (const RuleNode& c : n.children())
        if (auto k = key_of(c)) return k;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

u128 mask_of(bool v6, std::uint8_t prefix) {
  const unsigned bits = v6 ? 128 : 32;
  if (prefix == 0) return 0;
  const u128 all = v6 ? ~u128(0) : u128(~std::uint32_t(0));
  return (all << (bits - prefix)) & all;
}

}  // namespace

std::shared_ptr<const WalkIndex> build_walk_index(const std::vector<CompiledRule>& walk_entries) {
  auto index = std::make_shared<WalkIndex>();
  std::size_t keyed = 0;
  for (std::size_t i = 0; i < walk_entries.size(); ++i) {
    const CompiledRule& e = walk_entries[i];
    const auto pos = std::uint32_t(i);
    std::optional<Key> key = e.needs_process ? std::nullopt : key_of(e.node);
    std::optional<std::uint32_t> keyword_id;
    if (key && key->kind == KeyKind::Keyword) {
      keyword_id = index->keywords.add(key->node->text());
      if (!keyword_id) key.reset();
    }
    if (!key) {
      index->linear.push_back(pos);
      continue;
    }
    ++keyed;
    if (e.needs_ip) index->ip_gated.push_back(pos);
    switch (key->kind) {
      case KeyKind::DstPort:
      case KeyKind::SrcPort: {
        auto& table = key->kind == KeyKind::DstPort ? index->dst_port : index->src_port;
        auto ports = *expand_ports(std::get<PortSpec>(key->node->payload));
        std::sort(ports.begin(), ports.end());
        ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
        for (const std::uint16_t p : ports) table[p].push_back(pos);
        break;
      }
      case KeyKind::Cidr: {
        const auto& c = std::get<CidrPayload>(key->node->payload);
        auto level = std::find_if(index->cidr_levels.begin(), index->cidr_levels.end(), [&](const auto& l) {
          return l.v6 == c.v6 && l.src == c.src && l.prefix == c.prefix;
        });
        if (level == index->cidr_levels.end()) {
          index->cidr_levels.push_back(WalkIndex::CidrLevel{c.v6, c.src, c.prefix, {}});
          level = index->cidr_levels.end() - 1;
        }
        level->nets[c.address & mask_of(c.v6, c.prefix)].push_back(pos);
        break;
      }
      case KeyKind::Keyword: {
        const std::uint32_t id = *keyword_id;
        if (id >= index->keyword_entries.size()) index->keyword_entries.resize(id + 1);
        index->keyword_entries[id].push_back(pos);
        break;
      }
    }
  }
  if (keyed == 0) return nullptr;
  index->keywords.seal();
  return index;
}

void WalkIndex::candidates(const koru_common::Metadata& m, std::string_view host, Positions& out) const {
  auto take = [&](const Positions& p) { out.insert(out.end(), p.begin(), p.end()); };
  if (!dst_port.empty())
    if (auto it = dst_port.find(m.destination_port); it != dst_port.end()) take(it->second);
  if (!src_port.empty())
    if (auto it = src_port.find(m.source_port); it != src_port.end()) take(it->second);
  if (!cidr_levels.empty()) {
    std::optional<u128> dst, src;
    bool dst_v6 = false, src_v6 = false;
    auto value = [](const std::optional<asio::ip::address>& ip, bool& v6) -> std::optional<u128> {
      if (!ip) return std::nullopt;
      const asio::ip::address a = koru_rules::unmap_v4(*ip);
      v6 = a.is_v6();
      return v6 ? koru_rules::v6_value(a.to_v6()) : u128(a.to_v4().to_uint());
    };
    dst = value(m.destination_ip, dst_v6);
    src = value(m.source_ip, src_v6);
    for (const CidrLevel& level : cidr_levels) {
      const std::optional<u128>& v = level.src ? src : dst;
      if (!v || (level.src ? src_v6 : dst_v6) != level.v6) continue;
      if (auto it = level.nets.find(*v & mask_of(level.v6, level.prefix)); it != level.nets.end())
        take(it->second);
    }
  }
  if (!keywords.empty() && !host.empty())
    keywords.for_each_match(host, [&](std::uint32_t id) { take(keyword_entries[id]); });
}

}  // namespace koru_tunnel::rule_ir
