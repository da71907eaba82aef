// The fallback filter of the DNS section and its country database.

#include <fmt/format.h>

#include <koru_common/log.hpp>
#include "dns/dns_parser.hpp"
#include "geodata/geodata_paths.hpp"
#include "geodata/mmdb.hpp"

#include "dns/dns_text.hpp"
#include "config_fail.hpp"

namespace koru_config::dns_parser {
namespace {

using koru_common::fail;
using koru_common::Result;

using detail::warn;

}  // namespace

Result<koru_dns::resolver::FallbackFilter, ConfigError> build_fallback_filter(
    const RawFallbackFilter* block, const std::optional<std::filesystem::path>& db_path, bool strict) {
  koru_dns::resolver::FallbackFilter filter;
  const bool geoip = block && block->geoip ? *block->geoip : true;
  if (block && block->geoip_code) filter.country_code = *block->geoip_code;

  if (block && block->ipcidr) {
    for (const std::string& entry : *block->ipcidr) {
      auto net = detail::parse_cidr(entry);
      if (net) {
        filter.networks.push_back(*net);
        continue;
      }
      if (strict) {
        return strict_refusal(
            fmt::format("fallback-filter.ipcidr: invalid CIDR '{}': {} (strict mode)", entry, net.error()));
      }
      warn(fmt::format("fallback-filter.ipcidr: skipping invalid CIDR '{}': {}", entry, net.error()));
    }
  }

  if (block && block->domain) {
    for (const std::string& entry : *block->domain) {
      auto checked = koru_rules::policy_key::check_domain_pattern("fallback-filter.domain", entry, strict);
      if (!checked) return strict_refusal(std::move(checked.error()));
      if (filter.domains.insert_lowercased(entry)) continue;
      if (strict)
        return strict_refusal(
            fmt::format("fallback-filter.domain: '{}' is not a valid domain pattern (strict mode)", entry));
      warn(fmt::format("fallback-filter.domain: failed to insert '{}' into trie", entry));
    }
  }

  if (geoip) {
    const std::filesystem::path path =
        db_path ? *db_path : geodata_paths::resolve_data_file(geodata_paths::data_dir(), {"Country.mmdb"});
    auto db = mmdb::Database::open_file(path);
    if (db)
      filter.country_db = std::move(*db);
    else
      warn(fmt::format(
          "fallback-filter: geoip=true but GeoIP database not available at {}: {} — GeoIP gate disabled. "
          "Download Country.mmdb to enable GeoIP-based fallback filtering.",
          path.string(), db.error()));
  }
  filter.geoip = filter.country_db != nullptr;
  return filter;
}

}  // namespace koru_config::dns_parser
