#include <gtest/gtest.h>

#include <string>

#include "pendra_service/leak_hint.hpp"

namespace {

using pendra_service::is_direct_leak;
using pendra_service::is_direct_rule;
using pendra_service::is_private_host;

TEST(LeakHint, PrivateHostsAtTheEdgesOfEachRange) {
  struct Case {
    std::string host;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.0", true},          {"10.255.255.255", true},   {"9.255.255.255", false},   {"11.0.0.1", false},
      {"172.16.0.1", true},        {"172.31.255.255", true},   {"172.15.255.255", false},  {"172.32.0.0", false},
      {"192.168.1.1", true},       {"192.169.0.1", false},     {"192.167.255.255", false}, {"127.0.0.1", true},
      {"127.255.0.9", true},       {"128.0.0.1", false},       {"169.254.1.1", true},      {"169.253.1.1", false},
      {"8.8.8.8", false},          {"::1", true},              {"[::1]", true},            {"::2", false},
      {"fc00::1", true},           {"fdff:ffff::1", true},     {"fe00::1", false},         {"fe80::1", true},
      {"febf::1", true},           {"fec0::1", false},         {"fe80::1%eth0", true},     {"[fe80::1%25eth0]", true},
      {"::ffff:10.1.2.3", true},   {"::ffff:8.8.8.8", false},  {"2001:db8::1", false},     {"localhost", true},
      {"LocalHost", true},         {"localhost.", true},       {"printer.local", true},    {"Printer.LOCAL.", true},
      {"foo.localhost", false},    {"local", false},           {"notlocal", false},        {"10.example.com", false},
      {"192.168.example.com", false}, {"example.com", false},  {"", false},                {"10.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_host(c.host), c.local) << c.host;
}

TEST(LeakHint, DirectInAnyCaseAndOnlyForPublicHosts) {
  struct Case {
    std::string rule, host;
    bool leak;
  };
  const Case cases[] = {
      {"Direct", "example.com", true},    {"DIRECT", "example.com", true},   {"direct", "example.com", true},
      {"dIrEcT", "1.1.1.1", true},        {"Proxy", "example.com", false},   {"DIRECT-1", "example.com", false},
      {" DIRECT", "example.com", false},  {"", "example.com", false},        {"DIRECT", "172.16.0.1", false},
      {"Direct", "localhost", false},     {"DIRECT", "printer.local", false}, {"DIRECT", "[fc00::5]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_direct_leak(c.rule, c.host), c.leak) << c.rule << " " << c.host;
    if (c.leak) {
      EXPECT_TRUE(is_direct_rule(c.rule)) << c.rule;
    }
  }
}

}  // namespace
