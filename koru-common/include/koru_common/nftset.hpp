#pragma once
// nftables set specifications of the DNS section: which sets ("family#table#set")
// receive the resolved IPv4 and IPv6 addresses, and how long the entries live.
// The value is parsed and checked here; this build has no nftables to feed,
// so the checked value is only kept by the configuration.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "koru_common/result.hpp"

namespace koru_common::nftset {

// The table's family, as its netfilter protocol-family number.
enum class NftFamily : std::uint8_t {
  Inet = 1,
  Ip = 2,
  Netdev = 5,
  Bridge = 7,
  Ip6 = 10,
};

// "inet", "ip", "netdev", "bridge", "ip6".
std::string_view to_string(NftFamily family) noexcept;
// Exact, case-sensitive.
std::optional<NftFamily> family_from_text(std::string_view text) noexcept;

inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::chrono::seconds kDefaultTimeout{86400};
inline constexpr std::chrono::seconds kMaxTimeout{315360000};

struct NftSetTarget {
  std::string table;
  std::string set;
  NftFamily family = NftFamily::Inet;

  // "family#table#set": exactly three pieces, a known family, and table and set
  // names of 1..255 bytes without NUL. Nothing is trimmed.
  static Result<NftSetTarget, std::string> parse(std::string_view text);

  friend bool operator==(const NftSetTarget&, const NftSetTarget&) = default;
};

struct NftSetSpec {
  std::optional<NftSetTarget> ipv4;  // family ip or inet
  std::optional<NftSetTarget> ipv6;  // family ip6 or inet
  std::chrono::seconds timeout = kDefaultTimeout;

  // No value when neither set is given (the timeout is then not examined).
  // Errors, first wins: the ipv4 text, the ipv6 text, the ipv4 family, the
  // ipv6 family, the timeout ceiling.
  static Result<std::optional<NftSetSpec>, std::string> parse(std::optional<std::string_view> ipv4,
                                                              std::optional<std::string_view> ipv6,
                                                              std::optional<std::uint64_t> timeout_secs);

  friend bool operator==(const NftSetSpec&, const NftSetSpec&) = default;
};

}  // namespace koru_common::nftset
