// The sniffer's domain lists.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/sniffer_build.hpp"

namespace {

// Collected domains come back sorted by byte value without repeats, upper and lower case staying
// distinct ("A" before "a"), and a missing list gives the same empty result as an empty one.
TEST(Sniffer, CollectDomains) {
  EXPECT_EQ(koru_config::collect_sniffer_domains(std::vector<std::string>{"b", "a", "b", "A", "ab"}),
            (std::vector<std::string>{"A", "a", "ab", "b"}));
  EXPECT_TRUE(koru_config::collect_sniffer_domains(std::nullopt).empty());
  EXPECT_TRUE(koru_config::collect_sniffer_domains(std::vector<std::string>{}).empty());
}

}  // namespace
