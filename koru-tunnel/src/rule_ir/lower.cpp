// Node construction: a rule's payload (or, for logic rules, its children)
// becomes a RuleNode; folding removes constant parts of logical nodes.
#include <re2/re2.h>

#include <koru_common/decimal.hpp>
#include <koru_rules/ip_set.hpp>
#include <koru_rules/payload.hpp>
#include <koru_rules/geosite.hpp>
#include <koru_rules/rule_set.hpp>
#include <koru_rules/rules.hpp>

#include "koru_tunnel/rule_program.hpp"

namespace koru_tunnel::rule_ir {

namespace decimal = koru_common::decimal;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return out;
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The escaped pattern with every escaped star replaced, anchored and
// case-insensitive.
std::optional<RegexPayload> glob_pattern(std::string_view pattern, std::string_view star) {
  const std::string quoted = re2::RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  std::string out = "^(?i)";
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      if (quoted[i + 1] == '*')
        out += star;
      else
        out.append(quoted, i, 2);
      ++i;
    } else {
      out += quoted[i];
    }
  }
  out += '$';
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(out, opts);
  if (!re->ok()) return std::nullopt;
  return RegexPayload{std::move(re), {}};
}

template <class T>
RuleNode node(NodeKind kind, T value) {
  RuleNode n;
  n.kind = kind;
  n.payload = std::move(value);
  return n;
}

std::optional<RuleNode> lower_cidr(std::string_view payload, bool src) {
  auto net = koru_rules::parse_cidr(payload);
  if (!net) return std::nullopt;
  CidrPayload c;
  c.src = src;
  asio::ip::address addr = net->address;
  unsigned prefix = net->prefix;
  // Addresses are compared unmapped, so a network written as IPv4-mapped
  // IPv6 is the IPv4 network it stands for.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped() && prefix >= 96) {
    addr = koru_rules::unmap_v4(addr);
    prefix -= 96;
  }
  if (addr.is_v4()) {
    if (prefix > 32) return std::nullopt;
    c.address = addr.to_v4().to_uint();
  } else {
    if (prefix > 128) return std::nullopt;
    c.v6 = true;
    c.address = koru_rules::v6_value(addr.to_v6());
  }
  c.prefix = std::uint8_t(prefix);
  return node(NodeKind::IPCIDR, c);
}

std::optional<RuleNode> lower_wildcard(std::string_view payload) {
  auto w = std::make_shared<WildcardPayload>();
  std::size_t start = 0;
  while (true) {
    const auto star = payload.find('*', start);
    w->pieces.push_back(
        ascii_lower(payload.substr(start, star == std::string_view::npos ? payload.npos : star - start)));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  bool middle_ok = true;
  for (std::size_t i = 1; i + 1 < w->pieces.size(); ++i) middle_ok = middle_ok && !w->pieces[i].empty();
  if (!middle_ok) {
    w->pieces.clear();
    w->pattern = glob_pattern(payload, "[^.]+");
    if (!w->pattern) return std::nullopt;
  }
  return node(NodeKind::DomainWildcard, std::shared_ptr<const WildcardPayload>(std::move(w)));
}

}  // namespace

std::uint32_t RuleProgram::intern_adapter(std::string_view name) {
  if (auto it = adapter_lookup.find(std::string(name)); it != adapter_lookup.end()) return it->second;
  if (adapters.size() >= UINT32_MAX) std::abort();  // "adapter index exceeds u32"
  const auto index = std::uint32_t(adapters.size());
  adapters.push_back(koru_rules::intern_adapter_name(name));
  adapter_lookup.emplace(std::string(name), index);
  return index;
}

std::optional<std::uint32_t> RuleProgram::find_adapter(std::string_view name) const {
  if (auto it = adapter_lookup.find(std::string(name)); it != adapter_lookup.end()) return it->second;
  return std::nullopt;
}

std::optional<PortSpec> parse_port_spec(std::string_view text) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges;
  auto port = [](std::string_view s) -> std::optional<std::uint16_t> {
    auto n = decimal::parse_unsigned(trim_ws(s), 0xFFFF);
    if (!n) return std::nullopt;
    return std::uint16_t(*n);
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto sep = text.find_first_of("/,", start);
    const std::size_t end = sep == std::string_view::npos ? text.size() : sep;
    const std::string_view part = trim_ws(text.substr(start, end - start));
    if (!part.empty()) {
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) {
        auto p = port(part);
        if (!p) return std::nullopt;
        ranges.emplace_back(*p, *p);
      } else {
        auto lo = port(part.substr(0, dash));
        auto hi = port(part.substr(dash + 1));
        if (!lo || !hi || *hi < *lo) return std::nullopt;
        ranges.emplace_back(*lo, *hi);
      }
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (ranges.empty()) return std::nullopt;
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint16_t, std::uint16_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && std::uint32_t(r.first) <= std::uint32_t(merged.back().second) + 1)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  PortSpec spec;
  if (merged.size() == 1) {
    spec.low = merged[0].first;
    spec.high = merged[0].second;
    spec.form = spec.low == spec.high ? PortSpec::Single : PortSpec::Range;
    return spec;
  }
  auto items = std::make_shared<std::vector<PortSpec::Item>>();
  for (const auto& [lo, hi] : merged) items->push_back({std::uint16_t(lo == hi ? 0 : 1), lo, hi});
  spec.form = PortSpec::List;
  spec.items = std::move(items);
  return spec;
}

bool port_spec_matches(const PortSpec& spec, std::uint16_t port) noexcept {
  switch (spec.form) {
    case PortSpec::Single:
      return port == spec.low;
    case PortSpec::Range:
      return port >= spec.low && port <= spec.high;
    default:
      if (!spec.items) return false;
      for (const auto& it : *spec.items) {
        if (it.tag == 1 ? (port >= it.low && port <= it.high) : port == it.low) return true;
      }
      return false;
  }
}

std::optional<RuleNode> lower_payload(RuleType type, std::string_view payload) {
  switch (type) {
    case RuleType::Domain:
      return node(NodeKind::DomainExact, ascii_lower(payload));
    case RuleType::DomainSuffix:
      return node(NodeKind::DomainSuffix, ascii_lower(payload));
    case RuleType::DomainKeyword:
      return node(NodeKind::DomainKeyword, ascii_lower(payload));
    case RuleType::DomainRegex: {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_shared<re2::RE2>(re2::StringPiece(payload.data(), payload.size()), opts);
      if (!re->ok()) return std::nullopt;
      auto p = std::make_shared<RegexPayload>();
      p->regex = std::move(re);
      if (payload.find_first_of("$()*+.?[]\\^{}|") == std::string_view::npos)
        p->required_literal = ascii_lower(payload);
      return node(NodeKind::DomainRegex, std::shared_ptr<const RegexPayload>(std::move(p)));
    }
    case RuleType::DomainWildcard:
      return lower_wildcard(payload);
    case RuleType::IPCIDR:
      return lower_cidr(payload, false);
    case RuleType::SrcIPCIDR:
      return lower_cidr(payload, true);
    case RuleType::SrcPort:
    case RuleType::DstPort:
    case RuleType::InPort: {
      auto spec = parse_port_spec(payload);
      if (!spec) return std::nullopt;
      const NodeKind k = type == RuleType::SrcPort   ? NodeKind::SrcPort
                         : type == RuleType::DstPort ? NodeKind::DstPort
                                                     : NodeKind::InPort;
      return node(k, std::move(*spec));
    }
    case RuleType::DSCP: {
      auto n = decimal::parse_unsigned(payload, 0xFF);
      if (!n || *n > 63) return std::nullopt;
      return node(NodeKind::DSCP, std::uint8_t(*n));
    }
    case RuleType::ProcessName:
      return node(NodeKind::ProcessName, std::string(payload));
    case RuleType::ProcessPath: {
      // The file-name form follows the platform's path rules, which only the
      // rule object knows; it stays with the rule object.
      auto p = std::make_shared<ProcessPathPayload>();
      p->text = std::string(payload);
      if (payload.find('*') != std::string_view::npos) {
        p->form = ProcessPathPayload::Pattern;
        p->pattern = glob_pattern(payload, "[^/\\\\]*");
        if (!p->pattern) return std::nullopt;
      } else if (payload.starts_with('/') || payload.starts_with('\\')) {
        p->form = ProcessPathPayload::Absolute;
      } else {
        return std::nullopt;
      }
      return node(NodeKind::ProcessPath, std::shared_ptr<const ProcessPathPayload>(std::move(p)));
    }
    case RuleType::Network: {
      const std::string l = ascii_lower(payload);
      if (l == "tcp") return node(NodeKind::Network, std::uint8_t(0));
      if (l == "udp") return node(NodeKind::Network, std::uint8_t(1));
      return std::nullopt;
    }
    case RuleType::Uid: {
      auto n = decimal::parse_unsigned(payload, 0xFFFFFFFFull);
      if (!n) return std::nullopt;
      return node(NodeKind::Uid, std::uint32_t(*n));
    }
    case RuleType::Match:
      return RuleNode::of(NodeKind::MatchAll);
    case RuleType::InName:
      return node(NodeKind::InName, std::string(payload));
    case RuleType::InUser:
      return node(NodeKind::InUser, std::string(payload));
    case RuleType::RematchName:
      return node(NodeKind::RematchName, std::string(payload));
    case RuleType::InType: {
      const std::string up = ascii_upper(payload);
      InTypeFlags f{};
      if (up == "HTTP") {
        f[0] = f[1] = true;
      } else if (up == "HTTPS") {
        f[1] = true;
      } else if (up == "SOCKS5") {
        f[2] = true;
      } else if (up == "TPROXY") {
        f[3] = true;
      } else if (up == "INNER") {
        f[4] = true;
      } else if (up == "ANYTLS") {
        f[5] = true;
      } else {
        return std::nullopt;
      }
      return node(NodeKind::InType, f);
    }
    default:
      return std::nullopt;
  }
}

std::optional<RuleNode> lower_rule_object(const koru_rules::RuleMatcher& rule) {
  if (auto n = lower_payload(rule.rule_type(), rule.payload())) return n;
  const koru_rules::RuleMatcher* any = rule.as_any();
  if (const auto* geo = dynamic_cast<const koru_rules::GeoSiteRule*>(any)) {
    if (!geo->data() || geo->set_names().empty()) return std::nullopt;
    return node(NodeKind::GeoSite,
                std::make_shared<const GeoSitePayload>(GeoSitePayload{geo->set_names(), geo->data()}));
  }
  if (const auto* set = dynamic_cast<const koru_rules::RuleSetRule*>(any)) {
    if (set->src() || !set->rule_set()) return std::nullopt;
    return node(NodeKind::RuleSet, set->rule_set());
  }
  if (const auto* range = dynamic_cast<const koru_rules::IpRangeRule*>(any)) {
    if (!range->ranges()) return std::nullopt;
    return node(NodeKind::GeoLookup,
                std::make_shared<const GeoLookupPayload>(GeoLookupPayload{range->ranges(), range->src()}));
  }
  if (const auto* suffix = dynamic_cast<const koru_rules::IpSuffixRule*>(any)) {
    return node(NodeKind::IPSuffix,
                std::make_shared<const IpSuffixPayload>(IpSuffixPayload{suffix->suffix(), suffix->src()}));
  }
  const auto* logic = dynamic_cast<const koru_rules::LogicRule*>(any);
  if (logic == nullptr) return std::nullopt;
  NodeList children;
  for (const auto& c : logic->children()) {
    auto n = lower_rule_object(*c);
    if (!n) return std::nullopt;
    children.push_back(std::move(*n));
  }
  switch (logic->rule_type()) {
    case RuleType::AND:
      return node(NodeKind::And, std::move(children));
    case RuleType::OR:
      return node(NodeKind::Or, std::move(children));
    case RuleType::NOT:
      if (children.size() != 1) return std::nullopt;
      return node(NodeKind::Not, std::move(children));
    default:
      return std::nullopt;
  }
}

bool uid_matching_enabled() noexcept {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

RuleNode fold_node(RuleNode n) {
  switch (n.kind) {
    case NodeKind::Uid:
      return uid_matching_enabled() ? n : RuleNode::of(NodeKind::Never);
    case NodeKind::MatchAll:
      return RuleNode::of(NodeKind::Always);
    case NodeKind::GeoLookup: {
      const auto& g = *std::get<std::shared_ptr<const GeoLookupPayload>>(n.payload);
      return g.ranges->is_empty() ? RuleNode::of(NodeKind::Never) : n;
    }
    case NodeKind::And:
    case NodeKind::Or: {
      const bool is_and = n.kind == NodeKind::And;
      const NodeKind absorbing = is_and ? NodeKind::Never : NodeKind::Always;
      const NodeKind neutral = is_and ? NodeKind::Always : NodeKind::Never;
      NodeList kept;
      for (auto& c : std::get<NodeList>(n.payload)) {
        RuleNode f = fold_node(std::move(c));
        if (f.kind == absorbing) return RuleNode::of(absorbing);
        if (f.kind != neutral) kept.push_back(std::move(f));
      }
      if (kept.empty()) return RuleNode::of(neutral);
      if (kept.size() == 1) return std::move(kept.front());
      return node(n.kind, std::move(kept));
    }
    case NodeKind::Not: {
      RuleNode f = fold_node(std::move(std::get<NodeList>(n.payload).front()));
      if (f.kind == NodeKind::Never) return RuleNode::of(NodeKind::Always);
      if (f.kind == NodeKind::Always) return RuleNode::of(NodeKind::Never);
      NodeList one;
      one.push_back(std::move(f));
      return node(NodeKind::Not, std::move(one));
    }
    default:
      return n;
  }
}

namespace {
bool plain_domain(std::string_view s) {
  if (s.empty() || s.front() == '+' || s.front() == '*' || s.front() == '.' || s.back() == '.') return false;
  if (s.find("..") != std::string_view::npos) return false;
  // Non-ASCII bytes, white space and pattern characters stay out of the
  // trie: such rules are tested one by one.
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b <= ' ' || c == '*' || c == '+') return false;
  }
  return true;
}
}  // namespace

bool index_domain_rule(koru_trie::DomainTrie<std::uint32_t>& trie, std::size_t rule_index, RuleType type,
                       std::string_view payload) {
  if (rule_index > UINT32_MAX) std::abort();  // "rule index exceeds u32"
  const auto value = std::uint32_t(rule_index);
  switch (type) {
    case RuleType::Domain:
      if (!plain_domain(payload)) return false;
      return trie.insert_lowercased(payload, value);
    case RuleType::DomainSuffix:
      if (!plain_domain(payload)) return false;
      return trie.insert_lowercased("+." + std::string(payload), value);
    case RuleType::DomainWildcard: {
      if (payload.size() < 2 || !payload.starts_with("*.")) return false;
      const std::string_view rest = payload.substr(2);
      if (rest.find('*') != std::string_view::npos || !plain_domain(rest)) return false;
      return trie.insert_lowercased(payload, value);
    }
    default:
      return false;
  }
}

std::optional<std::string> wildcard_parent(std::string_view pattern) {
  if (pattern.size() <= 2 || !pattern.starts_with("*.")) return std::nullopt;
  const std::string_view rest = pattern.substr(2);
  if (rest.find('*') != std::string_view::npos) return std::nullopt;
  return ascii_lower(rest);
}

std::string_view keyword(RuleType type) noexcept { return koru_common::to_string(type); }

}  // namespace koru_tunnel::rule_ir
