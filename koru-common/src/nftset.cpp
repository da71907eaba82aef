#include "koru_common/nftset.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace koru_common::nftset {

namespace {

constexpr std::array<std::pair<std::string_view, NftFamily>, 5> kFamilies{{
    {"inet", NftFamily::Inet},
    {"ip", NftFamily::Ip},
    {"netdev", NftFamily::Netdev},
    {"bridge", NftFamily::Bridge},
    {"ip6", NftFamily::Ip6},
}};

bool valid_name(std::string_view name) noexcept {
  return !name.empty() && name.size() <= kMaxNameBytes && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string_view to_string(NftFamily family) noexcept {
  for (const auto& [text, f] : kFamilies)
    if (f == family) return text;
  return "unknown";
}

std::optional<NftFamily> family_from_text(std::string_view text) noexcept {
  for (const auto& [name, f] : kFamilies)
    if (name == text) return f;
  return std::nullopt;
}

Result<NftSetTarget, std::string> NftSetTarget::parse(std::string_view text) {
  const std::size_t first = text.find('#');
  const std::size_t second = first == std::string_view::npos ? first : text.find('#', first + 1);
  if (second == std::string_view::npos || text.find('#', second + 1) != std::string_view::npos)
    return fail(fmt::format("nftset `{}`: expected family#table#set", text));
  const std::string_view family = text.substr(0, first);
  const std::string_view table = text.substr(first + 1, second - first - 1);
  const std::string_view set = text.substr(second + 1);
  const auto f = family_from_text(family);
  if (!f) return fail(fmt::format("nftset `{}`: unknown family `{}`", text, family));
  if (!valid_name(table) || !valid_name(set))
    return fail(fmt::format("nftset `{}`: empty or oversized table/set name", text));
  return NftSetTarget{std::string(table), std::string(set), *f};
}

Result<std::optional<NftSetSpec>, std::string> NftSetSpec::parse(std::optional<std::string_view> ipv4,
                                                                 std::optional<std::string_view> ipv6,
                                                                 std::optional<std::uint64_t> timeout_secs) {
  NftSetSpec spec;
  if (ipv4) {
    auto t = NftSetTarget::parse(*ipv4);
    if (!t) return fail(std::move(t.error()));
    spec.ipv4 = std::move(*t);
  }
  if (ipv6) {
    auto t = NftSetTarget::parse(*ipv6);
    if (!t) return fail(std::move(t.error()));
    spec.ipv6 = std::move(*t);
  }
  if (!spec.ipv4 && !spec.ipv6) return std::optional<NftSetSpec>{};
  if (spec.ipv4 && spec.ipv4->family != NftFamily::Ip && spec.ipv4->family != NftFamily::Inet)
    return fail(
        fmt::format("nftset ipv4 `{}#{}`: family must be `ip` or `inet`", spec.ipv4->table, spec.ipv4->set));
  if (spec.ipv6 && spec.ipv6->family != NftFamily::Ip6 && spec.ipv6->family != NftFamily::Inet)
    return fail(
        fmt::format("nftset ipv6 `{}#{}`: family must be `ip6` or `inet`", spec.ipv6->table, spec.ipv6->set));
  if (timeout_secs) {
    const auto ceiling = static_cast<std::uint64_t>(kMaxTimeout.count());
    if (*timeout_secs > ceiling)
      return fail(fmt::format("nftset timeout: {}s exceeds the {}s ceiling", *timeout_secs, ceiling));
    spec.timeout = std::chrono::seconds(static_cast<std::int64_t>(*timeout_secs));
  }
  return std::optional<NftSetSpec>(std::move(spec));
}

}  // namespace koru_common::nftset
