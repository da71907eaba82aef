/*
 * Fixes the numbering, the texts and the parsing of the library's enums. The tables list values in
 * numeric order, so a row's index doubles as the enumerator's number and is cast back to the enum
 * for the lookup. Sizes are asserted against the library's own counts before such loops run, which
 * makes a new enumerator fail here until its row is added in the right place. The parsing tests
 * then separate the lookups that need an exact spelling from those that ignore case, and check the
 * error texts built from rejected input.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "koru_common/enums.hpp"

using namespace koru_common;

TEST(Enums, DisplayTextsFollowTheNumbering) {
  const std::vector<std::string_view> adapters{
      "Direct",      "Reject", "RejectDrop",  "Selector",    "Fallback", "URLTest",
      "LoadBalance", "Relay",  "Shadowsocks", "Socks5",      "Http",     "Vmess",
      "Vless",       "Trojan", "Hysteria2",   "TrustTunnel", "AnyTLS",   "Snell",
      "WireGuard",   "Pass",   "PassRule",    "Compatible",  "Rematch",  "Dns"};
  // Catches an added or removed adapter type before the loop turns positions into enumerators.
  ASSERT_EQ(adapters.size(), kAdapterTypeCount);
  for (std::size_t i = 0; i < adapters.size(); ++i)
    EXPECT_EQ(to_string(static_cast<AdapterType>(i)), adapters[i]) << i;
  // Ties the last name to a fixed number: 24 rows, so Dns sits at index 23. Swapping enumerators
  // would also show up in the loop above.
  EXPECT_EQ(static_cast<int>(AdapterType::Dns), 23);

  // An inbound type has two texts that must not be mixed up: the display form and the serialized
  // form. They differ for HTTP ("Http"), HTTPS ("Https"), WireGuard ("wireguard") and AnyTLS
  // ("Anytls"), and agree in the other rows.
  struct InboundCase {
    InboundType type;
    int number;
    std::string_view display, serialized;
  };
  const InboundCase inbounds[] = {
      {InboundType::HTTP, 0, "HTTP", "Http"},
      {InboundType::HTTPS, 1, "HTTPS", "Https"},
      {InboundType::Socks4, 2, "Socks4", "Socks4"},
      {InboundType::Socks5, 3, "Socks5", "Socks5"},
      {InboundType::Shadowsocks, 4, "Shadowsocks", "Shadowsocks"},
      {InboundType::Vmess, 5, "Vmess", "Vmess"},
      {InboundType::Vless, 6, "Vless", "Vless"},
      {InboundType::Redir, 7, "Redir", "Redir"},
      {InboundType::TProxy, 8, "TProxy", "TProxy"},
      {InboundType::Trojan, 9, "Trojan", "Trojan"},
      {InboundType::Tun, 10, "Tun", "Tun"},
      {InboundType::Tunnel, 11, "Tunnel", "Tunnel"},
      {InboundType::Tuic, 12, "Tuic", "Tuic"},
      {InboundType::Hysteria2, 13, "Hysteria2", "Hysteria2"},
      {InboundType::Inner, 14, "Inner", "Inner"},
      {InboundType::WireGuard, 15, "WireGuard", "wireguard"},
      {InboundType::AnyTLS, 16, "AnyTLS", "Anytls"},
  };
  ASSERT_EQ(std::size(inbounds), kInboundTypeCount);
  for (const auto& c : inbounds) {
    EXPECT_EQ(static_cast<int>(c.type), c.number);
    EXPECT_EQ(to_string(c.type), c.display);
    EXPECT_EQ(serialized_text(c.type), c.serialized);
    // The JSON conversion has to pick the serialized text: AnyTLS becomes "Anytls" here, while
    // to_string gives "AnyTLS".
    EXPECT_EQ(nlohmann::json(c.type).get<std::string>(), c.serialized);
  }

  EXPECT_EQ(to_string(TunnelMode::Global), "global");
  EXPECT_EQ(to_string(TunnelMode::Rule), "rule");
  EXPECT_EQ(to_string(TunnelMode::Direct), "direct");
  EXPECT_EQ(static_cast<int>(TunnelMode::Direct), 2);
  EXPECT_EQ(to_string(NetworkType::Tcp), "tcp");
  EXPECT_EQ(to_string(NetworkType::Udp), "udp");
  EXPECT_EQ(nlohmann::json(NetworkType::Udp).dump(), "\"udp\"");
  // Position is again the enum's number, and each text must survive the round trip: index 3 prints
  // "ipv4-prefer", which parses back to the value 3.
  const std::string_view ipv[] = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
  for (std::size_t i = 0; i < std::size(ipv); ++i) {
    EXPECT_EQ(to_string(static_cast<IpVersion>(i)), ipv[i]);
    EXPECT_EQ(ip_version_from_str(ipv[i]), static_cast<IpVersion>(i));
  }
  // This lookup is case-sensitive, unlike the tunnel mode and find-process-mode parsers below.
  EXPECT_EQ(ip_version_from_str("IPv4"), std::nullopt);
  EXPECT_EQ(to_string(FindProcessMode::Always), "always");
  EXPECT_EQ(to_string(FindProcessMode::Strict), "strict");
  EXPECT_EQ(to_string(FindProcessMode::Off), "off");
  // Formatting goes by the to_string text, not the serialized one, hence "AnyTLS" in the middle; a
  // rule type prints its keyword, so SubRules comes out as "SUB-RULE".
  EXPECT_EQ(fmt::format("{}|{}|{}", IpVersion::Ipv6Prefer, InboundType::AnyTLS, RuleType::SubRules),
            "ipv6-prefer|AnyTLS|SUB-RULE");
}

// Each rule type has a variant name and a keyword, and the two can't be derived from each other by
// a simple rule: SubRules pairs with the singular "SUB-RULE", IPCIDR with "IP-CIDR".
TEST(Enums, RuleKeywordTable) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"Domain", "DOMAIN"},
      {"DomainSuffix", "DOMAIN-SUFFIX"},
      {"DomainKeyword", "DOMAIN-KEYWORD"},
      {"DomainRegex", "DOMAIN-REGEX"},
      {"GeoSite", "GEOSITE"},
      {"GeoIP", "GEOIP"},
      {"SrcGeoIP", "SRC-GEOIP"},
      {"IPCIDR", "IP-CIDR"},
      {"SrcIPCIDR", "SRC-IP-CIDR"},
      {"SrcPort", "SRC-PORT"},
      {"DstPort", "DST-PORT"},
      {"InPort", "IN-PORT"},
      {"DSCP", "DSCP"},
      {"ProcessName", "PROCESS-NAME"},
      {"ProcessPath", "PROCESS-PATH"},
      {"ProcessNameRegex", "PROCESS-NAME-REGEX"},
      {"ProcessPathRegex", "PROCESS-PATH-REGEX"},
      {"ProcessNameWildcard", "PROCESS-NAME-WILDCARD"},
      {"ProcessPathWildcard", "PROCESS-PATH-WILDCARD"},
      {"Network", "NETWORK"},
      {"Uid", "UID"},
      {"Match", "MATCH"},
      {"RuleSet", "RULE-SET"},
      {"AND", "AND"},
      {"OR", "OR"},
      {"NOT", "NOT"},
      {"DomainWildcard", "DOMAIN-WILDCARD"},
      {"IPSuffix", "IP-SUFFIX"},
      {"SrcIPSuffix", "SRC-IP-SUFFIX"},
      {"IPASN", "IP-ASN"},
      {"SrcIPASN", "SRC-IP-ASN"},
      {"SubRules", "SUB-RULE"},
      {"InName", "IN-NAME"},
      {"InType", "IN-TYPE"},
      {"InUser", "IN-USER"},
      {"RematchName", "REMATCH-NAME"},
  };
  ASSERT_EQ(std::size(table), kRuleTypeCount);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const auto t = static_cast<RuleType>(i);
    EXPECT_EQ(variant_name(t), table[i].first);
    EXPECT_EQ(to_string(t), table[i].second);
    EXPECT_EQ(rule_type_from_variant_name(table[i].first), t);
    // rule_type_table() must be ordered by number too, so that entry i describes the enumerator
    // with value i.
    EXPECT_EQ(rule_type_table()[i].type, t);
    EXPECT_EQ(rule_type_table()[i].keyword, table[i].second);
  }
  struct Case {
    std::string_view text;
    std::optional<RuleType> want;
  };
  // Variant names match exactly, case included, and keywords aren't accepted in their place:
  // "DOMAIN-SUFFIX" finds nothing though it is the keyword of DomainSuffix. DSCP works because its
  // name and keyword are the same.
  const Case cases[] = {
      {"SubRules", RuleType::SubRules},
      {"SubRule", std::nullopt},
      {"AND", RuleType::AND},
      {"And", std::nullopt},
      {"domainsuffix", std::nullopt},
      {"DOMAIN-SUFFIX", std::nullopt},
      {"", std::nullopt},
      {"DSCP", RuleType::DSCP},
      {"Dscp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_type_from_variant_name(c.text), c.want) << c.text;
}

TEST(Enums, TunnelModeParse) {
  struct Case {
    std::string_view text;
    std::optional<TunnelMode> want;
  };
  // Case is ignored for ASCII letters only, so "dIrEcT" parses but the dotted capital in "DİRECT"
  // does not count as an I. Blanks are not trimmed, and the whole text must match: "rules" fails
  // despite starting with a valid mode.
  const Case cases[] = {
      {"rule", TunnelMode::Rule},     {"RULE", TunnelMode::Rule}, {"Global", TunnelMode::Global},
      {"dIrEcT", TunnelMode::Direct}, {" rule", std::nullopt},    {"rules", std::nullopt},
      {"global ", std::nullopt},      {"", std::nullopt},         {"DİRECT", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = tunnel_mode_from_str(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      // The error repeats the input as it was given, without lowering its case or trimming it.
      EXPECT_EQ(r.error(), "unknown tunnel mode: " + std::string(c.text));
    }
  }
  // Two blanks follow the colon: one belongs to the message, the other to the rejected text.
  EXPECT_EQ(tunnel_mode_from_str(" Rule").error(), "unknown tunnel mode:  Rule");
}

TEST(Enums, FindProcessModeParse) {
  struct Case {
    std::string_view text;
    std::optional<FindProcessMode> want;
  };
  // Same leniency on case as for tunnel modes, and the same strictness on blanks and on partial
  // words such as "of".
  const Case cases[] = {
      {"always", FindProcessMode::Always},
      {"Strict", FindProcessMode::Strict},
      {"OFF", FindProcessMode::Off},
      {"ALWAYS", FindProcessMode::Always},
      {"strict ", std::nullopt},
      {" off", std::nullopt},
      {"of", std::nullopt},
      {"never", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = find_process_mode_from_str(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(),
                "invalid find-process-mode '" + std::string(c.text) + "' (expected always, strict or off)");
    }
  }
  EXPECT_EQ(find_process_mode_from_str("strict ").error(),
            "invalid find-process-mode 'strict ' (expected always, strict or off)");
}

TEST(Enums, UsableAsKeys) {
  // Inserted with Match first, yet Domain leads, since the map orders by number: Domain is 0 and
  // Match is 21.
  std::map<RuleType, int> ordered{{RuleType::Match, 1}, {RuleType::Domain, 2}};
  EXPECT_EQ(ordered.begin()->first, RuleType::Domain);
  std::unordered_map<AdapterType, int> hashed{{AdapterType::Dns, 3}};
  EXPECT_EQ(hashed.at(AdapterType::Dns), 3);
}
