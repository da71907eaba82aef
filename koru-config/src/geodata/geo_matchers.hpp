#pragma once
// The GeoIP, ASN and geosite matchers of a configuration, built from the
// databases once per load and holding only what the configuration references:
// the country codes and ASNs named by its rules, the geosite categories named
// by its rules and DNS policy keys. A database that no rule needs is not
// opened. The results hold no file handle or mapping.
//
//   auto matchers = geo_matchers::load_matchers(config, settings, payloads);
//   if (!matchers) fail(matchers.error());

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <koru_common/result.hpp>
#include <koru_config/providers.hpp>
#include "document/raw_config.hpp"
#include "geodata/mmdb.hpp"
#include "providers/rule_payloads.hpp"
#include <koru_rules/rule_context.hpp>

namespace koru_config::geo_matchers {

inline constexpr std::size_t kReferencedLimit = 65535;

// The referenced values of the rule lines (trimmed; empty lines, lines over
// 65536 bytes and "#" lines skipped): simple rules by their scan pattern,
// logical and SUB-RULE leaves by their type keyword.
std::set<std::string, std::less<>> referenced_country_codes(std::span<const std::string_view> lines);
std::set<std::uint32_t> referenced_asns(std::span<const std::string_view> lines);
// Also every "geosite:" entry of the DNS policy keys.
std::set<std::string, std::less<>> referenced_geosite_categories(std::span<const std::string_view> lines,
                                                                 const RawConfig& config);

// Opens a database on behalf of a rule and logs "Loaded <kind> database from
// <path> (mmap)". Error: "Failed to load <kind> database at <path>\n  required
// by rule: <rule>\n  underlying error: <reader error>".
koru_common::Result<std::unique_ptr<mmdb::Mapped>, std::string> open_mmdb_for_rule(
    const std::filesystem::path& path, std::string_view kind, std::string_view rule);

// The indexes of an opened database over the referenced values. Errors:
// "failed to build GeoIP country index: <message>" and "failed to build ASN
// index: <message>".
koru_common::Result<std::shared_ptr<const koru_rules::GeoIpIndex>, std::string> build_country_index(
    const mmdb::Mapped& db, const std::set<std::string, std::less<>>& codes);
koru_common::Result<std::shared_ptr<const koru_rules::AsnIndex>, std::string> build_asn_index(
    const mmdb::Mapped& db, const std::set<std::uint32_t>& asns);

struct GeoInputs {
  std::filesystem::path country_path;
  std::filesystem::path asn_path;
  std::vector<std::filesystem::path> geosite_candidates;
  std::optional<std::filesystem::path> geosite_override;
  std::optional<std::filesystem::path> home_dir;  // passed to the geosite loader
};

// The matchers of the document and the rule-provider payloads at hand.
koru_common::Result<koru_rules::RuleContext, std::string> build_geo_matchers(
    const RawConfig& config, const GeoInputs& inputs, const providers::RulePayloadSet& payloads);

// The paths from the settings and the default locations, then
// build_geo_matchers.
koru_common::Result<koru_rules::RuleContext, std::string> load_matchers(
    const RawConfig& config, const providers::GeodataSettings& settings,
    const providers::RulePayloadSet& payloads);

}  // namespace koru_config::geo_matchers
