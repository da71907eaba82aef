#pragma once
// Reader of the binary MRS rule-set format. Two containers:
//
//  - native: a 10-byte header ("MRS!", version 1, behaviour byte, 4 reserved
//    bytes) and a zstd stream of self-delimiting entries (16-bit big-endian
//    length + UTF-8 text for domain and classical sets; tag + address + prefix
//    records for ipcidr sets), decoded as a stream;
//  - zstd: the whole file is a zstd stream whose content starts with
//    "MRS" 0x01 and carries a succinct (level-order unary) domain set or a list
//    of address ranges.
//
// Every size a file announces is checked against what is there and against
// fixed limits (268,435,456 decompressed bytes, 4,194,304 keys or blocks), so
// a damaged or hostile file gives an MrsError, never a crash or a huge
// allocation.
//
//   auto set = koru_rules::mrs::read_rule_set(bytes, std::nullopt, &sink, /*strict=*/false);
//   if (!set) log(set.error().message());

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "koru_common/result.hpp"
#include "koru_rules/ip_set.hpp"
#include "koru_trie/trie.hpp"

namespace koru_rules {

enum class RuleSetBehavior : std::uint8_t;

enum class MrsErrorKind : std::uint8_t {
  WrongFormat,
  UnsupportedVersion,
  InvalidBehavior,
  InvalidReservedLength,
  Truncated,
  Zstd,
  LegacyZstd,
  InvalidUtf8,
  InvalidDomainSetVersion,
  InvalidIpCidrSetVersion,
  InvalidLength,
  UnsupportedTypeTag,
  BehaviorMismatch,
  Entry,  // an entry refused in strict mode; the text is the builder's
};

class MrsError {
 public:
  MrsError(MrsErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // "'MRS!'" for the file, "'MRS\x01'" (written out) for a zstd payload.
  static MrsError wrong_format(std::string_view expected);
  static MrsError unsupported_version(unsigned version);
  static MrsError invalid_behavior(unsigned value);
  static MrsError invalid_reserved_length(std::int64_t value);
  static MrsError truncated(std::string_view field, std::uint64_t offset, std::uint64_t need,
                            std::uint64_t have);
  static MrsError zstd(std::string_view decoder_text);
  static MrsError legacy_zstd(unsigned digit);
  static MrsError invalid_utf8(std::string_view field, std::string_view description);
  static MrsError invalid_domain_set_version(unsigned value);
  static MrsError invalid_ip_cidr_set_version(unsigned value);
  static MrsError invalid_length(std::string_view field, std::int64_t value);

  MrsErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return text_; }
  friend bool operator==(const MrsError&, const MrsError&) = default;

 private:
  MrsErrorKind kind_;
  std::string text_;
};

inline const std::string& to_string(const MrsError& e) noexcept { return e.message(); }

// Where classical rule lines go (the rule-set layer's classical builder).
class ClassicalSink {
 public:
  virtual ~ClassicalSink() = default;
  // Adds the line's rule; a refused line gives its error text and adds nothing.
  virtual std::optional<std::string> add(std::string_view line) = 0;
  // Adds the line's rule; a refused line is logged and skipped.
  virtual void add_lenient(std::string_view line) = 0;
};

namespace mrs {

inline constexpr std::uint64_t kMaxDecompressed = 268435456;  // bytes of decompressed payload
inline constexpr std::uint64_t kMaxDomainKeys = 4194304;
inline constexpr std::uint64_t kMaxDomainKeyBytes = 268435456;
inline constexpr std::size_t kMaxDomainDepth = 4096;  // stack entries of the domain-set walk
inline constexpr std::uint64_t kMaxCidrBlocks = 4194304;

// A sealed presence-only trie and the number of entries it accepted.
struct DomainSetData {
  koru_trie::DomainTrie<> trie;
  std::uint64_t count = 0;
};
// The merged ranges and the number of CIDR blocks pushed.
struct IpSetData {
  IpRangeSet ranges;
  std::uint64_t count = 0;
};
// Classical lines went to the sink; it finishes the classical set.
struct ClassicalData {
  std::uint64_t lines = 0;
};

struct MrsRuleSet {
  RuleSetBehavior behavior;
  std::variant<DomainSetData, IpSetData, ClassicalData> data;
};

// Reads one MRS file. `expected` is the provider's configured behaviour, if
// any; `classical` receives the lines of a classical set (a classical file
// with no sink fails as an invalid behaviour). Strict mode fails on the first
// refused entry (after the stream has been read to its end); lenient mode
// skips refused entries with a warning.
koru_common::Result<MrsRuleSet, MrsError> read_rule_set(std::span<const std::uint8_t> data,
                                                        std::optional<RuleSetBehavior> expected,
                                                        ClassicalSink* classical, bool strict);

// Covers the inclusive range [first, last] (16-byte addresses, network byte
// order) with the fewest aligned CIDR blocks, in ascending order: IPv4 blocks
// when both ends are IPv4-mapped, IPv6 blocks when neither is, nothing when
// only one is or first > last. The sink is called as sink(address span 4 or
// 16 bytes, prefix).
template <class Sink>
void add_range_blocks(std::span<const std::uint8_t, 16> first, std::span<const std::uint8_t, 16> last,
                      Sink&& sink);

// The names of the behaviour table ("Domain", "IPCIDR", "Classical").
std::string_view behavior_display(RuleSetBehavior b) noexcept;

// Recognises the legacy (pre-1.0) zstd magics; returns the version digit.
std::optional<unsigned> legacy_zstd_version(std::span<const std::uint8_t> data) noexcept;

// ---------------------------------------------------------------------------

namespace detail {
bool is_v4_mapped(std::span<const std::uint8_t, 16> a) noexcept;
}

template <class Sink>
void add_range_blocks(std::span<const std::uint8_t, 16> first, std::span<const std::uint8_t, 16> last,
                      Sink&& sink) {
  const bool m1 = detail::is_v4_mapped(first), m2 = detail::is_v4_mapped(last);
  if (m1 != m2) return;
  if (m1) {
    auto v4 = [](std::span<const std::uint8_t, 16> a) {
      return (std::uint64_t(a[12]) << 24) | (std::uint64_t(a[13]) << 16) | (std::uint64_t(a[14]) << 8) |
             a[15];
    };
    std::uint64_t lo = v4(first), hi = v4(last);
    if (lo > hi) return;
    auto emit = [&](std::uint64_t addr, unsigned prefix) {
      const std::uint8_t b[4] = {std::uint8_t(addr >> 24), std::uint8_t(addr >> 16), std::uint8_t(addr >> 8),
                                 std::uint8_t(addr)};
      sink(std::span<const std::uint8_t>(b, 4), prefix);
    };
    if (lo == 0 && hi == 0xFFFFFFFFull) {
      emit(0, 0);
      return;
    }
    while (lo <= hi) {
      unsigned tz = lo == 0 ? 32u : static_cast<unsigned>(std::countr_zero(lo));
      unsigned lg = 63u - static_cast<unsigned>(std::countl_zero(hi - lo + 1));
      unsigned s = tz < lg ? tz : lg;
      emit(lo, 32 - s);
      lo += std::uint64_t{1} << s;
    }
    return;
  }
  auto v6 = [](std::span<const std::uint8_t, 16> a) {
    u128 v = 0;
    for (std::uint8_t x : a) v = (v << 8) | x;
    return v;
  };
  u128 lo = v6(first), hi = v6(last);
  if (lo > hi) return;
  auto emit = [&](u128 addr, unsigned prefix) {
    std::uint8_t b[16];
    for (int i = 15; i >= 0; --i, addr >>= 8) b[i] = static_cast<std::uint8_t>(addr);
    sink(std::span<const std::uint8_t>(b, 16), prefix);
  };
  const u128 all = ~u128{0};
  if (lo == 0 && hi == all) {
    emit(0, 0);
    return;
  }
  auto ctz128 = [](u128 x) -> unsigned {
    if (x == 0) return 128;
    auto low = static_cast<std::uint64_t>(x);
    if (low != 0) return static_cast<unsigned>(std::countr_zero(low));
    return 64 + static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(x >> 64)));
  };
  auto log2_128 = [](u128 x) -> unsigned {  // x > 0
    auto high = static_cast<std::uint64_t>(x >> 64);
    if (high != 0) return 127u - static_cast<unsigned>(std::countl_zero(high));
    return 63u - static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(x)));
  };
  for (;;) {
    unsigned tz = ctz128(lo);
    unsigned lg = log2_128(hi - lo + 1);  // the full range was handled above, so no overflow
    unsigned s = tz < lg ? tz : lg;
    emit(lo, 128 - s);
    const u128 step = u128{1} << s;
    if (hi - lo < step) break;  // the block reached the last address
    lo += step;
  }
}

}  // namespace mrs
}  // namespace koru_rules
