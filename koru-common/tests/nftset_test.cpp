/*
 * Checks how nftables set targets are parsed from text, and how an IPv4 target, an IPv6 target and
 * a timeout combine into one spec. Both tables hold either the expected value or the exact error
 * message, so the wording of errors is fixed here too. The second table also settles which error
 * is reported when several inputs are bad.
 */
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "koru_common/nftset.hpp"

using namespace koru_common::nftset;
using namespace std::chrono_literals;

TEST(NftSetTarget, Table) {
  // The longest name that is accepted and the shortest that is too long.
  const std::string t255(255, 't'), t256(256, 't');
  // `want` holds a target or a full error message. The number of fields is checked before the
  // family, which is why "" is reported for its shape and not for an unknown family. The NUL row
  // builds its string with an explicit length of 8, as a plain literal would end at the NUL.
  struct Case {
    std::string text;
    std::variant<NftSetTarget, std::string> want;
  } cases[] = {
      {"inet#filter#proxy4", NftSetTarget{"filter", "proxy4", NftFamily::Inet}},
      {"ip#t#s", NftSetTarget{"t", "s", NftFamily::Ip}},
      {"ip6#t#s", NftSetTarget{"t", "s", NftFamily::Ip6}},
      {"bridge#t#s", NftSetTarget{"t", "s", NftFamily::Bridge}},
      {"netdev#t#s", NftSetTarget{"t", "s", NftFamily::Netdev}},
      {"ip# t #s ", NftSetTarget{" t ", "s ", NftFamily::Ip}},  // nothing is trimmed
      {"ip#" + t255 + "#s", NftSetTarget{t255, "s", NftFamily::Ip}},
      {"ip#t", "nftset `ip#t`: expected family#table#set"},
      {"ip#t#s#x", "nftset `ip#t#s#x`: expected family#table#set"},
      {"", "nftset ``: expected family#table#set"},
      {"IP#t#s", "nftset `IP#t#s`: unknown family `IP`"},
      {"#t#s", "nftset `#t#s`: unknown family ``"},
      {" ip#t#s", "nftset ` ip#t#s`: unknown family ` ip`"},
      {"ip#t#", "nftset `ip#t#`: empty or oversized table/set name"},
      {"ip##s", "nftset `ip##s`: empty or oversized table/set name"},
      {"ip#" + t256 + "#s", "nftset `ip#" + t256 + "#s`: empty or oversized table/set name"},
      {std::string("ip#t#s\0x", 8),
       "nftset `" + std::string("ip#t#s\0x", 8) + "`: empty or oversized table/set name"},
  };
  for (const auto& c : cases) {
    auto got = NftSetTarget::parse(c.text);
    if (const auto* want = std::get_if<NftSetTarget>(&c.want)) {
      // The streamed error() is evaluated only if the assertion fails, so it is not asked of a
      // result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.text;
    }
  }
}

TEST(NftFamily, Numbers) {
  // These are the Linux NFPROTO_* numbers, so the enumerators cannot be renumbered freely.
  EXPECT_EQ(static_cast<int>(NftFamily::Inet), 1);
  EXPECT_EQ(static_cast<int>(NftFamily::Ip), 2);
  EXPECT_EQ(static_cast<int>(NftFamily::Netdev), 5);
  EXPECT_EQ(static_cast<int>(NftFamily::Bridge), 7);
  EXPECT_EQ(static_cast<int>(NftFamily::Ip6), 10);
  // The text form of each family has to parse back to the same value.
  for (auto f : {NftFamily::Inet, NftFamily::Ip, NftFamily::Netdev, NftFamily::Bridge, NftFamily::Ip6})
    EXPECT_EQ(family_from_text(to_string(f)), f);
}

TEST(NftSetSpec, Table) {
  using Opt = std::optional<std::string_view>;
  using Timeout = std::optional<std::uint64_t>;
  // Family errors quote table and set without the family, so the rows that expect these texts must
  // name the offending target t and s.
  const std::string fam4 = "nftset ipv4 `t#s`: family must be `ip` or `inet`";
  const std::string fam6 = "nftset ipv6 `t#s`: family must be `ip6` or `inet`";
  // The rows fix the order of the checks: IPv4 text, IPv6 text, IPv4 family, IPv6 family, then the
  // timeout. A missing timeout becomes 86400 s, one day, while an explicit 0 stays 0. The ceiling
  // of 315360000 s, or 3650 days, is itself allowed and one second more is refused. With neither
  // target there is no spec, and even a huge timeout raises no error.
  struct Case {
    const char* name;
    Opt ipv4, ipv6;
    Timeout timeout;
    // nullopt: no value; a spec; or an error text.
    std::variant<std::nullopt_t, NftSetSpec, std::string> want;
  } cases[] = {
      {"both inet, default timeout", "inet#filter#proxy4", "inet#filter#proxy6", std::nullopt,
       NftSetSpec{NftSetTarget{"filter", "proxy4", NftFamily::Inet},
                  NftSetTarget{"filter", "proxy6", NftFamily::Inet}, 86400s}},
      {"ipv4 only", "ip#t#s", std::nullopt, 0,
       NftSetSpec{NftSetTarget{"t", "s", NftFamily::Ip}, std::nullopt, 0s}},
      {"ipv6 only at the ceiling", std::nullopt, "ip6#t#s", 315360000,
       NftSetSpec{std::nullopt, NftSetTarget{"t", "s", NftFamily::Ip6}, 315360000s}},
      {"ipv4 of family ip6", "ip6#t#s", std::nullopt, std::nullopt, fam4},
      {"ipv6 of family ip", std::nullopt, "ip#t#s", std::nullopt, fam6},
      {"bridge as ipv4", "bridge#t#s", std::nullopt, std::nullopt, fam4},
      {"netdev as ipv6", std::nullopt, "netdev#t#s", std::nullopt, fam6},
      {"above the ceiling", "ip#t#s", std::nullopt, 315360001,
       "nftset timeout: 315360001s exceeds the 315360000s ceiling"},
      {"neither: timeout not examined", std::nullopt, std::nullopt, 999999999999ULL, std::nullopt},
      {"bad ipv4 text wins over bad ipv6 text", "ip#t", "x#t#s", std::nullopt,
       "nftset `ip#t`: expected family#table#set"},
      {"bad ipv6 text wins over ipv4 family", "ip6#t#s", "ip6#t", std::nullopt,
       "nftset `ip6#t`: expected family#table#set"},
      {"ipv4 family wins over ipv6 family", "ip6#t#s", "ip#u#v", std::nullopt, fam4},
      {"family wins over the ceiling", "ip6#t#s", std::nullopt, 999999999999ULL, fam4},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one tells whether parsing succeeded, the inner one
    // whether there is a spec at all. Having no targets is therefore a success with an empty inner
    // value, and reaching a spec takes two dereferences.
    auto got = NftSetSpec::parse(c.ipv4, c.ipv6, c.timeout);
    if (std::holds_alternative<std::nullopt_t>(c.want)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_FALSE(got->has_value()) << c.name;
    } else if (const auto* spec = std::get_if<NftSetSpec>(&c.want)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      ASSERT_TRUE(got->has_value()) << c.name;
      EXPECT_EQ(**got, *spec) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::get<std::string>(c.want)) << c.name;
    }
  }
}
