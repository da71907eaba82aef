/*
 * Holds lookup tables for IP ranges by code or AS number and for rule providers by name. A later
 * insert under the same key replaces the earlier entry. Range lookups answer an unknown key with
 * an empty set, so callers need no null check, whereas the provider lookup answers null.
 */
#include "koru_rules/rule_context.hpp"

#include "koru_rules/ip_set.hpp"
#include "unicode_case.hpp"

namespace koru_rules {

// Codes are uppercased here and in ranges_for, so 'cn' and 'CN' share an entry.
void GeoIpIndex::insert(std::string_view code, std::shared_ptr<const IpRangeSet> set) {
  by_code_[detail::ascii_upper(code)] = std::move(set);
}

std::shared_ptr<const IpRangeSet> GeoIpIndex::ranges_for(std::string_view code) const {
  if (auto it = by_code_.find(detail::ascii_upper(code)); it != by_code_.end() && it->second)
    return it->second;
  return std::make_shared<const IpRangeSet>();
}

void AsnIndex::insert(std::uint32_t asn, std::shared_ptr<const IpRangeSet> set) {
  by_asn_[asn] = std::move(set);
}

std::shared_ptr<const IpRangeSet> AsnIndex::ranges_for(std::uint32_t asn) const {
  if (auto it = by_asn_.find(asn); it != by_asn_.end() && it->second) return it->second;
  return std::make_shared<const IpRangeSet>();
}

// The provider must not be null: its name is read to form the key, which is matched with exact
// case.
void RuleProviderTable::insert(std::shared_ptr<RuleProvider> provider) {
  std::string name(provider->name());
  by_name_[std::move(name)] = std::move(provider);
}

std::shared_ptr<RuleProvider> RuleProviderTable::get(std::string_view name) const {
  if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) return it->second;
  return nullptr;
}

}  // namespace koru_rules
