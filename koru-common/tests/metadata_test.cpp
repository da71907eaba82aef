/*
 * Pins down how a connection's metadata is stored, copied and printed. The string type comes first
 * because a later test leans on its rule that long text sits in a shared block, comparing data()
 * pointers to show that nothing was copied. The Metadata tests then fill objects and compare their
 * JSON, display line and addresses with exact text, so a changed spelling or key order fails them.
 * The rest compare pointers to tell state that copies go on sharing (the process cache) from state
 * that splits on write (the listener route).
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "koru_common/metadata.hpp"

using namespace koru_common;

namespace {
// make_address throws on text that is no address, so a mistyped literal fails the test instead of
// passing as an unset IP.
IpAddr ip(const char* text) { return asio::ip::make_address(text); }
}  // namespace

TEST(CompactText, InlineUpTo23BytesAndSharedBeyond) {
  // One length on each side of the limit: 23 bytes is the longest inline text, 24 the shortest
  // that gets a block.
  const std::string s23(23, 'a'), s24(24, 'b');
  CompactText a(s23), b(s24);
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  EXPECT_EQ(a, s23);
  EXPECT_EQ(b, s24);

  CompactText copy = b;  // shares the block
  EXPECT_EQ(copy.data(), b.data());
  CompactText moved = std::move(copy);
  EXPECT_EQ(moved.data(), b.data());
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  // b lets go of the shared block here while `moved` still holds it, so the 24-byte text has to
  // survive the assignment.
  b = a;
  EXPECT_EQ(b, s23);
  EXPECT_EQ(moved, s24);
  // Source and target are the same block: dropping the old text before taking the new one would
  // lose it.
  moved = moved;  // self-assignment keeps the text
  EXPECT_EQ(moved, s24);
  EXPECT_TRUE(CompactText().empty());
  EXPECT_LT(CompactText("a"), CompactText("b"));
}

TEST(Metadata, DefaultJsonAndDisplay) {
  const Metadata m;
  // Unset addresses and uid print as null, unset names as empty strings, unset GeoIP lists as [].
  // An unset inbound_user has no key at all; the next test shows where inboundUser appears once it
  // is set.
  EXPECT_EQ(m.to_json().dump(),
            R"({"network":"tcp","type":"Http","sourceIP":null,"destinationIP":null,"sourcePort":0,)"
            R"("destinationPort":0,"host":"","dnsMode":"normal","process":"","processPath":"","uid":null,)"
            R"("dscp":0,"sourceGeoIP":[],"destinationGeoIP":[],"sniffHost":"","inboundName":"",)"
            R"("inboundPort":0,"specialProxy":"","rematchName":""})");
  EXPECT_EQ(m.to_string(), ":0 --> :0 (tcp)");
  EXPECT_EQ(fmt::format("{}", m), ":0 --> :0 (tcp)");
}

TEST(Metadata, FullJsonKeepsKeyOrder) {
  Metadata m;
  m.network = NetworkType::Udp;
  m.inbound_type = InboundType::WireGuard;
  m.source_ip = ip("192.168.1.2");
  m.destination_ip = ip("2001:db8::1");
  m.source_port = 50000;
  m.destination_port = 443;
  m.host = "example.com";
  m.dns_mode = DnsMode::FakeIp;
  m.process = "curl.exe";
  m.process_path = "C:\\Program Files\\curl\\curl.exe";
  m.uid = 1000;
  m.dscp = 46;
  m.source_geoip = {"LAN"};
  m.destination_geoip = {"US", "CA"};
  m.sniff_host = "www.example.com";
  m.inbound_name = "mixed";
  m.inbound_port = 7890;
  m.inbound_user = CompactText("alice");
  m.set_listener_route(CompactText("PROXY"), CompactText("sub"));
  m.set_rematch_name("again");
  // Comparing the dumped text is what checks the order: parsing into nlohmann::json would sort the
  // keys and hide a change.
  EXPECT_EQ(m.to_json().dump(),
            R"({"network":"udp","type":"wireguard","sourceIP":"192.168.1.2","destinationIP":"2001:db8::1",)"
            R"("sourcePort":50000,"destinationPort":443,"host":"example.com","dnsMode":"fake-ip",)"
            R"("process":"curl.exe","processPath":"C:\\Program Files\\curl\\curl.exe","uid":1000,"dscp":46,)"
            R"("sourceGeoIP":["LAN"],"destinationGeoIP":["US","CA"],"sniffHost":"www.example.com",)"
            R"("inboundName":"mixed","inboundPort":7890,"inboundUser":"alice","specialProxy":"PROXY",)"
            R"("rematchName":"again"})");
  // The implicit conversion, found by argument-dependent lookup, must give the same object as the
  // member function.
  nlohmann::ordered_json via_adl = m;
  EXPECT_EQ(via_adl, m.to_json());
}

TEST(Metadata, JsonOfNamesThatAreNotUtf8) {
  // a SOCKS domain or a process path may hold any bytes; the JSON text must still serialise
  Metadata m;
  // The literal is split because a hex escape takes in following hex digits: "\xFFb" would be read
  // as one escape that is too large for a char.
  m.host =
      "a\xFF"
      "b.example";
  // 0xC3 opens a two-byte UTF-8 sequence that never gets its second byte.
  m.process_path = "/opt/\xC3";
  m.sniff_host = "ok.example";
  // The first two bytes of a three-byte sequence. They become one replacement character, not one
  // for each byte.
  m.destination_geoip = {CompactText("\xE2\x82")};
  std::string text;
  // dump() throws on invalid UTF-8 by default, so to_json() has to replace the bad bytes before
  // the text is made.
  ASSERT_NO_THROW(text = m.to_json().dump());
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["host"],
            "a\xEF\xBF\xBD"
            "b.example");
  EXPECT_EQ(j["processPath"], "/opt/\xEF\xBF\xBD");
  EXPECT_EQ(j["sniffHost"], "ok.example");
  EXPECT_EQ(j["destinationGeoIP"][0], "\xEF\xBF\xBD");
}

TEST(Metadata, DisplayLine) {
  struct Case {
    const char* src_ip;
    std::uint16_t src_port;
    const char* host;
    const char* dst_ip;
    std::uint16_t dst_port;
    NetworkType net;
    std::string want;
  };
  // The rows fix these rules: a non-empty host takes the place of the destination IP and adds a
  // colon after the source; an IPv6 source is bracketed but an IPv6 destination is not, so
  // 2001:db8::2 with port 53 prints as 2001:db8::2:53; a missing IP leaves just the colon and
  // port.
  const Case cases[] = {
      {"127.0.0.1", 5000, "example.com", nullptr, 443, NetworkType::Tcp,
       "127.0.0.1:5000: --> example.com:443 (tcp)"},
      {"::1", 6000, "", "2001:db8::2", 53, NetworkType::Udp, "[::1]:6000 --> 2001:db8::2:53 (udp)"},
      {"10.0.0.1", 1, "", "1.1.1.1", 80, NetworkType::Tcp, "10.0.0.1:1 --> 1.1.1.1:80 (tcp)"},
      {nullptr, 7, "", nullptr, 8080, NetworkType::Tcp, ":7 --> :8080 (tcp)"},
      {nullptr, 0, "h", "1.1.1.1", 1, NetworkType::Tcp, ":0: --> h:1 (tcp)"},
  };
  for (const auto& c : cases) {
    Metadata m;
    // A null pointer in the row leaves the address unset, which is not the same as 0.0.0.0.
    if (c.src_ip) m.source_ip = ip(c.src_ip);
    m.source_port = c.src_port;
    m.host = c.host;
    if (c.dst_ip) m.destination_ip = ip(c.dst_ip);
    m.destination_port = c.dst_port;
    m.network = c.net;
    EXPECT_EQ(m.to_string(), c.want);
  }
}

TEST(Metadata, RemoteAddressAndSocketAddr) {
  struct Case {
    const char* host;
    const char* dst_ip;
    std::optional<std::string> want;  // display of the address
    bool socket;
  };
  // A non-empty host wins over destination_ip. If it is an IP literal, bracketed or not, the
  // result is a socket address; otherwise it stays a domain, as "[" does. An empty host falls back
  // to the IP, and with neither there is no address.
  const Case cases[] = {
      {"[2001:db8::5]", nullptr, "[2001:db8::5]:8443", true},
      {"[", nullptr, "[:8443", false},
      {"10.1.2.3", "9.9.9.9", "10.1.2.3:8443", true},
      {"[10.1.2.3]", nullptr, "10.1.2.3:8443", true},
      {"example.org", "9.9.9.9", "example.org:8443", false},
      {"", "9.9.9.9", "9.9.9.9:8443", true},
      {"", nullptr, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.host = c.host;
    if (c.dst_ip) m.destination_ip = ip(c.dst_ip);
    m.destination_port = 8443;
    auto a = m.remote_address();
    ASSERT_EQ(a.has_value(), c.want.has_value()) << c.host;
    // The row without an address is settled by the has_value comparison; dereferencing it below
    // would be undefined.
    if (!a) continue;
    EXPECT_EQ(a->to_string(), *c.want);
    EXPECT_EQ(a->is_socket(), c.socket);
    EXPECT_EQ(a->port(), 8443);
  }

  Metadata m;
  // 40 bytes is past the 23-byte inline limit. A shorter name would be stored inside each object,
  // and the pointers below could not be equal.
  m.host = std::string(40, 'x');
  auto a = m.remote_address();
  ASSERT_TRUE(a && a->is_domain());
  EXPECT_EQ(a->domain()->name.data(), m.host.data());  // shared, not copied

  Metadata none;
  none.destination_port = 99;
  // With no destination IP the address is the IPv4 wildcard, and the port is kept.
  EXPECT_EQ(none.destination_socket_addr().to_string(), "0.0.0.0:99");
  none.destination_ip = ip("::1");
  EXPECT_EQ(none.destination_socket_addr().to_string(), "[::1]:99");
  // An address passed in wins over destination_ip and brings its own port: 5 is used, not 99.
  EXPECT_EQ(none.destination_socket_addr(SocketAddr{ip("1.2.3.4"), 5}).to_string(), "1.2.3.4:5");
}

TEST(Metadata, EffectiveHost) {
  struct Case {
    const char* sniff;
    const char* host;
    std::string_view want;
  };
  // The sniffed name is chosen first and trailing dots are stripped afterwards. So "..." wins over
  // host.org for being non-empty, and then shrinks to "" with no second look at the host.
  const Case cases[] = {
      {"", "example.com.", "example.com"},
      {"sniffed.net..", "other.org", "sniffed.net"},
      {"...", "host.org", ""},
      {"", "", ""},
      {"a.b", "c.d.", "a.b"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.sniff_host = c.sniff;
    m.host = c.host;
    EXPECT_EQ(m.effective_host(), c.want) << c.sniff << " " << c.host;
  }
}

TEST(Metadata, ListenerRouteIsCopyOnWrite) {
  Metadata m;
  // Two absent names on a fresh object create no route, and reading the second name then gives ""
  // instead of failing.
  m.set_listener_route(std::nullopt, std::nullopt);
  EXPECT_EQ(m.listener_route(), nullptr);
  EXPECT_EQ(m.listener_route_second(), "");

  m.set_listener_route(std::nullopt, CompactText("only-second"));
  ASSERT_NE(m.listener_route(), nullptr);
  EXPECT_FALSE(m.listener_route()->first);
  // specialProxy shows the first name alone; a route that has just a second name prints as empty.
  EXPECT_EQ(m.to_json()["specialProxy"], "");

  m.set_listener_route(CompactText("A"), CompactText("B"));
  const ListenerRoute* before = m.listener_route();
  const Metadata copy = m;
  // An absent argument leaves the stored name as it was: the first stays "A" while the second goes
  // from "B" to "C". As `copy` shares the pair, m must move to a new one, and `before` stays valid
  // through the copy.
  m.set_listener_route(std::nullopt, CompactText("C"));
  EXPECT_EQ(*m.listener_route()->first, "A");
  EXPECT_EQ(m.listener_route_second(), "C");
  EXPECT_EQ(copy.listener_route_second(), "B");  // the earlier copy keeps the old pair
  EXPECT_EQ(copy.listener_route(), before);

  // Sole holder: changed in place.
  Metadata solo;
  solo.set_listener_route(CompactText("X"), std::nullopt);
  const ListenerRoute* p = solo.listener_route();
  solo.set_listener_route(CompactText("Y"), std::nullopt);
  EXPECT_EQ(solo.listener_route(), p);
  EXPECT_EQ(*solo.listener_route()->first, "Y");
}

TEST(Metadata, RematchNameAndTrackingCopy) {
  Metadata m;
  m.set_rematch_name("r1");
  EXPECT_EQ(m.rematch_name(), "r1");
  // An empty name clears the field, so has_rematch_name() turns false.
  m.set_rematch_name("");
  EXPECT_FALSE(m.has_rematch_name());
  EXPECT_EQ(m.to_json()["rematchName"], "");

  m.network = NetworkType::Udp;
  m.inbound_type = InboundType::Tun;
  m.source_ip = ip("10.0.0.2");
  m.destination_ip = ip("10.0.0.3");
  m.source_port = 1;
  m.destination_port = 2;
  m.host = "h.example";
  m.dns_mode = DnsMode::Mapping;
  m.process = "p";
  m.process_path = "/p";
  m.uid = 7;
  m.dscp = 8;
  m.skip_process_lookup = true;
  m.set_rematch_name("keep");
  m.source_geoip = {"CN"};
  m.destination_geoip = {"US"};
  m.sniff_host = "s";
  m.inbound_name = "in";
  m.inbound_port = 9;
  m.inbound_user = CompactText("u");
  m.set_listener_route(CompactText("L"), std::nullopt);

  // The fields set above are split in two by the copy: those checked down to process_cache are
  // carried over, and the GeoIP lists, sniffed host, inbound details and listener route come back
  // empty. A new field needs a place in one of the groups.
  const Metadata t = m.tracking_copy();
  EXPECT_EQ(t.network, NetworkType::Udp);
  EXPECT_EQ(t.inbound_type, InboundType::Tun);
  EXPECT_EQ(t.source_ip, m.source_ip);
  EXPECT_EQ(t.destination_ip, m.destination_ip);
  EXPECT_EQ(t.source_port, 1);
  EXPECT_EQ(t.destination_port, 2);
  EXPECT_EQ(t.host, "h.example");
  EXPECT_EQ(t.dns_mode, DnsMode::Mapping);
  EXPECT_EQ(t.process, "p");
  EXPECT_EQ(t.process_path, "/p");
  EXPECT_EQ(t.uid, 7u);
  EXPECT_EQ(t.dscp, 8);
  EXPECT_TRUE(t.skip_process_lookup);
  EXPECT_EQ(t.rematch_name(), "keep");
  // The cache object itself is shared, so a process found later through either copy is seen by
  // both.
  EXPECT_EQ(t.process_cache, m.process_cache);
  EXPECT_TRUE(t.source_geoip.empty());
  EXPECT_TRUE(t.destination_geoip.empty());
  EXPECT_TRUE(t.sniff_host.empty());
  EXPECT_TRUE(t.inbound_name.empty());
  EXPECT_EQ(t.inbound_port, 0);
  EXPECT_FALSE(t.inbound_user);
  EXPECT_EQ(t.listener_route(), nullptr);
}

TEST(Metadata, ProcessCacheIsSharedAndSettledOnce) {
  Metadata a;
  // Copying hands on the same cache, while a separately built Metadata gets its own.
  Metadata b = a;
  Metadata fresh;
  EXPECT_NE(fresh.process_cache, a.process_cache);
  EXPECT_EQ(a.process_cache->get(), nullptr);

  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  // Eight threads race to settle the cache through b. Exactly one call may return true, and its
  // result is then read through a. Which thread wins is open, so the check below is on the path
  // they have in common and not on the name.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (b.process_cache->settle(
              ProcessInfo{CompactText(fmt::format("p{}", i)), CompactText("/x"), std::nullopt}))
        ++wins;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  const auto* v = a.process_cache->get();
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->has_value());
  EXPECT_EQ((*v)->path, "/x");

  Metadata c;
  // "Looked up, nothing found" is a result too. get() has three answers: a null pointer before
  // settling, a pointer to an empty optional for no process, and a pointer to a filled one. After
  // the empty result a later settle() is refused.
  EXPECT_TRUE(c.process_cache->settle(std::nullopt));
  ASSERT_NE(c.process_cache->get(), nullptr);
  EXPECT_FALSE(c.process_cache->get()->has_value());
  EXPECT_FALSE(c.process_cache->settle(ProcessInfo{}));
}

TEST(Destination, Display) {
  // The host wins over the IP here as well, but an IPv6 address is bracketed before the port,
  // unlike the destination in Metadata's display line.
  EXPECT_EQ((Destination{"example.com", 80, ip("1.1.1.1")}.to_string()), "example.com:80");
  EXPECT_EQ((Destination{"", 80, std::nullopt}.to_string()), ":80");
  EXPECT_EQ((Destination{"", 80, ip("::1")}.to_string()), "[::1]:80");
  EXPECT_EQ((Destination{"", 80, ip("8.8.8.8")}.to_string()), "8.8.8.8:80");
  Metadata m;
  m.destination_ip = ip("fe80::1");
  m.destination_port = 1;
  EXPECT_EQ(Destination::of(m).to_string(), "[fe80::1]:1");
}
