#pragma once
// The small enumerations every part of the core speaks: the routing mode, the
// kinds of outbounds, inbounds, networks and rules, the address-family policy
// of a dial and the owning-process lookup policy. Their numbering and texts
// are a contract: configuration files, logs and the connection list use them.
//
// Each type has a display text through `to_string` (and fmt formatting); the
// parse functions are pure and return the value or an error text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "koru_common/result.hpp"

namespace koru_common {

// The routing mode of the whole core.
enum class TunnelMode : std::uint8_t { Global = 0, Rule = 1, Direct = 2 };

// The kind of an outbound.
enum class AdapterType : std::uint8_t {
  Direct = 0,
  Reject,
  RejectDrop,
  Selector,
  Fallback,
  URLTest,
  LoadBalance,
  Relay,
  Shadowsocks,
  Socks5,
  Http,
  Vmess,
  Vless,
  Trojan,
  Hysteria2,
  TrustTunnel,
  AnyTLS,
  Snell,
  WireGuard,
  Pass,
  PassRule,
  Compatible,
  Rematch,
  Dns,  // 23
};

// The kind of inbound that accepted a connection.
enum class InboundType : std::uint8_t {
  HTTP = 0,
  HTTPS,
  Socks4,
  Socks5,
  Shadowsocks,
  Vmess,
  Vless,
  Redir,
  TProxy,
  Trojan,
  Tun,
  Tunnel,
  Tuic,
  Hysteria2,
  Inner,
  WireGuard,
  AnyTLS,  // 16
};

// The transport of a connection.
enum class NetworkType : std::uint8_t { Tcp = 0, Udp = 1 };

// The address-family policy of a dial.
enum class IpVersion : std::uint8_t { Dual = 0, Ipv4, Ipv6, Ipv4Prefer, Ipv6Prefer };

// When the tunnel looks up the process that owns a connection.
enum class FindProcessMode : std::uint8_t { Always = 0, Strict = 1, Off = 2 };

// The kind of a routing rule; the rule engine switches on the numbers.
enum class RuleType : std::uint8_t {
  Domain = 0,
  DomainSuffix,
  DomainKeyword,
  DomainRegex,
  GeoSite,
  GeoIP,
  SrcGeoIP,
  IPCIDR,
  SrcIPCIDR,
  SrcPort,
  DstPort,
  InPort,
  DSCP,
  ProcessName,
  ProcessPath,
  ProcessNameRegex,
  ProcessPathRegex,
  ProcessNameWildcard,
  ProcessPathWildcard,
  Network,
  Uid,
  Match,
  RuleSet,
  AND,
  OR,
  NOT,
  DomainWildcard,
  IPSuffix,
  SrcIPSuffix,
  IPASN,
  SrcIPASN,
  SubRules,
  InName,
  InType,
  InUser,
  RematchName,  // 35
};

inline constexpr std::size_t kAdapterTypeCount = 24;
inline constexpr std::size_t kInboundTypeCount = 17;
inline constexpr std::size_t kRuleTypeCount = 36;

// Display texts.
std::string_view to_string(TunnelMode v) noexcept;
std::string_view to_string(AdapterType v) noexcept;
std::string_view to_string(InboundType v) noexcept;
std::string_view to_string(NetworkType v) noexcept;
std::string_view to_string(IpVersion v) noexcept;
std::string_view to_string(FindProcessMode v) noexcept;
// The rule keyword ("DOMAIN-SUFFIX", "SUB-RULE").
std::string_view to_string(RuleType v) noexcept;

// The text an inbound kind is written as in JSON ("Http", "wireguard", "Anytls").
std::string_view serialized_text(InboundType v) noexcept;
// The language-level name of a rule kind ("DomainSuffix", "SubRules").
std::string_view variant_name(RuleType v) noexcept;

// Lower-cases the whole text (Unicode) and accepts "rule", "global" or
// "direct"; no trimming. Error: "unknown tunnel mode: <input>".
Result<TunnelMode, std::string> tunnel_mode_from_str(std::string_view text);

// "always", "strict" or "off", ASCII case-insensitive, no trimming. Error:
// "invalid find-process-mode '<input>' (expected always, strict or off)".
Result<FindProcessMode, std::string> find_process_mode_from_str(std::string_view text);

// Exact, case-sensitive match against the variant names ("DomainSuffix");
// keywords do not parse here.
std::optional<RuleType> rule_type_from_variant_name(std::string_view name) noexcept;

// Exact match against the display texts ("dual", "ipv4-prefer", ...).
std::optional<IpVersion> ip_version_from_str(std::string_view text) noexcept;

// The rule keyword table in numbering order, for the rule-line grammar.
struct RuleTypeEntry {
  RuleType type;
  std::string_view variant_name;
  std::string_view keyword;
};
std::span<const RuleTypeEntry, kRuleTypeCount> rule_type_table() noexcept;

// JSON values of the serialised kinds (as in the connection list).
void to_json(nlohmann::json& j, InboundType v);
void to_json(nlohmann::json& j, NetworkType v);
void to_json(nlohmann::ordered_json& j, InboundType v);
void to_json(nlohmann::ordered_json& j, NetworkType v);

}  // namespace koru_common

// fmt formatting writes the display text.
#define KORU_ENUM_FORMATTER(E)                                                         \
  template <>                                                                          \
  struct fmt::formatter<E> : fmt::formatter<std::string_view> {                        \
    template <class Ctx>                                                               \
    auto format(E v, Ctx& ctx) const {                                                 \
      return fmt::formatter<std::string_view>::format(koru_common::to_string(v), ctx); \
    }                                                                                  \
  };
KORU_ENUM_FORMATTER(koru_common::TunnelMode)
KORU_ENUM_FORMATTER(koru_common::AdapterType)
KORU_ENUM_FORMATTER(koru_common::InboundType)
KORU_ENUM_FORMATTER(koru_common::NetworkType)
KORU_ENUM_FORMATTER(koru_common::IpVersion)
KORU_ENUM_FORMATTER(koru_common::FindProcessMode)
KORU_ENUM_FORMATTER(koru_common::RuleType)
#undef KORU_ENUM_FORMATTER
