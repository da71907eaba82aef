// GEOSITE rules and the domain matchers of the DNS policy.
#include <fmt/format.h>

#include "kinds.hpp"
#include "koru_common/metadata.hpp"
#include "koru_rules/domain_matcher.hpp"
#include "koru_rules/geosite.hpp"
#include "koru_rules/rule_set.hpp"
#include "koru_rules/rules.hpp"
#include "unicode_case.hpp"

namespace koru_rules {
namespace {

// The set names a selector ("code", "code@attr@attr") stands for: the code
// alone, or one "code@attr" name per attribute; names with capitals take the
// stored spelling that equals them ignoring ASCII case. Empty when a name
// does not exist (or there is no data or no code).
std::vector<std::string> resolve_selector(const GeoSiteSets* data, std::string_view payload) {
  // A null data pointer gives no names, and selector_matches turns an empty list into "no match",
  // so callers may pass null.
  if (!data) return {};
  const GeositeSelector sel = parse_geosite_selector(payload);
  if (sel.code.empty()) return {};
  std::vector<std::string> keys;
  if (sel.attributes.empty()) {
    keys.push_back(sel.code);
  } else {
    for (const auto& a : sel.attributes) keys.push_back(fmt::format("{}@{}", sel.code, a));
  }
  for (auto& key : keys) {
    const auto stored = data->find_set_name(key);
    // One missing attribute voids the whole selector. Dropping just that name would leave fewer
    // conditions and let more hosts match than were asked for.
    if (!stored) return {};
    if (*stored != key) key = std::string(*stored);
  }
  return keys;
}

// The host has to be in all named sets: "x@a@b" resolves to "x@a" and "x@b", and a host found only
// in "x@a" is refused. The test for empty keys is needed because the loop over no keys would
// otherwise end in true and match any host.
bool selector_matches(const GeoSiteSets* data, const std::vector<std::string>& keys, std::string_view host) {
  if (!data || keys.empty() || host.empty()) return false;
  for (const auto& k : keys)
    if (!data->contains(k, host)) return false;
  return true;
}

class TrieSet final : public DomainMatcherFn {
 public:
  explicit TrieSet(koru_trie::DomainTrie<> trie) : trie_(std::move(trie)) {}
  bool matches(std::string_view host) const override { return trie_.contains(host); }

 private:
  koru_trie::DomainTrie<> trie_;
};

// Asks the members in order and stops at the first hit. Null members are skipped, and an empty
// list matches nothing.
class AnyOf final : public DomainMatcherFn {
 public:
  explicit AnyOf(std::vector<DomainMatcher> members) : members_(std::move(members)) {}
  bool matches(std::string_view host) const override {
    for (const auto& m : members_)
      if (m && m->matches(host)) return true;
    return false;
  }

 private:
  std::vector<DomainMatcher> members_;
};

class GeositeFn final : public DomainMatcherFn {
 public:
  // Members are initialised in declaration order, so sets_ must stay declared before keys_: the
  // selector is resolved through sets_, as the parameter has been moved from by then.
  GeositeFn(std::shared_ptr<const GeoSiteSets> sets, std::string_view code)
      : sets_(std::move(sets)), keys_(resolve_selector(sets_.get(), code)) {}
  bool matches(std::string_view host) const override {
    // Surrounding blanks and trailing dots are removed here, so "example.com." is looked up as
    // "example.com". GeoSiteRule::matches_host passes its host on unchanged.
    return selector_matches(sets_.get(), keys_,
                            koru_trie::text::strip_trailing_dots(koru_trie::text::trim(host)));
  }

 private:
  std::shared_ptr<const GeoSiteSets> sets_;
  std::vector<std::string> keys_;
};

// Asks the provider for its matcher on each call, so a set that is replaced later is picked up. A
// null provider or a provider without a matcher gives no match.
class ProviderFn final : public DomainMatcherFn {
 public:
  explicit ProviderFn(std::shared_ptr<RuleProvider> p) : provider_(std::move(p)) {}
  bool matches(std::string_view host) const override {
    // The provider's matcher reads its current set under the provider's lock.
    const auto set = provider_ ? provider_->matcher() : nullptr;
    return set && set->contains_domain(host);
  }

 private:
  std::shared_ptr<RuleProvider> provider_;
};

class Always final : public DomainMatcherFn {
 public:
  bool matches(std::string_view) const override { return true; }
};

}  // namespace

GeoSiteRule::GeoSiteRule(std::string payload, SharedName target, std::shared_ptr<const GeoSiteSets> data)
    : BasicRule(std::move(payload), std::move(target)), data_(std::move(data)) {
  // The selector is resolved once, at construction; matching then only tests membership in the
  // names kept in keys_.
  code_ = detail::ascii_lower(parse_geosite_selector(payload_).code);
  keys_ = resolve_selector(data_.get(), payload_);
}

bool GeoSiteRule::matches_host(std::string_view host) const {
  return selector_matches(data_.get(), keys_, host);
}

bool GeoSiteRule::matches(const Metadata& m) const { return matches_host(m.effective_host()); }

// Counts by the whole lower-cased payload, attributes included, not by the resolved keys. A count
// of zero is reported as kNoSize, the same as having no data.
std::uint64_t GeoSiteRule::size() const noexcept {
  if (!data_) return kNoSize;
  const std::uint64_t n = data_->entry_count(detail::ascii_lower(payload_));
  return n == 0 ? kNoSize : n;
}

namespace kinds {
RuleResult geosite(std::string_view payload, SharedName target, const RuleContext& ctx) {
  return RulePtr(std::make_unique<GeoSiteRule>(std::string(payload), std::move(target), ctx.geosite));
}
}  // namespace kinds

namespace domain_matcher {

DomainMatcher trie_set(koru_trie::DomainTrie<> trie) {
  return std::make_shared<const TrieSet>(std::move(trie));
}
DomainMatcher any_of(std::vector<DomainMatcher> members) {
  return std::make_shared<const AnyOf>(std::move(members));
}
DomainMatcher geosite(std::shared_ptr<const GeoSiteSets> sets, std::string_view code) {
  return std::make_shared<const GeositeFn>(std::move(sets), code);
}
DomainMatcher rule_set(std::shared_ptr<RuleProvider> provider) {
  return std::make_shared<const ProviderFn>(std::move(provider));
}
DomainMatcher always() { return std::make_shared<const Always>(); }

}  // namespace domain_matcher
}  // namespace koru_rules
