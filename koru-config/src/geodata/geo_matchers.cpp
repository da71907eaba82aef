/*
 * Builds the GeoIP, ASN and geosite lookup tables that the rules of a configuration need.
 * load_matchers settles the paths and hands them to build_geo_matchers, which gathers the rule
 * lines once and tests for each kind whether its database is needed. For GeoIP and ASN the
 * referenced values are scanned from the lines, each gets a numbered bucket, and one pass over the
 * database networks fills the buckets before they become range sets. For geosite the categories go
 * to the loader as a filter. A failure in the first two ends the build, while geosite sets that
 * cannot be had are left unset.
 */
#include "geodata/geo_matchers.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include <koru_common/log.hpp>
#include <koru_common/unicode_text.hpp>
#include <koru_rules/geosite.hpp>
#include <koru_rules/ip_set.hpp>
#include <koru_rules/policy_key.hpp>
#include "document/value_text.hpp"
#include "geodata/geodata_paths.hpp"
#include "geodata/geodata_settings.hpp"
#include "geodata/rule_line_scan.hpp"

namespace koru_config::geo_matchers {
namespace {

using koru_common::fail;
using koru_rules::u128;
namespace log = koru_common::log;

constexpr std::string_view kTarget = "koru_config";
constexpr std::size_t kMaxLine = 65536;

// The capture ends at the first character that is not a letter or digit, so "geoip, cn,DIRECT"
// yields "cn". The pattern is compiled on the first call and shared by later ones.
const RE2& geoip_pattern() {
  static const RE2 re(R"((?i)^\s*(?:SRC-)?GEOIP\s*,\s*([A-Za-z0-9]+))");
  return re;
}
// Captures the digits only: "SRC-IP-ASN,13335,Proxy" yields "13335". The number has no upper bound
// here; parse_u32 drops what does not fit.
const RE2& asn_pattern() {
  static const RE2 re(R"((?i)^\s*(?:SRC-)?IP-ASN\s*,\s*(\d+))");
  return re;
}
// Attributes after "@" are matched but not captured, so "GEOSITE,google@ads,Proxy" yields
// "google". "!" and "-" belong to a name, as in "geolocation-!cn".
const RE2& geosite_pattern() {
  static const RE2 re(R"((?i)^\s*GEOSITE\s*,\s*([A-Za-z0-9_!\-]+)(?:@[A-Za-z0-9_!\-]+)*)");
  return re;
}

// Changes only the bytes a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Accepts a text only when the whole of it is a decimal number that fits 32 bits: "12a",
// "4294967296", a signed number and an empty text all give none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Calls `simple` with the capture of each simple rule that matches the
// pattern and `leaf` with the payload of each leaf whose type is one of the
// given ones.
template <class Simple, class Leaf>
void scan_lines(std::span<const std::string_view> lines, const RE2& pattern,
                std::initializer_list<std::string_view> leaf_types, Simple&& simple, Leaf&& leaf) {
  // One line can feed both callbacks. The views they receive are good only during the call, since
  // the scan is local to the loop body, so callers must copy what they keep.
  for (const auto& raw : lines) {
    const std::string_view line = value_text::trim_unicode_space(raw);
    // The length is measured after trimming, so surrounding white space does not count towards the
    // limit.
    if (line.empty() || line.size() > kMaxLine || line.front() == '#') continue;
    RuleLineScan scan;
    scan_rule_line(line, scan, 0);
    for (std::string_view text : scan.recorded) {
      re2::StringPiece capture;
      if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern, &capture))
        simple(std::string_view(capture.data(), capture.size()));
    }
    for (const auto& condition : scan.conditions) {
      for (const auto* l : koru_rules::sub_rule_cond::collect_leaf_rules(condition)) {
        // The type is compared exactly, case included, unlike the patterns, which ignore case.
        if (std::find(leaf_types.begin(), leaf_types.end(), l->type) != leaf_types.end()) leaf(l->payload);
      }
    }
  }
}

// A country code as a key: its first eight bytes upper-cased, little-endian.
std::uint64_t code_key(std::string_view code) {
  // "cn" becomes 'C' (0x43) in the lowest byte and 'N' (0x4E) in the next, which gives 0x4E43.
  // Codes from the rules and from the database both pass through here, so they compare equal
  // whatever their case.
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < code.size() && i < 8; ++i) {
    char c = code[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    key |= std::uint64_t{static_cast<unsigned char>(c)} << (8 * i);
  }
  return key;
}

// The reverse of code_key: 0x4E43 gives "CN", and the first zero byte ends the text. Cutting a
// code at eight bytes can split a multi-byte character; such a key gives an empty string.
std::string key_text(std::uint64_t key) {
  std::string out;
  for (int i = 0; i < 8; ++i) {
    const char c = static_cast<char>((key >> (8 * i)) & 0xFF);
    if (c == 0) break;
    out.push_back(c);
  }
  return koru_common::unicode_text::is_utf8(out) ? out : std::string();
}

// Networks of the referenced records put in their buckets. `lookup` gives
// the index of a record's value in the referenced list, or none.
template <class Lookup>
koru_common::Result<std::vector<koru_rules::IpRangeSetBuilder>, std::string> fill_buckets(
    const mmdb::Mapped& db, std::size_t count, std::string_view what, Lookup&& lookup) {
  // Bucket i collects the networks of value i in the caller's list, so `lookup` must return
  // indexes below `count`.
  std::vector<koru_rules::IpRangeSetBuilder> buckets(count);
  // Many networks can point to the same data record, so the answer for each offset is kept and the
  // record is decoded once. A "not referenced" answer is kept too, as an empty optional.
  std::unordered_map<std::uint64_t, std::optional<std::uint16_t>> record_cache;
  auto listed = db.for_each_network([&](const mmdb::Mapped::Network& n) {
    auto [it, fresh] = record_cache.try_emplace(n.data_offset);
    if (fresh) it->second = lookup(n.data_offset);
    if (!it->second) return;
    auto& bucket = buckets[*it->second];
    if (n.v4) {
      // A prefix longer than the address family allows is left out without failing the build. A v4
      // address sits in the low 32 bits.
      if (n.prefix <= 32) bucket.push_v4(static_cast<std::uint32_t>(n.address), n.prefix);
    } else if (n.prefix <= 128) {
      bucket.push_v6(n.address, n.prefix);
    }
  });
  if (!listed) return fail(fmt::format("failed to iterate {} networks: {}", what, listed.error()));
  return buckets;
}

}  // namespace

// Upper-casing in both callbacks makes "cn" and "CN" one entry of the set.
std::set<std::string, std::less<>> referenced_country_codes(std::span<const std::string_view> lines) {
  std::set<std::string, std::less<>> out;
  scan_lines(
      lines, geoip_pattern(), {"GEOIP", "SRC-GEOIP"}, [&](std::string_view c) { out.insert(ascii_upper(c)); },
      [&](std::string_view p) { out.insert(ascii_upper(p)); });
  return out;
}

std::set<std::uint32_t> referenced_asns(std::span<const std::string_view> lines) {
  std::set<std::uint32_t> out;
  scan_lines(
      lines, asn_pattern(), {"IP-ASN", "SRC-IP-ASN"},
      [&](std::string_view digits) {
        // A number that does not fit 32 bits is dropped without an error.
        if (auto v = parse_u32(digits)) out.insert(*v);
      },
      [&](std::string_view payload) {
        payload = value_text::trim_unicode_space(payload);
        // std::from_chars refuses a plus sign, so one is taken off first: "+13335" counts as
        // 13335.
        if (payload.starts_with('+')) payload.remove_prefix(1);
        if (auto v = parse_u32(payload)) out.insert(*v);
      });
  return out;
}

std::set<std::string, std::less<>> referenced_geosite_categories(std::span<const std::string_view> lines,
                                                                 const RawConfig& config) {
  std::set<std::string, std::less<>> out;
  const auto add_name = [&](std::string_view text) {
    // Cuts at the first "@" before trimming: "google@ads" gives "google", and "@ads" leaves
    // nothing and is dropped. Without an "@", find returns npos and substr keeps the whole text.
    text = value_text::trim_unicode_space(text.substr(0, text.find('@')));
    if (!text.empty()) out.insert(ascii_lower(text));
  };
  scan_lines(
      lines, geosite_pattern(), {"GEOSITE"}, [&](std::string_view c) { out.insert(ascii_lower(c)); },
      add_name);
  if (!config.dns) return out;
  const auto add_key = [&](std::string_view key) {
    for (const auto& entry : koru_rules::policy_key::parse_policy_key(key)) {
      // Lower-casing the whole entry lets "GeoSite:CN" match the prefix; the eight characters of
      // "geosite:" are then removed and "cn" is left.
      const std::string lower = ascii_lower(entry);
      if (lower.starts_with("geosite:")) add_name(std::string_view(lower).substr(8));
    }
  };
  const RawDns& dns = *config.dns;
  if (dns.nameserver_policy)
    for (const auto& [key, value] : *dns.nameserver_policy) add_key(key);
  if (dns.response_rules)
    for (const auto& rule : *dns.response_rules) add_key(rule.match);
  // This policy counts only while DNS is enabled; the two above are read even when it is off.
  if (dns.enable.value_or(false) && dns.proxy_server_nameserver_policy)
    for (const auto& [key, value] : *dns.proxy_server_nameserver_policy) add_key(key);
  return out;
}

koru_common::Result<std::unique_ptr<mmdb::Mapped>, std::string> open_mmdb_for_rule(
    const std::filesystem::path& path, std::string_view kind, std::string_view rule) {
  auto db = mmdb::Mapped::open(path);
  if (!db)
    return fail(
        fmt::format("Failed to load {} database at {}\n  required by rule: {}\n  underlying error: {}", kind,
                    path.string(), value_text::trim_unicode_space(rule), db.error()));
  log::info(kTarget, fmt::format("Loaded {} database from {} (mmap)", kind, path.string()));
  return std::move(*db);
}

koru_common::Result<std::shared_ptr<const koru_rules::GeoIpIndex>, std::string> build_country_index(
    const mmdb::Mapped& db, const std::set<std::string, std::less<>>& codes) {
  auto index = std::make_shared<koru_rules::GeoIpIndex>();
  // With nothing referenced the result is an empty index, not null, and the networks are not
  // walked.
  if (codes.empty()) return std::shared_ptr<const koru_rules::GeoIpIndex>(std::move(index));
  const auto failed = [](std::string message) {
    return fail(fmt::format("failed to build GeoIP country index: {}", message));
  };
  // Bucket indexes travel as 16-bit numbers. With at most 65535 values the highest index is 65534,
  // so the casts in the lookup below cannot wrap.
  if (codes.size() > kReferencedLimit)
    return failed(fmt::format("GeoIP allowlist has {} entries, exceeds {}", codes.size(), kReferencedLimit));
  std::vector<std::uint64_t> keys;
  keys.reserve(codes.size());
  // The keys keep the order of the set, so keys[i] and bucket i belong together until the index is
  // filled.
  for (const auto& code : codes) keys.push_back(code_key(code));
  auto buckets =
      fill_buckets(db, keys.size(), "GeoIP", [&](std::uint32_t offset) -> std::optional<std::uint16_t> {
        auto code = db.country_code_at(offset);
        if (!code) return std::nullopt;
        // A linear search is enough because fill_buckets asks once per data record, not once per
        // network.
        const auto it = std::find(keys.begin(), keys.end(), code_key(*code));
        if (it == keys.end()) return std::nullopt;
        return static_cast<std::uint16_t>(it - keys.begin());
      });
  if (!buckets) return failed(std::move(buckets.error()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto& bucket = (*buckets)[i];
    // A code for which the database lists no network gets no entry, rather than an empty range
    // set.
    if (bucket.pending_v4() == 0 && bucket.pending_v6() == 0) continue;
    index->insert(key_text(keys[i]),
                  std::make_shared<const koru_rules::IpRangeSet>(std::move(bucket).build()));
  }
  return std::shared_ptr<const koru_rules::GeoIpIndex>(std::move(index));
}

koru_common::Result<std::shared_ptr<const koru_rules::AsnIndex>, std::string> build_asn_index(
    const mmdb::Mapped& db, const std::set<std::uint32_t>& asns) {
  auto index = std::make_shared<koru_rules::AsnIndex>();
  if (asns.empty()) return std::shared_ptr<const koru_rules::AsnIndex>(std::move(index));
  const auto failed = [](std::string message) {
    return fail(fmt::format("failed to build ASN index: {}", message));
  };
  if (asns.size() > kReferencedLimit)
    return failed(fmt::format("ASN allowlist has {} entries, exceeds {}", asns.size(), kReferencedLimit));
  // Copied from the set into a vector so that a position can serve as the bucket number.
  const std::vector<std::uint32_t> list(asns.begin(), asns.end());
  auto buckets =
      fill_buckets(db, list.size(), "ASN", [&](std::uint32_t offset) -> std::optional<std::uint16_t> {
        auto asn = db.asn_at(offset);
        if (!asn) return std::nullopt;
        const auto it = std::find(list.begin(), list.end(), *asn);
        if (it == list.end()) return std::nullopt;
        return static_cast<std::uint16_t>(it - list.begin());
      });
  if (!buckets) return failed(std::move(buckets.error()));
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& bucket = (*buckets)[i];
    // As with countries, an ASN without networks is missing from the index.
    if (bucket.pending_v4() == 0 && bucket.pending_v6() == 0) continue;
    index->insert(list[i], std::make_shared<const koru_rules::IpRangeSet>(std::move(bucket).build()));
  }
  return std::shared_ptr<const koru_rules::AsnIndex>(std::move(index));
}

koru_common::Result<koru_rules::RuleContext, std::string> build_geo_matchers(
    const RawConfig& config, const GeoInputs& inputs, const providers::RulePayloadSet& payloads) {
  const RuleLines read = preload_rule_provider_payloads(config, payloads);
  // A reference into `read`, which therefore has to live until the end of the function.
  const std::vector<std::string_view>& lines = read.lines;
  koru_rules::RuleContext out;

  // Gives the first line that uses a database. The pointer answers whether the database is needed,
  // and its text names the rule in the error when opening fails.
  const auto first = [&](bool (*uses)(std::string_view)) -> const std::string_view* {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) { return uses(l); });
    return it == lines.end() ? nullptr : &*it;
  };

  // The mapping belongs to `db` and ends with this block; only the index built from it moves on
  // into the result.
  if (const std::string_view* rule = first(&rule_uses_geoip)) {
    auto db = open_mmdb_for_rule(inputs.country_path, "GeoIP", *rule);
    if (!db) return fail(std::move(db.error()));
    auto index = build_country_index(**db, referenced_country_codes(lines));
    if (!index) return fail(std::move(index.error()));
    out.geoip_index = std::move(*index);
  }

  if (const std::string_view* rule = first(&rule_uses_ip_asn)) {
    auto db = open_mmdb_for_rule(inputs.asn_path, "GeoLite2-ASN", *rule);
    if (!db) return fail(std::move(db.error()));
    auto index = build_asn_index(**db, referenced_asns(lines));
    if (!index) return fail(std::move(index.error()));
    out.asn_index = std::move(*index);
  }

  // A DNS policy key alone can make the geosite database necessary, with no GEOSITE rule present.
  const bool geosite_needed = first(&rule_uses_geosite) != nullptr || dns_uses_geosite(config);
  if (geosite_needed) {
    auto categories = referenced_geosite_categories(lines, config);
    log::info(kTarget,
              fmt::format("Loading geosite database for {} referenced categories", categories.size()));
    koru_rules::WantedCodes wanted(categories.begin(), categories.end());
    std::shared_ptr<const koru_rules::GeoSiteSets> sets;
    // An override is handed to the loader without an existence check, and the default places are
    // then not tried.
    if (inputs.geosite_override) {
      sets = koru_rules::geosite::load_db(inputs.geosite_override, wanted, inputs.home_dir);
    } else {
      for (const auto& candidate : inputs.geosite_candidates) {
        std::error_code ec;
        // The overload with an error code does not throw; a path that cannot be examined counts as
        // absent.
        if (!std::filesystem::exists(candidate, ec)) continue;
        sets = koru_rules::geosite::load_db(candidate, wanted, inputs.home_dir);
        // The first file that exists decides. If the loader gets no sets from it, later candidates
        // are not tried.
        break;
      }
    }
    // Without sets the matcher stays unset and the build still succeeds.
    if (sets) {
      log::info(kTarget, "Loaded geosite database");
      out.geosite = std::move(sets);
    }
  }
  return out;
}

koru_common::Result<koru_rules::RuleContext, std::string> load_matchers(
    const RawConfig& config, const providers::GeodataSettings& settings,
    const providers::RulePayloadSet& payloads) {
  GeoInputs inputs;
  inputs.country_path = geodata_settings::country_path_of(settings);
  inputs.asn_path = geodata_settings::asn_path_of(settings);
  // The home folder has to be set before the next line, which derives the candidate paths from it.
  inputs.home_dir = geodata_settings::geosite_home_of(settings);
  inputs.geosite_candidates = koru_rules::geodata::default_geosite_path(inputs.home_dir);
  inputs.geosite_override = settings.geosite_path;
  return build_geo_matchers(config, inputs, payloads);
}

}  // namespace koru_config::geo_matchers
