// Port hopping: the port-set grammar, the intervals between hops on a
// clock the test moves, the destination that follows the hops, and the
// mapping of reply sources back to the server.

#include <gtest/gtest.h>

#include <set>

#include "hysteria2/hop.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using TimePoint = HopState::TimePoint;

const asio::ip::udp::endpoint kServer(asio::ip::make_address("127.0.0.1"), 443);

TEST(Hysteria2Hop, PortSetGrammar) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint16_t>> ports;  // none: hopping off
    bool any;
    const char* error;  // full display, or nullptr
  };
  std::vector<std::uint16_t> all_ports(65535);
  for (std::size_t i = 0; i < all_ports.size(); ++i) all_ports[i] = static_cast<std::uint16_t>(i + 1);
  const Case cases[] = {
      {"  443  ", std::vector<std::uint16_t>{443}, false, nullptr},
      {"443,8443,443", std::vector<std::uint16_t>{443, 8443}, false, nullptr},
      {"20000-20002, 20010", std::vector<std::uint16_t>{20000, 20001, 20002, 20010}, false, nullptr},
      {"+80, 79", std::vector<std::uint16_t>{79, 80}, false, nullptr},
      {"1-65535", all_ports, false, nullptr},
      {"ALL", std::vector<std::uint16_t>{}, true, nullptr},
      {"All", std::vector<std::uint16_t>{}, true, nullptr},
      {" * ", std::vector<std::uint16_t>{}, true, nullptr},
      {"   ", std::nullopt, false, nullptr},
      {"20002-20000", {}, false, "config: invalid hop port range '20002-20000'"},
      {"2000-3000-4000", {}, false, "config: invalid hop port '3000-4000': invalid digit"},
      {"any", {}, false, "config: invalid hop port 'any': invalid digit"},
      {"1-65535,80", {}, false, "config: hop ports '1-65535,80' expand beyond 65535 entries"},
      {"0", {}, false, "config: hop port must be non-zero"},
      {"0-10", {}, false, "config: hop port must be non-zero"},
      {"65536", {}, false, "config: invalid hop port '65536': number too large"},
      {"80,,81", {}, false, "config: invalid hop ports '80,,81'"},
      {"80,", {}, false, "config: invalid hop ports '80,'"},
      {"80- ", {}, false, "config: invalid hop port '': empty input"},
      {"+", {}, false, "config: invalid hop port '+': invalid digit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = parse_hop_ports(kServer, c.text, 0, 0, TimePoint{});
    if (c.error != nullptr) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error().kind(), Hysteria2Error::Kind::Config);
      EXPECT_EQ(state.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(state) << state.error().display();
    if (!c.ports) {
      EXPECT_FALSE(state->has_value());
      continue;
    }
    ASSERT_TRUE(state->has_value());
    EXPECT_EQ((*state)->any_port, c.any);
    EXPECT_EQ((*state)->ports, *c.ports);
    EXPECT_NE((*state)->current_port, 0);
    if (!c.any) {
      EXPECT_TRUE(std::binary_search(c.ports->begin(), c.ports->end(), (*state)->current_port));
    }
  }
}

TEST(Hysteria2Hop, IntervalsOnTheGivenClock) {
  struct Case {
    std::uint64_t min, max;
    std::uint64_t low, high;  // every interval lies here, in whole seconds
  };
  const Case cases[] = {
      {0, 0, 30, 30}, {3, 0, 5, 5}, {10, 5, 10, 10}, {10, 20, 10, 20}, {400000000, 0, kMaxHopInterval, kMaxHopInterval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << "-" << c.max);
    TimePoint now{};
    auto state = parse_hop_ports(kServer, "1000-1009", c.min, c.max, now);
    ASSERT_TRUE(state && state->has_value());
    HopState& hop = **state;
    std::set<std::int64_t> seen;
    const int hops = c.high > 1000 ? 3 : 400;  // ten-year steps would leave the clock's range
    for (int i = 0; i < hops; ++i) {
      const auto interval = hop.next_hop - now;
      ASSERT_EQ(interval % std::chrono::seconds(1), std::chrono::nanoseconds(0));
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
      ASSERT_GE(secs, static_cast<std::int64_t>(c.low));
      ASSERT_LE(secs, static_cast<std::int64_t>(c.high));
      seen.insert(secs);
      now = hop.next_hop;
      hop.hop(now);
    }
    if (c.high - c.low == 10) {
      EXPECT_EQ(seen.size(), 11u);  // every whole second drawn
    }
  }
}

TEST(Hysteria2Hop, DestinationMovesOnlyWhenTheHopTimeHasCome) {
  const TimePoint t0{};
  auto state = parse_hop_ports(kServer, "1000-1999", 10, 10, t0);
  ASSERT_TRUE(state && state->has_value());
  HopState& hop = **state;
  const std::uint16_t first = hop.current_port;
  EXPECT_EQ(hop.destination(t0 + std::chrono::seconds(9)), asio::ip::udp::endpoint(kServer.address(), first));
  EXPECT_EQ(hop.next_hop, t0 + std::chrono::seconds(10));
  std::set<std::uint16_t> ports;
  TimePoint now = t0;
  for (int i = 0; i < 50; ++i) {
    now = hop.next_hop;
    const auto to = hop.destination(now);
    EXPECT_EQ(to.address(), kServer.address());
    EXPECT_EQ(hop.next_hop, now + std::chrono::seconds(10));
    ports.insert(to.port());
  }
  EXPECT_GT(ports.size(), 1u);

  // One port: every hop picks it.
  auto single = parse_hop_ports(kServer, "7000", 0, 0, t0);
  ASSERT_TRUE(single && single->has_value());
  for (int i = 0; i < 10; ++i) {
    (*single)->hop(t0);
    EXPECT_EQ((*single)->current_port, 7000);
  }
}

TEST(Hysteria2Hop, ReplySourcesMapBackToTheServer) {
  auto list = parse_hop_ports(kServer, "5000-5002", 0, 0, TimePoint{});
  auto any = parse_hop_ports(kServer, "all", 0, 0, TimePoint{});
  ASSERT_TRUE(list && list->has_value() && any && any->has_value());
  const auto at = [](const char* ip, std::uint16_t port) {
    return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
  };
  struct Case {
    const char* name;
    const HopState& state;
    asio::ip::udp::endpoint source;
    bool mapped;
  };
  const Case cases[] = {
      {"list, port in the set", **list, at("127.0.0.1", 5001), true},
      {"list, port outside", **list, at("127.0.0.1", 5003), false},
      {"list, another address", **list, at("127.0.0.2", 5001), false},
      {"any, some port", **any, at("127.0.0.1", 61000), true},
      {"any, port 0", **any, at("127.0.0.1", 0), false},
      {"any, another address", **any, at("127.0.0.2", 61000), false},
      {"any, another family", **any, at("::1", 61000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.state.map_source(c.source), c.mapped ? kServer : c.source);
  }
}

}  // namespace
