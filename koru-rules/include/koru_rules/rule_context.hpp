#pragma once
// What rule construction reads besides the rule line: the GeoIP country index,
// the ASN index and the geosite data (each present only when its database was
// loaded), and the table of rule providers by name.
//
// The indexes are filled by the geodata loader; an absent index makes GEOIP,
// SRC-GEOIP, IP-ASN and SRC-IP-ASN lines fail with a message that names the
// missing database.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace koru_rules {

class IpRangeSet;
class GeoSiteSets;
class RuleSetMatcher;
enum class RuleSetBehavior : std::uint8_t;

// Country code (upper case) to the shared range set of that country.
class GeoIpIndex {
 public:
  // Stores the set of a country; the code is upper-cased (ASCII).
  void insert(std::string_view code, std::shared_ptr<const IpRangeSet> set);
  // The country's shared range set; an unknown code gives a new empty set
  // (the index is not changed). The code is upper-cased (ASCII) first.
  std::shared_ptr<const IpRangeSet> ranges_for(std::string_view code) const;
  std::size_t country_count() const noexcept { return by_code_.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<const IpRangeSet>> by_code_;
};

// AS number to the shared range set of that AS.
class AsnIndex {
 public:
  void insert(std::uint32_t asn, std::shared_ptr<const IpRangeSet> set);
  // An unknown number gives a new empty set.
  std::shared_ptr<const IpRangeSet> ranges_for(std::uint32_t asn) const;
  std::size_t size() const noexcept { return by_asn_.size(); }

 private:
  std::unordered_map<std::uint32_t, std::shared_ptr<const IpRangeSet>> by_asn_;
};

struct RuleContext {
  std::shared_ptr<const GeoIpIndex> geoip_index;
  std::shared_ptr<const AsnIndex> asn_index;
  std::shared_ptr<const GeoSiteSets> geosite;
};

// A rule provider as rule construction sees it. The provider owns the
// reader-writer lock around its current set; `matcher` hands out one stable
// object that always answers from the current set.
class RuleProvider {
 public:
  virtual ~RuleProvider() = default;
  virtual std::string_view name() const noexcept = 0;
  virtual RuleSetBehavior behavior() const noexcept = 0;
  virtual std::shared_ptr<const RuleSetMatcher> matcher() const = 0;
};

// Rule providers by exact name.
class RuleProviderTable {
 public:
  void insert(std::shared_ptr<RuleProvider> provider);
  std::shared_ptr<RuleProvider> get(std::string_view name) const;
  bool empty() const noexcept { return by_name_.empty(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<RuleProvider>> by_name_;
};

}  // namespace koru_rules
