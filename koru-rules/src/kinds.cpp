// The rule kinds: construction checks and matching.
#include "kinds.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "koru_common/decimal.hpp"
#include "koru_common/log.hpp"
#include "koru_common/metadata.hpp"
#include "koru_common/unicode_text.hpp"
#include "koru_rules/ip_set.hpp"
#include "koru_rules/payload.hpp"
#include "koru_rules/rule_set.hpp"
#include "koru_rules/rules.hpp"
#include "unicode_case.hpp"

namespace koru_rules {

using koru_common::fail;
using koru_common::InboundType;
using koru_common::IpAddr;
using koru_common::NetworkType;
namespace decimal = koru_common::decimal;

namespace {

// ASCII-folded equality of a host with a lower-case payload.
bool host_equals(std::string_view host, std::string_view lower_payload) noexcept {
  return detail::iequals_ascii(host, lower_payload);
}

// A compiled expression, or the compiler's message.
koru_common::Result<std::shared_ptr<const re2::RE2>, std::string> compile(const std::string& pattern,
                                                                          bool case_insensitive) {
  re2::RE2::Options opts;
  // The message goes back to the caller, which puts it into its own error, so RE2 need not log it
  // as well.
  opts.set_log_errors(false);
  if (case_insensitive) opts.set_case_sensitive(false);
  auto re = std::make_shared<re2::RE2>(pattern, opts);
  if (!re->ok()) return fail(re->error());
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

// "^(?i)" + the escaped pattern with each '*' replaced + "$".
std::string glob_to_regex(std::string_view pattern, std::string_view star) {
  // Quoting first makes dots and other special characters literal and turns '*' into "\*", which
  // the loop looks for. With star "[^.]+", "*.example.com" becomes "^(?i)[^.]+\.example\.com$". A
  // '?' stays literal here, unlike in wildcard_match.
  const std::string quoted = re2::RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  std::string out = "^(?i)";
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '*') {
      out += star;
      ++i;
    } else if (quoted[i] == '\\' && i + 1 < quoted.size()) {
      // Other escapes are copied as a pair. Stepping by one character could take the second
      // backslash of an escaped backslash for the start of "\*".
      out += quoted[i];
      out += quoted[i + 1];
      ++i;
    } else {
      out += quoted[i];
    }
  }
  out += '$';
  return out;
}

// The search is unanchored: an expression may match any part of the subject unless it carries its
// own "^" and "$", as the output of glob_to_regex does.
bool regex_search(const re2::RE2& re, std::string_view subject) {
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), re);
}

// The address a source or destination rule reads; IPv4-mapped IPv6
// addresses are seen as the IPv4 address they carry.
std::optional<IpAddr> chosen_ip(const Metadata& m, bool src) {
  const auto& ip = src ? m.source_ip : m.destination_ip;
  // Callers treat a missing address as no match.
  if (!ip) return std::nullopt;
  return unmap_v4(*ip);
}

// Matches any connection. It implements RuleMatcher directly because it has no payload to keep;
// the target is dereferenced without a test and must not be null.
class MatchRule final : public RuleMatcher {
 public:
  explicit MatchRule(SharedName target) : target_(std::move(target)) {}
  RuleType rule_type() const noexcept override { return RuleType::Match; }
  bool matches(const Metadata&) const override { return true; }
  std::string_view adapter() const noexcept override { return *target_; }
  std::string_view payload() const noexcept override { return {}; }

 private:
  SharedName target_;
};

// Expects a payload that is already lower-case, which kinds::domain provides.
class DomainRule final : public BasicRule {
 public:
  using BasicRule::BasicRule;
  RuleType rule_type() const noexcept override { return RuleType::Domain; }
  bool matches(const Metadata& m) const override { return host_equals(m.effective_host(), payload_); }
};

class SuffixRule final : public BasicRule {
 public:
  using BasicRule::BasicRule;
  RuleType rule_type() const noexcept override { return RuleType::DomainSuffix; }
  bool matches(const Metadata& m) const override {
    const std::string_view host = m.effective_host();
    const std::size_t n = host.size(), k = payload_.size();
    // Equal and shorter lengths are settled first, since n - k - 1 would wrap around for them.
    if (n == k) return host_equals(host, payload_);
    if (n < k) return false;
    return host[n - k - 1] == '.' && host_equals(host.substr(n - k), payload_);
  }
};

class KeywordRule final : public BasicRule {
 public:
  using BasicRule::BasicRule;
  RuleType rule_type() const noexcept override { return RuleType::DomainKeyword; }
  bool matches(const Metadata& m) const override {
    return koru_common::unicode_text::icontains_ascii(m.effective_host(), payload_);
  }
};

// Serves both DOMAIN-REGEX and DOMAIN-WILDCARD, which differ in how the expression was made and in
// whether an empty host is tried.
class RegexRule final : public BasicRule {
 public:
  RegexRule(RuleType type, std::string payload, SharedName target, std::shared_ptr<const re2::RE2> re,
            bool needs_host)
      : BasicRule(std::move(payload), std::move(target)),
        type_(type),
        re_(std::move(re)),
        needs_host_(needs_host) {}
  RuleType rule_type() const noexcept override { return type_; }
  bool matches(const Metadata& m) const override {
    const std::string_view host = m.effective_host();
    // Without this a wildcard payload that accepts an empty string would match a connection with
    // no host. DOMAIN-REGEX leaves the flag off, so ".*" does match an empty host.
    if (needs_host_ && host.empty()) return false;
    return regex_search(*re_, host);
  }

 private:
  RuleType type_;
  std::shared_ptr<const re2::RE2> re_;
  bool needs_host_;
};

class CidrRule final : public BasicRule {
 public:
  CidrRule(std::string payload, SharedName target, Cidr net, bool src, bool skip_resolve)
      : BasicRule(std::move(payload), std::move(target)), net_(net), src_(src), skip_resolve_(skip_resolve) {
    // Addresses are compared unmapped, so a network written as IPv4-mapped
    // IPv6 (prefix 96 or more) becomes the IPv4 network it stands for.
    if (net.address.is_v6() && net.address.to_v6().is_v4_mapped() && net.prefix >= 96) {
      net_.address = unmap_v4(net.address);
      net_.prefix = net.prefix - 96;
    }
  }
  RuleType rule_type() const noexcept override { return src_ ? RuleType::SrcIPCIDR : RuleType::IPCIDR; }
  bool matches(const Metadata& m) const override {
    const auto ip = chosen_ip(m, src_);
    // The families must agree before to_v4 or to_v6 is called on both sides.
    if (!ip || ip->is_v4() != net_.address.is_v4()) return false;
    if (ip->is_v4()) {
      // Prefix 8 gives the mask 0xFF000000. Prefix 0 needs its own case, since a shift by the full
      // width is undefined. Both sides are masked, so host bits in the configured address do not
      // matter.
      const std::uint32_t mask = net_.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - net_.prefix);
      return (ip->to_v4().to_uint() & mask) == (net_.address.to_v4().to_uint() & mask);
    }
    const u128 mask = net_.prefix == 0 ? 0 : ~u128(0) << (128 - net_.prefix);
    return (v6_value(ip->to_v6()) & mask) == (v6_value(net_.address.to_v6()) & mask);
  }
  // Only the destination can be obtained by resolving the host, so a source rule never asks for
  // it.
  bool should_resolve_ip() const noexcept override { return !src_ && !skip_resolve_; }

 private:
  Cidr net_;
  bool src_, skip_resolve_;
};

struct PortRange {
  std::uint16_t lo, hi;
};

// Both ends are inclusive; a single port is stored as lo == hi.
bool in_ranges(const std::vector<PortRange>& ranges, std::uint16_t p) noexcept {
  for (const auto& r : ranges)
    if (p >= r.lo && p <= r.hi) return true;
  return false;
}

class PortRule final : public BasicRule {
 public:
  PortRule(std::string payload, SharedName target, std::vector<PortRange> ranges, RuleType type)
      : BasicRule(std::move(payload), std::move(target)), ranges_(std::move(ranges)), type_(type) {}
  RuleType rule_type() const noexcept override { return type_; }
  bool matches(const Metadata& m) const override {
    switch (type_) {
      case RuleType::SrcPort:
        return in_ranges(ranges_, m.source_port);
      case RuleType::DstPort:
        return in_ranges(ranges_, m.destination_port);
      default:
        // The remaining type is InPort. An inbound port of 0 counts as not set and does not match,
        // even for a range that starts at 0; the other two ports have no such test.
        return m.inbound_port != 0 && in_ranges(ranges_, m.inbound_port);
    }
  }

 private:
  std::vector<PortRange> ranges_;
  RuleType type_;
};

class DscpRule final : public BasicRule {
 public:
  DscpRule(std::string payload, SharedName target, std::uint8_t v)
      : BasicRule(std::move(payload), std::move(target)), v_(v) {}
  RuleType rule_type() const noexcept override { return RuleType::DSCP; }
  // A connection without a DSCP value does not match, not even for payload 0.
  bool matches(const Metadata& m) const override { return m.dscp && *m.dscp == v_; }

 private:
  std::uint8_t v_;
};

// Where user ids can't be looked up the rule stays valid but inert: it matches nothing, asks for
// no process lookup and reports never_matches, which LogicRule uses to prune its own needs.
class UidRule final : public BasicRule {
 public:
  UidRule(std::string payload, SharedName target, std::uint32_t v)
      : BasicRule(std::move(payload), std::move(target)), v_(v) {}
  RuleType rule_type() const noexcept override { return RuleType::Uid; }
  bool matches(const Metadata& m) const override {
    return kinds::uid_lookup_supported() && m.uid && *m.uid == v_;
  }
  // The user id comes from the owning-process lookup.
  bool should_find_process() const noexcept override { return kinds::uid_lookup_supported(); }
  bool never_matches() const noexcept override { return !kinds::uid_lookup_supported(); }

 private:
  std::uint32_t v_;
};

class NetworkRule final : public BasicRule {
 public:
  NetworkRule(std::string payload, SharedName target, NetworkType n)
      : BasicRule(std::move(payload), std::move(target)), n_(n) {}
  RuleType rule_type() const noexcept override { return RuleType::Network; }
  bool matches(const Metadata& m) const override { return m.network == n_; }

 private:
  NetworkType n_;
};

class InNameRule final : public BasicRule {
 public:
  InNameRule(std::string payload, SharedName target, bool user)
      : BasicRule(std::move(payload), std::move(target)), user_(user) {}
  RuleType rule_type() const noexcept override { return user_ ? RuleType::InUser : RuleType::InName; }
  bool matches(const Metadata& m) const override {
    // Names are compared byte for byte, so case counts. A missing user or an empty inbound name
    // does not match, whatever the payload.
    if (user_) return m.inbound_user && m.inbound_user->view() == payload_;
    return !m.inbound_name.empty() && m.inbound_name.view() == payload_;
  }

 private:
  bool user_;
};

class InTypeRule final : public BasicRule {
 public:
  // Selected inbound types; kinds::in_type sets exactly one flag.
  struct Sel {
    bool http = false, https = false, socks5 = false, tproxy = false, inner = false, anytls = false;
  };
  InTypeRule(std::string payload, SharedName target, Sel sel)
      : BasicRule(std::move(payload), std::move(target)), sel_(sel) {}
  RuleType rule_type() const noexcept override { return RuleType::InType; }
  bool matches(const Metadata& m) const override {
    switch (m.inbound_type) {
      case InboundType::HTTP:
        return sel_.http;
      case InboundType::HTTPS:
        // HTTP also covers HTTPS inbounds, while HTTPS does not cover plain HTTP ones.
        return sel_.http || sel_.https;
      case InboundType::Socks5:
        return sel_.socks5;
      case InboundType::TProxy:
        return sel_.tproxy;
      case InboundType::Inner:
        return sel_.inner;
      case InboundType::AnyTLS:
        return sel_.anytls;
      default:
        return false;
    }
  }

 private:
  Sel sel_;
};

// Compares the whole process name, ignoring ASCII case. It asks for the process lookup because it
// has nothing else to compare.
class ProcessNameRule final : public BasicRule {
 public:
  using BasicRule::BasicRule;
  RuleType rule_type() const noexcept override { return RuleType::ProcessName; }
  bool matches(const Metadata& m) const override { return detail::iequals_ascii(m.process.view(), payload_); }
  bool should_find_process() const noexcept override { return true; }
};

// The last normal component of a Windows-style path ('\' and '/' both
// separate; drive, UNC and verbatim prefixes are not components).
std::optional<std::string_view> file_name_of(std::string_view path) {
  std::string_view p = path;
  // verbatim and device prefixes
  if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) {
    p.remove_prefix(4);
    if (p.starts_with("UNC\\")) {
      p.remove_prefix(4);
      // server\share
      for (int k = 0; k < 2; ++k) {
        const auto sep = p.find_first_of("\\/");
        p = sep == std::string_view::npos ? std::string_view() : p.substr(sep + 1);
      }
    } else {
      const auto sep = p.find_first_of("\\/");
      const std::string_view first = p.substr(0, sep);
      // Cuts a drive such as "C:" but keeps the separator after it; the empty component this
      // yields is ignored below.
      if (first.size() == 2 && first[1] == ':')
        p = sep == std::string_view::npos ? std::string_view() : p.substr(sep);
    }
  } else if (p.starts_with("\\\\") || p.starts_with("//")) {
    p.remove_prefix(2);
    // Skips server and share. If a separator is missing the rest becomes empty, so "\\srv\share"
    // has no file name.
    for (int k = 0; k < 2; ++k) {
      const auto sep = p.find_first_of("\\/");
      p = sep == std::string_view::npos ? std::string_view() : p.substr(sep + 1);
    }
  } else if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    p.remove_prefix(2);
  }
  // last component that is not empty, "." or ".."
  std::optional<std::string_view> last;
  std::size_t start = 0;
  // The bound includes p.size() so that a path ending in a separator runs through one last, empty
  // component. That one is ignored: "/usr/bin/" yields "bin".
  while (start <= p.size()) {
    const auto sep = p.find_first_of("\\/", start);
    const std::size_t end = sep == std::string_view::npos ? p.size() : sep;
    const std::string_view comp = p.substr(start, end - start);
    if (!comp.empty() && comp != ".") {
      // A ".." forgets the name before it, so "a/../b" yields "b".
      if (comp == "..")
        last.reset();
      else
        last = comp;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // a path ending in ".." has no file name
  if (!p.empty()) {
    std::string_view tail = p;
    while (!tail.empty() && (tail.back() == '\\' || tail.back() == '/')) tail.remove_suffix(1);
    if (tail.ends_with("..")) {
      const std::size_t n = tail.size();
      // Tells the component ".." from a name that merely ends in two dots: "dir/.." has no file
      // name, "dir/foo.." has.
      if (n == 2 || tail[n - 3] == '\\' || tail[n - 3] == '/') return std::nullopt;
    }
  }
  return last;
}

// Holds one of three kinds of payload, chosen by kinds::process_path. The expression is set only
// for Glob and null for the other two, so it may be used only in that branch.
class ProcessPathRule final : public BasicRule {
 public:
  enum class Form { Glob, Directory, FileName };
  ProcessPathRule(std::string payload, SharedName target, Form form, std::shared_ptr<const re2::RE2> re)
      : BasicRule(std::move(payload), std::move(target)), form_(form), re_(std::move(re)) {}
  RuleType rule_type() const noexcept override { return RuleType::ProcessPath; }
  bool should_find_process() const noexcept override { return true; }
  bool matches(const Metadata& m) const override {
    const std::string_view path = m.process_path.view();
    if (path.empty()) return false;
    switch (form_) {
      case Form::Glob:
        return regex_search(*re_, path);
      case Form::Directory:
        // Matches the payload itself or a path below it. The separator test keeps "/opt/app" from
        // matching "/opt/apple", while "/opt/app/bin/x" passes. The length test comes first so
        // that the index stays inside the path.
        if (path == payload_) return true;
        return path.size() > payload_.size() && path.starts_with(payload_) &&
               (path[payload_.size()] == '\\' || path[payload_.size()] == '/');
      case Form::FileName: {
        const auto name = file_name_of(path);
        // Compares the last path component exactly, case included.
        return name && *name == payload_;
      }
    }
    return false;
  }

 private:
  Form form_;
  std::shared_ptr<const re2::RE2> re_;
};

// Matches when the connection's marker equals one of the listed names exactly; an empty marker
// matches none.
class RematchNameRule final : public BasicRule {
 public:
  RematchNameRule(std::string payload, SharedName target, std::vector<std::string> names)
      : BasicRule(std::move(payload), std::move(target)), names_(std::move(names)) {}
  RuleType rule_type() const noexcept override { return RuleType::RematchName; }
  bool matches(const Metadata& m) const override {
    const std::string_view n = m.rematch_name();
    if (n.empty()) return false;
    for (const auto& x : names_)
      if (x == n) return true;
    return false;
  }

 private:
  std::vector<std::string> names_;
};

// Byte-wise wildcard match: '*' any run, '?' one byte.
bool wildcard_match(std::string_view s, std::string_view p) noexcept {
  // Greedy matching with one fallback point. star is the latest '*' seen and saved the text
  // position its run has reached; on a mismatch the run grows by one byte and matching resumes
  // after the star. For "abcb" against "*b", the first 'b' leaves text over, so the run grows to
  // "abc" and the last 'b' completes the match. Earlier stars need no retry, since the latest one
  // can absorb any extra text.
  std::size_t i = 0, j = 0;
  std::size_t star = std::string_view::npos, saved = 0;
  while (i < s.size()) {
    if (j < p.size() && p[j] == '?') {
      ++i;
      ++j;
    } else if (j < p.size() && p[j] == '*') {
      star = j;
      saved = i;
      ++j;
    } else if (j < p.size() && p[j] == s[i]) {
      ++i;
      ++j;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      j = star + 1;
      i = ++saved;
    }
  }
  while (j < p.size() && p[j] == '*') ++j;
  return j == p.size();
}

// Port lists: items split at '/' and ','; "a-b" ranges.
struct PortListErrors {
  bool in_port;
};

koru_common::Result<std::vector<PortRange>, std::string> parse_ports(std::string_view payload, bool in_port) {
  std::vector<PortRange> out;
  std::size_t start = 0;
  while (start <= payload.size()) {
    const auto sep = payload.find_first_of("/,", start);
    const std::size_t end = sep == std::string_view::npos ? payload.size() : sep;
    const std::string_view item = payload.substr(start, end - start);
    // Empty items are skipped: "80,,443/8000-9000" gives 80-80, 443-443 and 8000-9000.
    if (!item.empty()) {
      const auto dash = item.find('-');
      // Without a dash both ends are the same item, so a single port takes the same path as a
      // range.
      std::string_view a = item, b = item;
      if (dash != std::string_view::npos) {
        a = item.substr(0, dash);
        b = item.substr(dash + 1);
      }
      auto pa = decimal::parse_unsigned(a, 0xFFFF);
      if (!pa) {
        // in_port changes only the wording of the errors, not which lists are accepted.
        if (!in_port) return fail(fmt::format("invalid port: {}", decimal::to_string(pa.error())));
        if (dash == std::string_view::npos)
          return fail(fmt::format("invalid IN-PORT '{}': {}", item, decimal::to_string(pa.error())));
        return fail(fmt::format("invalid IN-PORT range start '{}': {}", a, decimal::to_string(pa.error())));
      }
      auto pb = decimal::parse_unsigned(b, 0xFFFF);
      if (!pb) {
        if (!in_port) return fail(fmt::format("invalid port: {}", decimal::to_string(pb.error())));
        return fail(fmt::format("invalid IN-PORT range end '{}': {}", b, decimal::to_string(pb.error())));
      }
      if (*pa > *pb) {
        if (!in_port) return fail(fmt::format("invalid port range {}-{}: start must be <= end", *pa, *pb));
        return fail(fmt::format("invalid IN-PORT range {}-{}: start must be <= end", *pa, *pb));
      }
      out.push_back({std::uint16_t(*pa), std::uint16_t(*pb)});
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // A list such as "," has only empty items and is refused here; a rule built from it could match
  // no port.
  if (out.empty())
    return fail(
        std::string(in_port ? "invalid IN-PORT: empty range list" : "invalid port: empty range list"));
  return out;
}

std::string logic_payload(RuleType type, const std::vector<RulePtr>& children) {
  if (type == RuleType::NOT) {
    // A NOT group needs at least one child and prints only the first, as "(!(type,payload))". Two
    // children under AND print as "((type,payload) && (type,payload))".
    const RuleMatcher& c = *children.front();
    return fmt::format("(!({},{}))", koru_common::variant_name(c.rule_type()), c.payload());
  }
  std::string out = "(";
  const std::string_view sep = type == RuleType::AND ? " && " : " || ";
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i) out += sep;
    out += logic_operand_text(*children[i]);
  }
  out += ')';
  return out;
}

// Source and destination exchanged, for RULE-SET with src.
Metadata swapped(const Metadata& m) {
  // Works on a full copy because the caller's metadata is const. Only addresses and ports change
  // sides; the host and process fields stay as they are.
  Metadata c = m;
  std::swap(c.source_ip, c.destination_ip);
  std::swap(c.source_port, c.destination_port);
  return c;
}

}  // namespace

std::string logic_operand_text(const RuleMatcher& rule) {
  return fmt::format("({},{})", koru_common::variant_name(rule.rule_type()), rule.payload());
}

// ---- exposed kinds ----

IpRangeRule::IpRangeRule(RuleType type, std::string payload, SharedName target,
                         std::shared_ptr<const IpRangeSet> set, bool src, bool skip_resolve)
    : BasicRule(std::move(payload), std::move(target)),
      type_(type),
      set_(std::move(set)),
      src_(src),
      skip_resolve_(skip_resolve) {}

// The address must arrive unmapped, because the set keeps IPv4 and IPv6 ranges apart and looks
// only in the one for the address's family.
bool IpRangeRule::matches(const Metadata& m) const {
  const auto ip = chosen_ip(m, src_);
  return ip && set_->contains(*ip);
}

std::uint64_t IpRangeRule::size() const noexcept { return set_->len(); }
// Lets a logic group leave out a child whose database lookup produced no ranges.
bool IpRangeRule::never_matches() const noexcept { return set_->is_empty(); }

bool IpSuffixRule::matches(const Metadata& m) const {
  const auto ip = chosen_ip(m, src_);
  if (!ip) return false;
  if (suffix_.v6) {
    if (!ip->is_v6()) return false;
    return (v6_value(ip->to_v6()) & suffix_.mask6) == suffix_.value6;
  }
  if (!ip->is_v4()) return false;
  return (ip->to_v4().to_uint() & suffix_.mask4) == suffix_.value4;
}

// Carries either a compiled expression or a lower-cased wildcard pattern. A null regex is what
// selects the wildcard branch in matches_subject.
ProcessPatternRule::ProcessPatternRule(RuleType type, std::string payload, SharedName target,
                                       std::shared_ptr<const re2::RE2> regex, std::string pattern)
    : BasicRule(std::move(payload), std::move(target)),
      type_(type),
      regex_(std::move(regex)),
      pattern_(std::move(pattern)) {}

bool ProcessPatternRule::matches_subject(std::string_view subject) const {
  // An unknown process matches nothing, not even the pattern "*".
  if (subject.empty()) return false;
  if (regex_) return regex_search(*regex_, subject);
  // The pattern is stored lower-cased, so the subject has to be as well. Subjects that
  // lower-casing would leave alone skip the conversion; the expression branch needs none because
  // it was compiled case-insensitive.
  if (!koru_trie::text::may_change_under_lowercase(subject)) return wildcard_match(subject, pattern_);
  return wildcard_match(lowercase_if_needed(subject), pattern_);
}

bool ProcessPatternRule::matches(const Metadata& m) const {
  return matches_subject(tests_path() ? m.process_path.view() : m.process.view());
}

// swap_ is computed from the member set_, as the parameter has been moved from; set_ must
// therefore be declared before swap_. The set must not be null.
RuleSetRule::RuleSetRule(std::string payload, SharedName target, std::shared_ptr<const RuleSetMatcher> set,
                         bool src, bool skip_resolve)
    : BasicRule(std::move(payload), std::move(target)),
      set_(std::move(set)),
      src_(src),
      skip_resolve_(skip_resolve),
      swap_(src && set_->behavior() != RuleSetBehavior::Domain) {}

bool RuleSetRule::matches(const Metadata& m) const {
  // Exchanging the two ends lets rules in the set that test the destination test the source
  // instead. Domain sets skip this and the copy it costs.
  if (swap_) return set_->matches(swapped(m));
  return set_->matches(m);
}
std::uint64_t RuleSetRule::size() const noexcept { return set_->size(); }
// The set may ask for resolving, but src or no-resolve on this rule overrules it.
bool RuleSetRule::should_resolve_ip() const noexcept {
  return !src_ && !skip_resolve_ && set_->should_resolve_ip();
}
bool RuleSetRule::should_find_process() const noexcept { return set_->should_find_process(); }

// The base is initialised before the members, so logic_payload reads the children before they are
// moved into children_.
LogicRule::LogicRule(RuleType type, std::vector<RulePtr> children, SharedName target)
    : BasicRule(logic_payload(type, children), std::move(target)),
      type_(type),
      children_(std::move(children)) {
  // Works out once what the group needs. Dead children add no resolve or process request, since
  // their result is known. One dead child kills an AND, while an OR dies only when its children
  // are all dead. A NOT is not marked, because negating a dead child always matches.
  bool any_dead = false, all_dead = true;
  for (const auto& c : children_) {
    const bool dead = c->never_matches();
    any_dead = any_dead || dead;
    all_dead = all_dead && dead;
    if (!dead) {
      resolve_ = resolve_ || c->should_resolve_ip();
      process_ = process_ || c->should_find_process();
    }
  }
  if (type_ == RuleType::AND) dead_ = any_dead;
  if (type_ == RuleType::OR) dead_ = all_dead;
}

// Evaluates children in order and stops as soon as the result is fixed. With no children, AND
// yields true and OR false.
bool LogicRule::matches(const Metadata& m) const {
  switch (type_) {
    case RuleType::AND:
      for (const auto& c : children_)
        if (!c->matches(m)) return false;
      return true;
    case RuleType::OR:
      for (const auto& c : children_)
        if (c->matches(m)) return true;
      return false;
    default:
      // The NOT case: only the first child is read, and it must exist.
      return !children_.front()->matches(m);
  }
}

// ---- constructors ----

namespace kinds {

// Decided at compile time. UidRule relies on this one answer for matching, process lookup and
// never_matches, so the three can't disagree.
bool uid_lookup_supported() noexcept {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

RuleResult match(SharedName target) { return RulePtr(std::make_unique<MatchRule>(std::move(target))); }

RuleResult domain(std::string_view payload, SharedName target) {
  // Uses full lower-casing, while the suffix and keyword rules below fold only ASCII letters. In
  // all three the rule's payload text is the lower-cased form.
  return RulePtr(std::make_unique<DomainRule>(koru_trie::text::to_lower_full(payload), std::move(target)));
}

RuleResult domain_suffix(std::string_view payload, SharedName target) {
  return RulePtr(std::make_unique<SuffixRule>(detail::ascii_lower(payload), std::move(target)));
}

RuleResult domain_keyword(std::string_view payload, SharedName target) {
  return RulePtr(std::make_unique<KeywordRule>(detail::ascii_lower(payload), std::move(target)));
}

RuleResult domain_regex(std::string_view payload, SharedName target) {
  // Compiled case-sensitive: a pattern must carry its own "(?i)" to ignore case.
  auto re = compile(std::string(payload), false);
  if (!re) return fail(fmt::format("invalid regex: {}", re.error()));
  return RulePtr(std::make_unique<RegexRule>(RuleType::DomainRegex, std::string(payload), std::move(target),
                                             std::move(*re), false));
}

RuleResult domain_wildcard(std::string_view payload, SharedName target) {
  // A star stands for one or more characters within a label: "*.example.com" matches
  // "a.example.com" but neither "example.com" nor "a.b.example.com". Case is ignored through the
  // "(?i)" that glob_to_regex adds.
  auto re = compile(glob_to_regex(payload, "[^.]+"), false);
  if (!re) return fail(fmt::format("invalid DOMAIN-WILDCARD pattern '{}': {}", payload, re.error()));
  return RulePtr(std::make_unique<RegexRule>(RuleType::DomainWildcard, std::string(payload),
                                             std::move(target), std::move(*re), true));
}

RuleResult geoip(std::string_view keyword, std::string_view payload, SharedName target,
                 const RuleContext& ctx, bool src, bool skip_resolve) {
  if (!ctx.geoip_index)
    return fail(fmt::format("{} rule requires a GeoIP database, but none is configured", keyword));
  auto set = ctx.geoip_index->ranges_for(payload);
  const RuleType type = src ? RuleType::SrcGeoIP : RuleType::GeoIP;
  // The lookup used the payload as written; only the text kept in the rule is upper-cased. A
  // source rule is always marked as not resolving.
  return RulePtr(std::make_unique<IpRangeRule>(type, detail::simple_upper(payload), std::move(target),
                                               std::move(set), src, src || skip_resolve));
}

RuleResult ip_asn(std::string_view keyword, std::string_view payload, SharedName target,
                  const RuleContext& ctx, bool src, bool skip_resolve) {
  if (!ctx.asn_index) {
    return fail(
        fmt::format("{} rule requires an ASN database (GeoLite2-ASN.mmdb or ASN.mmdb); drop the file at "
                    "$XDG_CONFIG_HOME/koru/GeoLite2-ASN.mmdb, $HOME/.config/koru/GeoLite2-ASN.mmdb, or "
                    "./koru/GeoLite2-ASN.mmdb",
                    keyword));
  }
  // Parsed only after the index test, so a missing database is reported before a malformed number.
  auto n = parser::parse_asn_number(payload);
  if (!n) return fail(std::move(n.error()));
  auto set = ctx.asn_index->ranges_for(*n);
  const RuleType type = src ? RuleType::SrcIPASN : RuleType::IPASN;
  return RulePtr(std::make_unique<IpRangeRule>(type, std::string(payload), std::move(target), std::move(set),
                                               src, src || skip_resolve));
}

RuleResult ip_cidr(std::string_view payload, SharedName target, bool src, bool skip_resolve) {
  auto net = parse_cidr(payload);
  if (!net) return fail(fmt::format("invalid CIDR: {}", net.error()));
  // The payload stays as written for display, while matching uses the parsed network.
  return RulePtr(
      std::make_unique<CidrRule>(std::string(payload), std::move(target), *net, src, src || skip_resolve));
}

RuleResult ip_suffix(std::string_view payload, SharedName target, bool src, bool skip_resolve) {
  auto s = parse_ip_suffix(payload);
  if (!s) return fail(std::move(s.error()));
  return RulePtr(
      std::make_unique<IpSuffixRule>(std::string(payload), std::move(target), *s, src, src || skip_resolve));
}

RuleResult port(std::string_view payload, SharedName target, bool src) {
  auto r = parse_ports(payload, false);
  if (!r) return fail(std::move(r.error()));
  return RulePtr(std::make_unique<PortRule>(std::string(payload), std::move(target), std::move(*r),
                                            src ? RuleType::SrcPort : RuleType::DstPort));
}

RuleResult in_port(std::string_view payload, SharedName target) {
  auto r = parse_ports(payload, true);
  if (!r) return fail(std::move(r.error()));
  return RulePtr(
      std::make_unique<PortRule>(std::string(payload), std::move(target), std::move(*r), RuleType::InPort));
}

RuleResult dscp(std::string_view payload, SharedName target) {
  auto n = decimal::parse_unsigned(payload, 0xFF);
  if (!n) return fail(fmt::format("invalid DSCP value '{}': {}", payload, decimal::to_string(n.error())));
  // The parser is given a limit of 255 and the six-bit limit is tested separately, so 64 to 255
  // get the message that names the valid range. The cast to 8 bits below therefore loses nothing.
  if (*n > 63) return fail(fmt::format("invalid DSCP value {}: must be 0\u201363 (6 bits)", *n));
  return RulePtr(std::make_unique<DscpRule>(std::string(payload), std::move(target), std::uint8_t(*n)));
}

RuleResult uid(std::string_view payload, SharedName target) {
  auto n = decimal::parse_unsigned(payload, 0xFFFFFFFFull);
  if (!n) return fail(fmt::format("invalid UID value '{}': {}", payload, decimal::to_string(n.error())));
  // The number is checked first, so a bad UID is an error on any platform. A good one still gives
  // a rule where lookup is unsupported, with a warning that it will not match.
  if (!uid_lookup_supported()) {
    koru_common::log::warn("koru_rules::uid",
                           "UID rule is Linux-only; this rule will never match on the current platform ");
  }
  return RulePtr(std::make_unique<UidRule>(std::string(payload), std::move(target), std::uint32_t(*n)));
}

RuleResult network(std::string_view payload, SharedName target) {
  NetworkType n;
  if (detail::iequals_ascii(payload, "tcp"))
    n = NetworkType::Tcp;
  else if (detail::iequals_ascii(payload, "udp"))
    n = NetworkType::Udp;
  else
    return fail(fmt::format("unknown network: {}", payload));
  return RulePtr(std::make_unique<NetworkRule>(std::string(payload), std::move(target), n));
}

RuleResult in_name(std::string_view payload, SharedName target) {
  return RulePtr(std::make_unique<InNameRule>(std::string(payload), std::move(target), false));
}

RuleResult in_user(std::string_view payload, SharedName target) {
  return RulePtr(std::make_unique<InNameRule>(std::string(payload), std::move(target), true));
}

RuleResult in_type(std::string_view payload, SharedName target) {
  // Upper-cased only for the comparison; the rule keeps the payload's own spelling.
  const std::string up = detail::ascii_upper(payload);
  InTypeRule::Sel sel;
  if (up == "HTTP")
    sel.http = true;
  else if (up == "HTTPS")
    sel.https = true;
  else if (up == "SOCKS5")
    sel.socks5 = true;
  else if (up == "TPROXY")
    sel.tproxy = true;
  else if (up == "INNER")
    sel.inner = true;
  else if (up == "ANYTLS")
    sel.anytls = true;
  else
    return fail(fmt::format(
        "unknown IN-TYPE value '{}'; expected HTTP, HTTPS, SOCKS5, TPROXY, INNER, or ANYTLS", payload));
  return RulePtr(std::make_unique<InTypeRule>(std::string(payload), std::move(target), sel));
}

RuleResult process_name(std::string_view payload, SharedName target) {
  return RulePtr(std::make_unique<ProcessNameRule>(std::string(payload), std::move(target)));
}

RuleResult process_path(std::string_view payload, SharedName target) {
  if (payload.find('*') != std::string_view::npos) {
    auto re = compile(glob_to_regex(payload, "[^/\\\\]*"), false);
    if (!re) return fail(fmt::format("invalid PROCESS-PATH glob '{}': {}", payload, re.error()));
    return RulePtr(std::make_unique<ProcessPathRule>(std::string(payload), std::move(target),
                                                     ProcessPathRule::Form::Glob, std::move(*re)));
  }
  // A leading separator means a full path or directory; otherwise the payload is compared with the
  // file name alone, as with "curl".
  const bool dir = payload.starts_with('/') || payload.starts_with('\\');
  return RulePtr(std::make_unique<ProcessPathRule>(
      std::string(payload), std::move(target),
      dir ? ProcessPathRule::Form::Directory : ProcessPathRule::Form::FileName, nullptr));
}

RuleResult process_regex(RuleType type, std::string_view payload, SharedName target) {
  // An empty expression would match any known process, so it is refused.
  if (payload.empty()) return fail(fmt::format("{}: empty payload", koru_common::to_string(type)));
  auto re = compile(std::string(payload), true);
  if (!re) {
    // RE2 supports neither look-around nor backreferences. The hint is worked out only after
    // compiling has failed, so these text searches can't reject a valid pattern; look-around takes
    // precedence when both occur.
    std::string_view hint;
    if (payload.find("(?=") != std::string_view::npos || payload.find("(?!") != std::string_view::npos ||
        payload.find("(?<") != std::string_view::npos) {
      hint = " (look-around requires a backtracking regular-expression engine)";
    } else {
      for (std::size_t i = 0; i + 1 < payload.size(); ++i) {
        if (payload[i] == '\\' && payload[i + 1] >= '0' && payload[i + 1] <= '9') {
          hint = " (backreferences require a backtracking regular-expression engine)";
          break;
        }
      }
    }
    return fail(fmt::format("invalid regex '{}': {}{}", payload, re.error(), hint));
  }
  return RulePtr(std::make_unique<ProcessPatternRule>(type, std::string(payload), std::move(target),
                                                      std::move(*re), std::string()));
}

RuleResult process_wildcard(RuleType type, std::string_view payload, SharedName target) {
  if (payload.empty()) return fail(fmt::format("{}: empty payload", koru_common::to_string(type)));
  // The null expression selects wildcard matching, and the pattern is lower-cased once here to
  // suit matches_subject.
  return RulePtr(std::make_unique<ProcessPatternRule>(type, std::string(payload), std::move(target), nullptr,
                                                      lowercase_if_needed(payload)));
}

RuleResult rematch_name(std::string_view payload, SharedName target) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    const auto slash = payload.find('/', start);
    const std::string_view name =
        payload.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Unlike port lists, empty items are errors: "a/b" gives two names, while "a//b", "a/" and an
    // empty payload fail. After a trailing slash start equals the payload's length, for which
    // substr returns an empty view.
    if (name.empty())
      return fail(
          fmt::format("REMATCH-NAME: empty name in list '{}' \u2014 an unset marker never matches", payload));
    names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return RulePtr(
      std::make_unique<RematchNameRule>(std::string(payload), std::move(target), std::move(names)));
}

RuleResult rule_set(std::string_view payload, SharedName target, const RuleProvider& provider, bool src,
                    bool skip_resolve) {
  // The rule is built around the matcher obtained here, whereas ProviderFn asks its provider again
  // on each match.
  auto set = provider.matcher();
  if (!set) {
    // a provider that has not loaded anything yet answers as an empty set
    set = rule_set::build_from_payload(provider.behavior(), {}, RuleContext{});
  }
  // Only a warning: the rule is still built, and RuleSetRule leaves its swap off for domain sets.
  if (src && set->behavior() == RuleSetBehavior::Domain) {
    // Inside a logic group the target holds kLogicInnerPlaceholder, so the warning shows a
    // readable description in its place.
    const std::string_view shown = *target == kLogicInnerPlaceholder
                                       ? std::string_view("<enclosing logic group's target>")
                                       : std::string_view(*target);
    koru_common::log::warn(
        "koru_rules::rule_set_rule",
        fmt::format("RULE-SET,{},{},src: `src` has no effect on a domain-behavior rule-provider "
                    "(it is meaningful only for ipcidr/classical behavior)",
                    payload, shown));
  }
  return RulePtr(std::make_unique<RuleSetRule>(std::string(payload), std::move(target), std::move(set), src,
                                               src || skip_resolve));
}

}  // namespace kinds

namespace logic {
RulePtr expand_inner_placeholder(std::string_view provider_name, const RuleProvider& provider,
                                 std::string_view target, bool skip_resolve, bool src) {
  // The result is dereferenced without a test, which holds only while rule_set has no failing
  // path. Note the order of the flags: this function takes skip_resolve before src and rule_set
  // takes src first; both are bool, so the compiler would not notice a swap.
  return std::move(*kinds::rule_set(provider_name, intern_adapter_name(target), provider, src, skip_resolve));
}
}  // namespace logic
}  // namespace koru_rules
