// Which destinations come back to one of the core's own listeners: the
// check over a table of listener and destination addresses, and the
// process-wide set the listeners register in.

#include <gtest/gtest.h>

#include <koru_common/own_endpoints.hpp>

namespace {

namespace own_endpoints = koru_common::own_endpoints;
using koru_common::IpAddr;
using koru_common::SocketAddr;

SocketAddr at(const char* ip, std::uint16_t port) { return SocketAddr{asio::ip::make_address(ip), port}; }

// The interface addresses a test machine has: loopback, a LAN address and an
// IPv6 one.
const std::vector<IpAddr> kLocal = {asio::ip::make_address("127.0.0.1"),
                                    asio::ip::make_address("192.168.7.20"),
                                    asio::ip::make_address("fd00::20"), asio::ip::make_address("::1")};

TEST(OwnEndpoints, WhichDestinationsReachAListener) {
  struct Case {
    const char* what;
    SocketAddr listener;
    SocketAddr destination;
    bool reaches;
  };
  const Case cases[] = {
      {"loopback at the listener's port", at("127.0.0.1", 7890), at("127.0.0.1", 7890), true},
      {"another port", at("127.0.0.1", 7890), at("127.0.0.1", 7891), false},
      {"another loopback address", at("127.0.0.1", 7890), at("127.0.0.2", 7890), true},
      {"IPv6 loopback to an IPv4 loopback listener", at("127.0.0.1", 7890), at("::1", 7890), true},
      {"IPv4-mapped loopback", at("127.0.0.1", 7890), at("::ffff:127.0.0.1", 7890), true},
      {"IPv4-mapped listener address", at("::ffff:127.0.0.1", 7890), at("127.0.0.1", 7890), true},
      {"the unspecified address means this host", at("127.0.0.1", 7890), at("0.0.0.0", 7890), true},
      {"loopback listener, a LAN address of the machine", at("127.0.0.1", 7890), at("192.168.7.20", 7890),
       false},
      {"loopback listener, a remote address", at("127.0.0.1", 7890), at("192.0.2.1", 7890), false},
      {"wildcard listener, a LAN address of the machine", at("0.0.0.0", 7890), at("192.168.7.20", 7890),
       true},
      {"wildcard listener, loopback", at("0.0.0.0", 7890), at("127.0.0.1", 7890), true},
      {"wildcard listener, a remote address", at("0.0.0.0", 7890), at("192.0.2.1", 7890), false},
      {"wildcard listener, a local address at another port", at("0.0.0.0", 7890), at("192.168.7.20", 80),
       false},
      {"IPv4 wildcard takes no IPv6", at("0.0.0.0", 7890), at("fd00::20", 7890), false},
      {"IPv6 wildcard, a local IPv6 address", at("::", 7890), at("fd00::20", 7890), true},
      {"IPv6 wildcard, a mapped local IPv4 address", at("::", 7890), at("::ffff:192.168.7.20", 7890), true},
      {"a LAN listener, its own address", at("192.168.7.20", 7890), at("192.168.7.20", 7890), true},
      {"a LAN listener, loopback", at("192.168.7.20", 7890), at("127.0.0.1", 7890), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own_endpoints::reaches(c.listener, c.destination, kLocal), c.reaches) << c.what;
  }
}

TEST(OwnEndpoints, ListenersCountWhileTheyAreRegistered) {
  int reads = 0;
  const auto before = own_endpoints::set_address_source([&] {
    ++reads;
    return kLocal;
  });
  EXPECT_FALSE(own_endpoints::listener_reached(at("127.0.0.1", 47001)));
  {
    const own_endpoints::Registration loopback = own_endpoints::add(at("127.0.0.1", 47001));
    EXPECT_EQ(own_endpoints::listener_reached(at("127.0.0.1", 47001)), at("127.0.0.1", 47001));
    EXPECT_FALSE(own_endpoints::listener_reached(at("127.0.0.1", 47002)));
    EXPECT_EQ(reads, 0) << "no wildcard listener: the interfaces are not read";

    own_endpoints::Registration lan = own_endpoints::add(at("0.0.0.0", 47002));
    EXPECT_EQ(own_endpoints::listener_reached(at("192.168.7.20", 47002)), at("0.0.0.0", 47002));
    EXPECT_FALSE(own_endpoints::listener_reached(at("192.0.2.1", 47002)));
    EXPECT_GE(reads, 1);
    own_endpoints::Registration moved = std::move(lan);
    lan = own_endpoints::Registration();  // the moved-from one removes nothing
    EXPECT_TRUE(own_endpoints::listener_reached(at("192.168.7.20", 47002)));
  }
  EXPECT_FALSE(own_endpoints::listener_reached(at("127.0.0.1", 47001)));
  EXPECT_FALSE(own_endpoints::listener_reached(at("192.168.7.20", 47002)));
  own_endpoints::set_address_source(before);
}

TEST(OwnEndpoints, TheMachinesOwnInterfacesIncludeLoopback) {
  const auto addresses = own_endpoints::local_addresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), asio::ip::make_address("127.0.0.1")),
            addresses.end());
}

}  // namespace
