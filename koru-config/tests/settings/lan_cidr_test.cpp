/*
 * Checks that parse_lan_cidr_entry turns an addr/prefix text into a network with its host bits
 * cleared, or into an error text that quotes the entry. outcome folds both results into a single
 * string, so accepted and refused entries share one table.
 */
#include <gtest/gtest.h>

#include "settings/lan_cidr.hpp"

namespace {

std::string outcome(std::string_view entry) {
  auto net = koru_config::parse_lan_cidr_entry(entry);
  if (!net) return "error: " + net.error();
  return net->network.to_string() + "/" + std::to_string(net->prefix);
}

TEST(LanCidrEntry, EntriesBecomeMaskedNetworksOrOneErrorText) {
  // 2001:db8:ffff::1/33 keeps one bit of the third group, so ffff becomes 8000. A leading plus
  // sign on the prefix is accepted, a minus sign is not, and the entry is not trimmed.
  struct Case {
    const char* entry;
    const char* expected;
  } const cases[] = {
      {"192.168.0.0/16", "192.168.0.0/16"},
      {"::1/128", "::1/128"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"10.0.0.0/+8", "10.0.0.0/8"},
      {"10.0.0.0/32", "10.0.0.0/32"},
      {"fd00::/128", "fd00::/128"},
      {"2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"10.0.0.0/-8", "error: '10.0.0.0/-8': bad prefix length '-8'"},
      {"10.0.0.0/", "error: '10.0.0.0/': bad prefix length ''"},
      {"10.0.0.0/+", "error: '10.0.0.0/+': bad prefix length '+'"},
      {"10.0.0.0/8a", "error: '10.0.0.0/8a': bad prefix length '8a'"},
      {"10.0.0.0/33", "error: '10.0.0.0/33': bad prefix length '33'"},
      {"fd00::/129", "error: 'fd00::/129': bad prefix length '129'"},
      {"10.0.0.0/99999999999999999999",
       "error: '10.0.0.0/99999999999999999999': bad prefix length '99999999999999999999'"},
      {"10.0.0.1", "error: '10.0.0.1' is not a CIDR (expected 'addr/prefix')"},
      {"lan.example/24", "error: 'lan.example/24': bad address (invalid IP address syntax)"},
      {" 10.0.0.0/8", "error: ' 10.0.0.0/8': bad address (invalid IP address syntax)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.entry), c.expected) << c.entry;
}

}  // namespace
