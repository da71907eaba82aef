#pragma once
// The proxy groups and routing rules of a profile's configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tarvo_profile/json_record.hpp>

namespace tarvo_profile {

struct ProxyGroup {
  std::string id;
  std::string name;
  std::string type;  // free text
  std::vector<std::string> members;
  std::optional<std::string> test_url;
  std::optional<std::uint64_t> test_interval;
  std::optional<std::string> selected;
  bool operator==(const ProxyGroup&) const = default;
};

// The eight kinds of an application rule (not the core's rule types); each is
// written as its name.
enum class RuleKind { Domain, DomainSuffix, DomainKeyword, IpCidr, GeoIp, GeoSite, Match, Unknown };

struct Rule {
  RuleKind type = RuleKind::Unknown;
  std::string value;
  std::string target;
  bool operator==(const Rule&) const = default;
};

}  // namespace tarvo_profile

namespace tarvo_profile::json_record {

template <>
struct Enum<RuleKind> {
  static constexpr std::array<std::string_view, 8> names{"Domain", "DomainSuffix", "DomainKeyword", "IpCidr",
                                                         "GeoIp",  "GeoSite",      "Match",         "Unknown"};
};
template <>
struct Codec<ProxyGroup> {
  static Read<ProxyGroup> read(Value v);
  static void write(Writer& w, const ProxyGroup& group);
};
template <>
struct Codec<Rule> {
  static Read<Rule> read(Value v);
  static void write(Writer& w, const Rule& rule);
};

}  // namespace tarvo_profile::json_record
