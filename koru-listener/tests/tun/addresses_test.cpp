// The IPv4 address of each device start attempt: the configured one first,
// then steps that keep to the hosts of the configured prefix.

#include <gtest/gtest.h>

#include "tun/addresses.hpp"

namespace koru_listener::tun {
namespace {

TEST(TunAttemptAddress, StepsStayHostsOfTheConfiguredPrefix) {
  struct Case {
    const char* configured;
    std::uint8_t prefix;
    int attempt;
    const char* base;  // the fake-IP gateway, "" for none
    const char* want;
  };
  const Case cases[] = {
      {"198.18.0.1", 16, 0, "198.18.0.1", "198.18.0.1"},  // the first two keep it
      {"198.18.0.1", 16, 1, "198.18.0.1", "198.18.0.1"},
      {"198.18.0.1", 16, 2, "198.18.0.1", "198.18.0.2"},  // away from the gateway
      {"198.18.0.2", 16, 2, "198.18.0.1", "198.18.0.1"},
      {"10.0.0.5", 24, 2, "", "10.0.0.9"},
      {"10.0.0.5", 24, 4, "", "10.0.0.17"},
      {"172.19.0.1", 29, 2, "", "172.19.0.5"},  // a /29 has the hosts .1 to .6
      {"172.19.0.1", 29, 3, "", "172.19.0.3"},
      {"172.19.0.6", 29, 2, "", "172.19.0.4"},
      {"10.0.0.250", 24, 2, "", "10.0.0.254"},  // never .255
      {"10.0.0.250", 24, 3, "", "10.0.0.4"},    // wraps past it, never .0
      {"10.0.0.254", 24, 2, "", "10.0.0.4"},
      {"192.168.1.1", 31, 4, "", "192.168.1.1"},  // nothing to step to
      {"192.168.1.1", 32, 4, "", "192.168.1.1"},
      {"198.18.255.254", 16, 2, "198.18.255.254", "198.18.0.4"},  // the gateway's neighbour is broadcast
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + "/" + std::to_string(c.prefix) + " attempt " +
                 std::to_string(c.attempt));
    std::optional<asio::ip::address> base;
    if (*c.base) base = asio::ip::make_address(c.base);
    const auto got = attempt_address(asio::ip::make_address_v4(c.configured), c.prefix, c.attempt, base);
    EXPECT_EQ(got.to_string(), c.want);
  }
}

}  // namespace
}  // namespace koru_listener::tun
