// Outbound interface binding: the binding stack, its log lines and events,
// and the unicast-interface option on real sockets inside a network
// namespace of the test's own (two veth links, the main route on the first).

#include <net/if.h>

#include <regex>

#include <gtest/gtest.h>

#include "koru_common/core_event.hpp"
#include "koru_common/log.hpp"
#include "koru_common/outbound_iface.hpp"
#include "koru_common/socket_protect.hpp"
#include "socket_test_util.hpp"

using namespace koru_common;
using namespace socket_test;
using namespace std::chrono_literals;

namespace {

// A namespace with links "ka" and "kb". 198.51.100.0/24 and 2001:db8::/32
// are routed through both, "ka" preferred; an nftables counter per link
// counts what leaves for port 9.
class TwoLinks {
 public:
  TwoLinks() : ns_("iface") {
    if (!ns_.ok()) return;
    bool ok = true;
    for (const char* l : {"ka", "kb"}) {
      ok &= ns_.ip(fmt::format("link add {} type veth peer name {}p", l, l)) == 0;
      ok &= ns_.ip(fmt::format("link set {} up", l)) == 0 && ns_.ip(fmt::format("link set {}p up", l)) == 0;
    }
    ok &= ns_.ip("addr add 10.201.1.1/24 dev ka") == 0 && ns_.ip("addr add 10.201.2.1/24 dev kb") == 0;
    ok &= ns_.ip("-6 addr add fd00:201:1::1/64 dev ka nodad") == 0;
    ok &= ns_.ip("-6 addr add fd00:201:2::1/64 dev kb nodad") == 0;
    ok &= ns_.ip("route add 198.51.100.0/24 dev ka") == 0;
    ok &= ns_.ip("route add 198.51.100.0/24 dev kb metric 20") == 0;
    ok &= ns_.ip("-6 route add 2001:db8::/32 dev ka metric 100") == 0;
    ok &= ns_.ip("-6 route add 2001:db8::/32 dev kb metric 2000") == 0;
    for (const char* l : {"ka", "kb"}) {
      ns_.ip(fmt::format("neigh add 198.51.100.1 lladdr 02:00:00:00:00:01 dev {} nud permanent", l));
      ns_.ip(fmt::format("neigh add 2001:db8::1 lladdr 02:00:00:00:00:01 dev {} nud permanent", l));
    }
    ok &= ns_.exec("nft add table inet kc") == 0;
    ok &= ns_.exec("nft add chain inet kc out '{ type filter hook output priority 0; }'") == 0;
    for (const char* l : {"ka", "kb"})
      ok &= ns_.exec(fmt::format(
                "nft add rule inet kc out oifname {} meta l4proto '{{udp,tcp}}' th dport 9 counter", l)) == 0;
    ok_ = ok;
  }
  bool ok() const { return ok_; }
  const Netns& ns() const { return ns_; }

  // Packets counted so far on link `l`.
  int sent_on(const std::string& l) const {
    const std::string out = ns_.capture("nft list chain inet kc out");
    std::smatch m;
    std::regex re("oifname \"" + l + "\".*counter packets ([0-9]+)");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : -1;
  }

 private:
  Netns ns_;
  bool ok_ = false;
};

// Sends three datagrams to port 9 of the test destination of `family`.
void send_three(int fd, int family) {
  asio::ip::udp::endpoint to(asio::ip::make_address(family == AF_INET6 ? "2001:db8::1" : "198.51.100.1"), 9);
  for (int i = 0; i < 3; ++i) ::sendto(fd, "x", 1, 0, to.data(), to.size());
}

Fd udp_socket(int family) { return Fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

DialContext on_interface(const std::string& name) {
  DialContext c;
  c.interface_name = std::make_shared<const std::string>(name);
  return c;
}

struct Events {
  std::shared_ptr<std::vector<CoreEvent>> seen = std::make_shared<std::vector<CoreEvent>>();
  Events() {
    auto out = seen;
    set_core_event_sink(
        std::make_shared<const CoreEventSink>([out](const CoreEvent& e) { out->push_back(e); }));
  }
  ~Events() { set_core_event_sink(nullptr); }
};

#define REQUIRE_NETNS(links) \
  if (!(links).ok()) GTEST_SKIP() << "network namespaces are not available here"

}  // namespace

TEST(OutboundIface, BindRefusesBadNamesBeforeAnyPlatformCall) {
  struct Case {
    std::string name;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {"", IoErrorKind::InvalidInput, "outbound interface name is empty"},
      {std::string("et\0h0", 5), IoErrorKind::InvalidInput,
       std::string("outbound interface name 'et\0h0' contains a NUL byte", 51)},
      {"koru-none0", IoErrorKind::NotFound, "outbound interface 'koru-none0' does not exist"},
  };
  for (const Case& c : cases) {
    auto r = outbound_iface::bind(c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_FALSE(outbound_iface::has_effective_binding());
  EXPECT_EQ(outbound_iface::interface_index("lo"), if_nametoindex("lo"));
  EXPECT_FALSE(outbound_iface::interface_index("koru-none0"));
  EXPECT_FALSE(outbound_iface::interface_index(std::string("lo\0", 3)));
}

TEST(OutboundIface, StackOfBindingsAndItsLogLines) {
  TwoLinks links;
  REQUIRE_NETNS(links);
  links.ns().run_inside([&] {
    log::Capture capture;
    auto info = [&](const std::string& text) { return capture.count(log::Level::Info, text) == 1; };
    {
      auto a = outbound_iface::bind("ka");
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_TRUE(info("outbound sockets bound to interface 'ka' (IP_UNICAST_IF)"));
      auto b = outbound_iface::bind("kb");
      ASSERT_TRUE(b);
      EXPECT_TRUE(info("outbound sockets bound to interface 'kb' (IP_UNICAST_IF; supersedes 'ka')"));
      EXPECT_EQ(b->owner(), a->owner() + 1);
      EXPECT_EQ(*outbound_iface::effective_binding()->interface, "kb");
      EXPECT_EQ(outbound_iface::effective_binding()->index, if_nametoindex("kb"));
      { auto drop = std::move(*b); }
      EXPECT_TRUE(info("outbound interface binding restored to 'ka' (IP_UNICAST_IF)"));
      EXPECT_EQ(*outbound_iface::effective_binding()->interface, "ka");
    }
    EXPECT_TRUE(info("outbound interface binding cleared"));
    EXPECT_FALSE(outbound_iface::has_effective_binding());

    capture.clear();
    {
      auto first = outbound_iface::bind("ka");
      auto second = outbound_iface::bind("ka");
      ASSERT_TRUE(first && second);
      EXPECT_EQ(capture.count(log::Level::Debug, "outbound interface binding 'ka' taken over by a new owner"),
                1u);
      { auto drop = std::move(*first); }  // the older one, silently
      auto third = outbound_iface::bind("kb");
      { auto drop = std::move(*second); }  // not the effective one: silent too
      EXPECT_EQ(*outbound_iface::effective_binding()->interface, "kb");
      EXPECT_EQ(capture.count(log::Level::Info, "restored"), 0u);
      EXPECT_EQ(capture.count(log::Level::Info, "cleared"), 0u);
    }
    EXPECT_EQ(capture.count(log::Level::Info, "outbound interface binding cleared"), 1u);
    for (const auto& r : capture.records()) {
      if (r.message.find("interface") != std::string::npos) {
        EXPECT_EQ(r.target, "koru_common::outbound_iface");
      }
    }
  });
}

TEST(OutboundIface, AnnouncementsFollowTheAnnouncedTopOfTheStack) {
  TwoLinks links;
  REQUIRE_NETNS(links);
  links.ns().run_inside([&] {
    Events events;
    auto a = outbound_iface::bind("ka");
    ASSERT_TRUE(a);
    EXPECT_TRUE(events.seen->empty()) << "binding alone announces nothing";
    outbound_iface::announce(*a);
    ASSERT_EQ(events.seen->size(), 1u);
    EXPECT_EQ((*events.seen)[0].kind, "network.interface");
    EXPECT_EQ((*events.seen)[0].message, "Outbound connections bind to 'ka'");
    EXPECT_EQ((*events.seen)[0].fields, (std::map<std::string_view, std::string>{{"interface", "ka"}}));

    auto b = outbound_iface::bind("kb");
    ASSERT_TRUE(b);
    outbound_iface::announce(OutboundIfaceGuard(nullptr, 0));  // no such owner: no change
    EXPECT_EQ(events.seen->size(), 1u) << "an unannounced top keeps the last announcement";
    outbound_iface::announce(*b);
    ASSERT_EQ(events.seen->size(), 2u);
    EXPECT_EQ((*events.seen)[1].message, "Outbound connections bind to 'kb'");
    EXPECT_EQ((*events.seen)[1].fields,
              (std::map<std::string_view, std::string>{{"interface", "kb"}, {"previous", "ka"}}));

    { auto drop = std::move(*b); }
    ASSERT_EQ(events.seen->size(), 3u);
    EXPECT_EQ((*events.seen)[2].message, "Outbound connections bind to 'ka'");
    { auto drop = std::move(*a); }
    ASSERT_EQ(events.seen->size(), 4u);
    EXPECT_EQ((*events.seen)[3].message, "Outbound connections no longer bind to 'ka'");
    EXPECT_EQ((*events.seen)[3].fields, (std::map<std::string_view, std::string>{{"previous", "ka"}}));
  });
}

TEST(OutboundIface, NeverAnnouncedBindingsPublishNothing) {
  TwoLinks links;
  REQUIRE_NETNS(links);
  links.ns().run_inside([&] {
    Events events;
    {
      auto a = outbound_iface::bind("ka");
      auto b = outbound_iface::bind("kb");
      ASSERT_TRUE(a && b);
    }
    EXPECT_TRUE(events.seen->empty());
  });
}

TEST(CoreEvents, LongMessagesAreCutAtACharacterBoundary) {
  struct Case {
    std::string input;
    std::size_t expected_size;
    bool cut;
  } cases[] = {
      {std::string(1024, 'a'), 1024, false},
      {std::string(1025, 'a'), 1024, true},
      {[] {
         std::string s;
         for (int i = 0; i < 600; ++i) s += "\xC3\xA9";
         return s;
       }(),
       1023, true},
  };
  for (const Case& c : cases) {
    const std::string out = limit_event_message(c.input);
    EXPECT_EQ(out.size(), c.expected_size);
    if (c.cut) {
      EXPECT_EQ(out.substr(out.size() - 3), "\xE2\x80\xA6");
      EXPECT_EQ(out.compare(0, out.size() - 3, c.input, 0, out.size() - 3), 0);
    } else {
      EXPECT_EQ(out, c.input);
    }
  }
}

// ---- The socket option on real sockets --------------------------------------

TEST(UnicastInterface, DatagramsLeaveThroughTheBoundLinkInBothFamilies) {
  // The main route goes through "ka"; a socket bound to "kb" must send
  // through "kb". The kernel takes the index in network byte order for both
  // options: the host order would be refused here or pick another link.
  TwoLinks links;
  REQUIRE_NETNS(links);
  for (int family : {AF_INET, AF_INET6}) {
    const int ka_before = links.sent_on("ka"), kb_before = links.sent_on("kb");
    ASSERT_TRUE(links.ns().run_inside([&] {
      Fd plain = udp_socket(family);
      send_three(plain.get(), family);
      Fd bound = udp_socket(family);
      auto r = outbound_iface::set_unicast_if(bound.get(), family, if_nametoindex("kb"));
      ASSERT_TRUE(r) << r.error().message();
      send_three(bound.get(), family);
    }));
    EXPECT_EQ(links.sent_on("ka") - ka_before, 3) << family;
    EXPECT_EQ(links.sent_on("kb") - kb_before, 3) << family;
  }
}

TEST(UnicastInterface, TcpConnectionsLeaveThroughTheBoundLinkInBothFamilies) {
  // The unicast-interface options alone steer only datagrams here; a stream
  // socket must still send its SYN through the bound link.
  TwoLinks links;
  REQUIRE_NETNS(links);
  for (int family : {AF_INET, AF_INET6}) {
    const int ka_before = links.sent_on("ka"), kb_before = links.sent_on("kb");
    ASSERT_TRUE(links.ns().run_inside([&] {
      Fd bound(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      auto r = outbound_iface::set_unicast_if(bound.get(), family, if_nametoindex("kb"));
      ASSERT_TRUE(r) << r.error().message();
      asio::ip::tcp::endpoint to(asio::ip::make_address(family == AF_INET6 ? "2001:db8::1" : "198.51.100.1"),
                                 9);
      // In progress; the SYN is out.
      (void)::connect(bound.get(), to.data(), static_cast<socklen_t>(to.size()));
    }));
    EXPECT_EQ(links.sent_on("ka") - ka_before, 0) << family;
    EXPECT_GE(links.sent_on("kb") - kb_before, 1) << family;
  }
}

TEST(UnicastInterface, PerDialNameReplacesTheProcessWideBinding) {
  TwoLinks links;
  REQUIRE_NETNS(links);
  const asio::ip::address dest = asio::ip::make_address("198.51.100.1");
  const int ka_before = links.sent_on("ka"), kb_before = links.sent_on("kb");
  links.ns().run_inside([&] {
    auto guard = outbound_iface::bind("kb");
    ASSERT_TRUE(guard);
    Fd process_wide = udp_socket(AF_INET);
    ASSERT_TRUE(socket_protect::bind_socket_to_interface(process_wide.get(), AF_INET, dest, DialContext{}));
    send_three(process_wide.get(), AF_INET);  // 3 on kb
    Fd per_dial = udp_socket(AF_INET);
    ASSERT_TRUE(socket_protect::bind_socket_to_interface(per_dial.get(), AF_INET, dest, on_interface("ka")));
    send_three(per_dial.get(), AF_INET);  // 3 on ka, not combined with kb
  });
  EXPECT_EQ(links.sent_on("kb") - kb_before, 3);
  EXPECT_EQ(links.sent_on("ka") - ka_before, 3);
}

TEST(UnicastInterface, ProtectedUdpSocketsOfTheSocketLayerUseTheBinding) {
  TwoLinks links;
  REQUIRE_NETNS(links);
  const int kb_before = links.sent_on("kb");
  links.ns().run_inside([&] {
    asio::io_context io;
    auto send_from = [&](asio::awaitable<IoResult<socket_protect::UdpSocket>> op) {
      auto s = run(io, std::move(op));
      ASSERT_TRUE(s && *s) << (s ? s->error().message() : "no result");
      asio::ip::udp::endpoint to(asio::ip::make_address("198.51.100.1"), 9);
      asio::error_code ec;
      for (int i = 0; i < 3; ++i) (*s)->send_to(asio::buffer("x", 1), to, 0, ec);
    };
    send_from(socket_protect::with_dial_context(
        on_interface("kb"), socket_protect::bind_udp_for(asio::ip::make_address("198.51.100.1"))));
    auto guard = outbound_iface::bind("kb");
    ASSERT_TRUE(guard);
    send_from(socket_protect::bind_udp_for(asio::ip::make_address("::ffff:198.51.100.1")));
  });
  EXPECT_EQ(links.sent_on("kb") - kb_before, 6);
}

TEST(UnicastInterface, LoopbackTargetsAreNeverBound) {
  const char* targets[] = {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"};
  for (const char* t : targets) {
    const asio::ip::address target = asio::ip::make_address(t);
    const int family = target.is_v6() ? AF_INET6 : AF_INET;
    Fd fd = udp_socket(family);
    auto r = socket_protect::bind_socket_to_interface(fd.get(), family, target, on_interface("koru-none0"));
    EXPECT_TRUE(r) << t << ": no error even for an interface that does not exist";
    unsigned index = 99;
    socklen_t len = sizeof index;
    if (family == AF_INET && ::getsockopt(fd.get(), IPPROTO_IP, IP_UNICAST_IF, &index, &len) == 0) {
      EXPECT_EQ(index, 0u) << t;
    }
  }
}

TEST(UnicastInterface, PerDialNameErrors) {
  const asio::ip::address target = asio::ip::make_address("198.51.100.1");
  struct Case {
    std::string name;
    IoErrorKind kind;
    std::string message;
  } cases[] = {
      {"", IoErrorKind::InvalidInput, "interface name is empty"},
      {std::string("k\0b", 3), IoErrorKind::InvalidInput,
       std::string("interface name 'k\0b' contains a NUL byte", 40)},
      {"koru-none0", IoErrorKind::NotFound, "interface 'koru-none0' does not exist"},
  };
  for (const Case& c : cases) {
    Fd fd = udp_socket(AF_INET);
    auto r = socket_protect::bind_socket_to_interface(fd.get(), AF_INET, target, on_interface(c.name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(UnicastInterface, WithoutBindingOrContextUdpFollowsTheMainRoute) {
  TwoLinks links;
  REQUIRE_NETNS(links);
  const int ka_before = links.sent_on("ka"), kb_before = links.sent_on("kb");
  links.ns().run_inside([&] {
    asio::io_context io;
    auto s = run(io, socket_protect::bind_udp_for(asio::ip::make_address("198.51.100.1")));
    ASSERT_TRUE(s && *s);
    asio::ip::udp::endpoint to(asio::ip::make_address("198.51.100.1"), 9);
    asio::error_code ec;
    for (int i = 0; i < 3; ++i) (*s)->send_to(asio::buffer("x", 1), to, 0, ec);
  });
  EXPECT_EQ(links.sent_on("ka") - ka_before, 3);
  EXPECT_EQ(links.sent_on("kb") - kb_before, 0);
}

TEST(UnicastInterface, UnknownPerDialInterfaceFailsATcpConnectBeforeAnyPacket) {
  TwoLinks links;
  REQUIRE_NETNS(links);
  const int ka_before = links.sent_on("ka"), kb_before = links.sent_on("kb");
  const int fds_before = count_open_fds();
  links.ns().run_inside([&] {
    asio::io_context io;
    auto r = run(io, socket_protect::with_dial_context(on_interface("koru-none0"),
                                                       socket_protect::connect_protected(SocketAddr{
                                                           asio::ip::make_address("198.51.100.1"), 9})));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind(), IoErrorKind::NotFound);
    EXPECT_EQ(r->error().message(), "interface 'koru-none0' does not exist");
  });
  EXPECT_EQ(links.sent_on("ka") - ka_before, 0);
  EXPECT_EQ(links.sent_on("kb") - kb_before, 0);
  EXPECT_EQ(count_open_fds(), fds_before);
}
