#include "koru_common/enums.hpp"

#include <nlohmann/json.hpp>

#include "koru_common/unicode_text.hpp"

namespace koru_common {

namespace {

constexpr std::array<std::string_view, 3> kTunnelModeText{"global", "rule", "direct"};

constexpr std::array<std::string_view, kAdapterTypeCount> kAdapterTypeText{
    "Direct",      "Reject", "RejectDrop", "Selector", "Fallback", "URLTest",    "LoadBalance", "Relay",
    "Shadowsocks", "Socks5", "Http",       "Vmess",    "Vless",    "Trojan",     "Hysteria2",   "TrustTunnel",
    "AnyTLS",      "Snell",  "WireGuard",  "Pass",     "PassRule", "Compatible", "Rematch",     "Dns",
};

struct InboundText {
  std::string_view display;
  std::string_view serialized;
};
constexpr std::array<InboundText, kInboundTypeCount> kInboundTypeText{{
    {"HTTP", "Http"},
    {"HTTPS", "Https"},
    {"Socks4", "Socks4"},
    {"Socks5", "Socks5"},
    {"Shadowsocks", "Shadowsocks"},
    {"Vmess", "Vmess"},
    {"Vless", "Vless"},
    {"Redir", "Redir"},
    {"TProxy", "TProxy"},
    {"Trojan", "Trojan"},
    {"Tun", "Tun"},
    {"Tunnel", "Tunnel"},
    {"Tuic", "Tuic"},
    {"Hysteria2", "Hysteria2"},
    {"Inner", "Inner"},
    {"WireGuard", "wireguard"},
    {"AnyTLS", "Anytls"},
}};

constexpr std::array<std::string_view, 2> kNetworkTypeText{"tcp", "udp"};
constexpr std::array<std::string_view, 5> kIpVersionText{"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                         "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFindProcessModeText{"always", "strict", "off"};

constexpr std::array<RuleTypeEntry, kRuleTypeCount> kRuleTypes{{
    {RuleType::Domain, "Domain", "DOMAIN"},
    {RuleType::DomainSuffix, "DomainSuffix", "DOMAIN-SUFFIX"},
    {RuleType::DomainKeyword, "DomainKeyword", "DOMAIN-KEYWORD"},
    {RuleType::DomainRegex, "DomainRegex", "DOMAIN-REGEX"},
    {RuleType::GeoSite, "GeoSite", "GEOSITE"},
    {RuleType::GeoIP, "GeoIP", "GEOIP"},
    {RuleType::SrcGeoIP, "SrcGeoIP", "SRC-GEOIP"},
    {RuleType::IPCIDR, "IPCIDR", "IP-CIDR"},
    {RuleType::SrcIPCIDR, "SrcIPCIDR", "SRC-IP-CIDR"},
    {RuleType::SrcPort, "SrcPort", "SRC-PORT"},
    {RuleType::DstPort, "DstPort", "DST-PORT"},
    {RuleType::InPort, "InPort", "IN-PORT"},
    {RuleType::DSCP, "DSCP", "DSCP"},
    {RuleType::ProcessName, "ProcessName", "PROCESS-NAME"},
    {RuleType::ProcessPath, "ProcessPath", "PROCESS-PATH"},
    {RuleType::ProcessNameRegex, "ProcessNameRegex", "PROCESS-NAME-REGEX"},
    {RuleType::ProcessPathRegex, "ProcessPathRegex", "PROCESS-PATH-REGEX"},
    {RuleType::ProcessNameWildcard, "ProcessNameWildcard", "PROCESS-NAME-WILDCARD"},
    {RuleType::ProcessPathWildcard, "ProcessPathWildcard", "PROCESS-PATH-WILDCARD"},
    {RuleType::Network, "Network", "NETWORK"},
    {RuleType::Uid, "Uid", "UID"},
    {RuleType::Match, "Match", "MATCH"},
    {RuleType::RuleSet, "RuleSet", "RULE-SET"},
    {RuleType::AND, "AND", "AND"},
    {RuleType::OR, "OR", "OR"},
    {RuleType::NOT, "NOT", "NOT"},
    {RuleType::DomainWildcard, "DomainWildcard", "DOMAIN-WILDCARD"},
    {RuleType::IPSuffix, "IPSuffix", "IP-SUFFIX"},
    {RuleType::SrcIPSuffix, "SrcIPSuffix", "SRC-IP-SUFFIX"},
    {RuleType::IPASN, "IPASN", "IP-ASN"},
    {RuleType::SrcIPASN, "SrcIPASN", "SRC-IP-ASN"},
    {RuleType::SubRules, "SubRules", "SUB-RULE"},
    {RuleType::InName, "InName", "IN-NAME"},
    {RuleType::InType, "InType", "IN-TYPE"},
    {RuleType::InUser, "InUser", "IN-USER"},
    {RuleType::RematchName, "RematchName", "REMATCH-NAME"},
}};

template <class Table, class E>
std::string_view lookup(const Table& table, E v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < table.size() ? table[i] : std::string_view("unknown");
}

using unicode_text::ascii_lower;
using unicode_text::iequals_ascii;

// Full Unicode lower-casing, as far as it matters for a comparison with an
// ASCII word: ASCII letters map to ASCII, and of all other code points only
// U+212A KELVIN SIGN lower-cases to an ASCII letter ("k"). Every other
// non-ASCII byte sequence stays non-ASCII (U+0130 becomes "i" plus U+0307),
// so it is kept as is and can never equal an ASCII word.
std::string unicode_lower_for_ascii_compare(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A
      out.push_back('k');
      i += 2;
      continue;
    }
    out.push_back(ascii_lower(text[i]));
  }
  return out;
}

}  // namespace

std::string_view to_string(TunnelMode v) noexcept { return lookup(kTunnelModeText, v); }
std::string_view to_string(AdapterType v) noexcept { return lookup(kAdapterTypeText, v); }
std::string_view to_string(InboundType v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < kInboundTypeText.size() ? kInboundTypeText[i].display : std::string_view("unknown");
}
std::string_view to_string(NetworkType v) noexcept { return lookup(kNetworkTypeText, v); }
std::string_view to_string(IpVersion v) noexcept { return lookup(kIpVersionText, v); }
std::string_view to_string(FindProcessMode v) noexcept { return lookup(kFindProcessModeText, v); }
std::string_view to_string(RuleType v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < kRuleTypes.size() ? kRuleTypes[i].keyword : std::string_view("unknown");
}

std::string_view serialized_text(InboundType v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < kInboundTypeText.size() ? kInboundTypeText[i].serialized : std::string_view("unknown");
}

std::string_view variant_name(RuleType v) noexcept {
  const auto i = static_cast<std::size_t>(v);
  return i < kRuleTypes.size() ? kRuleTypes[i].variant_name : std::string_view("unknown");
}

Result<TunnelMode, std::string> tunnel_mode_from_str(std::string_view text) {
  const std::string lower = unicode_lower_for_ascii_compare(text);
  if (lower == "rule") return TunnelMode::Rule;
  if (lower == "global") return TunnelMode::Global;
  if (lower == "direct") return TunnelMode::Direct;
  return fail(fmt::format("unknown tunnel mode: {}", text));
}

Result<FindProcessMode, std::string> find_process_mode_from_str(std::string_view text) {
  if (text.size() == 3 && iequals_ascii(text, "off")) return FindProcessMode::Off;
  if (text.size() == 6) {
    if (iequals_ascii(text, "strict")) return FindProcessMode::Strict;
    if (iequals_ascii(text, "always")) return FindProcessMode::Always;
  }
  return fail(fmt::format("invalid find-process-mode '{}' (expected always, strict or off)", text));
}

std::optional<RuleType> rule_type_from_variant_name(std::string_view name) noexcept {
  for (const RuleTypeEntry& e : kRuleTypes)
    if (e.variant_name == name) return e.type;
  return std::nullopt;
}

std::optional<IpVersion> ip_version_from_str(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kIpVersionText.size(); ++i)
    if (kIpVersionText[i] == text) return static_cast<IpVersion>(i);
  return std::nullopt;
}

std::span<const RuleTypeEntry, kRuleTypeCount> rule_type_table() noexcept { return kRuleTypes; }

void to_json(nlohmann::json& j, InboundType v) { j = serialized_text(v); }
void to_json(nlohmann::json& j, NetworkType v) { j = to_string(v); }
void to_json(nlohmann::ordered_json& j, InboundType v) { j = serialized_text(v); }
void to_json(nlohmann::ordered_json& j, NetworkType v) { j = to_string(v); }

}  // namespace koru_common
