#include <gtest/gtest.h>

#include "koru_common/inbound_access.hpp"

using namespace koru_common::inbound_access;
using asio::ip::make_address;

namespace {

IpNet net(const char* addr, int prefix) {
  return IpNet{make_address(addr), static_cast<std::uint8_t>(prefix)};
}

}  // namespace

TEST(IpNet, Containment) {
  struct Case {
    IpNet net;
    const char* ip;
    bool in;
  } cases[] = {
      {net("192.168.1.0", 24), "192.168.1.0", true},
      {net("192.168.1.0", 24), "192.168.1.255", true},
      {net("192.168.1.0", 24), "192.168.2.0", false},
      {net("192.168.1.77", 24), "192.168.1.3", true},  // host bits of the entry are ignored
      {net("10.0.0.0", 9), "10.127.255.255", true},
      {net("10.0.0.0", 9), "10.128.0.0", false},
      {net("0.0.0.0", 0), "255.255.255.255", true},
      {net("1.2.3.4", 32), "1.2.3.4", true},
      {net("1.2.3.4", 32), "1.2.3.5", false},
      {net("fd00::", 8), "fdff::1", true},
      {net("fd00::", 8), "fe00::1", false},
      {net("2001:db8::", 33), "2001:db8:7fff::1", true},
      {net("2001:db8::", 33), "2001:db8:8000::1", false},
      {net("::", 0), "::1", true},
      {net("::", 0), "1.2.3.4", false},  // families never mix
      {net("0.0.0.0", 0), "::1", false},
      {net("::1", 128), "::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.net.contains(make_address(c.ip)), c.in) << c.ip;
}

TEST(LanAcl, DisallowedWinsAndMappedAddressesAreJudgedAsV4) {
  const LanAcl acl({net("0.0.0.0", 0)}, {net("192.168.1.0", 24)});
  EXPECT_TRUE(acl.allows(make_address("192.168.2.7")));
  EXPECT_FALSE(acl.allows(make_address("192.168.1.7")));
  EXPECT_FALSE(acl.allows(make_address("::ffff:192.168.1.7")));
  EXPECT_TRUE(acl.allows(make_address("::ffff:192.168.2.7")));
  // Only IPv4 entries: an IPv6 client is refused.
  EXPECT_FALSE(acl.allows(make_address("fe80::1")));
}

TEST(LanAcl, EmptyAllowListAllowsNobody) {
  const LanAcl acl({}, {});
  EXPECT_FALSE(acl.allows(make_address("127.0.0.1")));
  EXPECT_FALSE(acl.allows(make_address("::1")));
  const LanAcl v6({net("fd00::", 8)}, {net("fd00::bad", 128)});
  EXPECT_TRUE(v6.allows(make_address("fd00::1")));
  EXPECT_FALSE(v6.allows(make_address("fd00::bad")));
}

TEST(Authenticator, SkipAuthDoesNotUnmapV4) {
  const Authenticator auth({net("127.0.0.0", 8)}, nullptr);
  EXPECT_TRUE(auth.skips_auth(make_address("127.0.0.1")));
  EXPECT_FALSE(auth.skips_auth(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(auth.skips_auth(make_address("128.0.0.1")));
}

TEST(Authenticator, VerifyIsExact) {
  auto users = std::make_shared<const UserTable>(UserTable{{"alice", "s3cret"}, {"bob", ""}});
  const Authenticator auth({}, users);
  struct Case {
    const char* user;
    std::string_view password;
    bool ok;
  } cases[] = {
      {"alice", "s3cret", true},   {"alice", "s3creT", false},  // differs in the last byte
      {"alice", "s3crett", false},                              // one byte longer
      {"alice", "s3cre", false},   {"Alice", "s3cret", false},  // user names are case-sensitive
      {"carol", "s3cret", false},  {"bob", "", true},          {"bob", std::string_view("\0", 1), false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth.verify(c.user, c.password), c.ok) << c.user << "/" << c.password;
  EXPECT_TRUE(auth.has_users());

  const Authenticator nobody({}, std::make_shared<const UserTable>());
  EXPECT_FALSE(nobody.verify("", ""));
  EXPECT_FALSE(nobody.has_users());
}
