// The SOCKS5 UDP datagram header in both directions.

#include <gtest/gtest.h>

#include "socks5/udp_header.hpp"

namespace koru_listener::socks5_udp {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Socks5UdpHeader, Refusals) {
  // The error texts are compared exactly. The empty name leaves two blanks in its message, where
  // the name would stand. "name cut short" announces five bytes, but four follow, port included.
  // In the non-UTF-8 name, 0xC3 opens a two-byte sequence that 0x28 cannot continue.
  struct Case {
    const char* what;
    Bytes datagram;
    std::string error;
  } cases[] = {
      {"three bytes", {0, 0, 0}, "short UDP request"},
      {"a fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0, 53}, "fragmented UDP datagram not supported"},
      {"IPv4 cut short", {0, 0, 0, 1, 127, 0, 0, 1, 0}, "truncated v4 UDP request"},
      {"no name length", {0, 0, 0, 3}, "missing domain length"},
      {"name cut short", {0, 0, 0, 3, 5, 'a', 'b', 0, 53}, "truncated domain UDP request"},
      {"empty name", {0, 0, 0, 3, 0, 0, 53}, "domain  is not a hostname"},
      {"name with a blank", {0, 0, 0, 3, 3, 'a', ' ', 'b', 0, 53}, "domain a b is not a hostname"},
      {"non-UTF-8 name", {0, 0, 0, 3, 2, 0xC3, 0x28, 0, 53}, "non-utf8 domain"},
      {"IPv6 cut short", Bytes{0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "truncated v6 UDP request"},
      {"unknown type", {0, 0, 0, 7, 1, 2, 3, 4, 5, 6}, "unknown atyp 0x07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_udp_request(c.datagram);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Socks5UdpHeader, DestinationsAndPayloads) {
  // The two reserved bytes are not zero here and the request is still accepted. The port is
  // big-endian, 0x1F90 = 8080, and the header takes 4 + 4 + 2 = 10 bytes, so the payload starts at
  // index 10.
  const Bytes v4{0xAA, 0xBB, 0, 1, 10, 0, 0, 1, 0x1F, 0x90, 'x'};
  auto a = parse_udp_request(v4);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::get<koru_common::IpAddr>(a->destination), asio::ip::make_address("10.0.0.1"));
  EXPECT_EQ(a->port, 8080);
  EXPECT_EQ(a->header_len, 10u);

  // The parser keeps the name's upper case as sent. The header is 4 + 1 + 11 + 2 = 18 bytes, the
  // whole datagram.
  const Bytes name{0, 0, 0, 3, 11, 'E', 'X', 'A', 'M', 'P', 'L', 'E', '.', 'c', 'o', 'm', 0, 53};
  auto b = parse_udp_request(name);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(std::get<std::string>(b->destination), "EXAMPLE.com");
  EXPECT_EQ(b->port, 53);
  EXPECT_EQ(b->header_len, name.size());  // an empty payload is allowed

  Bytes v6{0, 0, 0, 4};
  const auto six = asio::ip::make_address_v6("2001:db8::2").to_bytes();
  v6.insert(v6.end(), six.begin(), six.end());
  v6.insert(v6.end(), {0, 80, 'p'});
  auto c = parse_udp_request(v6);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(std::get<koru_common::IpAddr>(c->destination), asio::ip::make_address("2001:db8::2"));
  // 4 + 16 + 2 bytes; the trailing 'p' is payload and is not counted.
  EXPECT_EQ(c->header_len, 22u);
}

TEST(Socks5UdpHeader, RepliesNameTheSourceAddress) {
  Bytes out;
  const Bytes payload{'h', 'i'};
  encode_reply({asio::ip::make_address("127.0.0.1"), 5353}, payload, out);
  // Port 5353 is 0x14E9, high byte first.
  EXPECT_EQ(out, (Bytes{0, 0, 0, 1, 127, 0, 0, 1, 0x14, 0xE9, 'h', 'i'}));
  out.clear();
  encode_reply({asio::ip::make_address("::1"), 53}, payload, out);
  ASSERT_EQ(out.size(), 4u + 16 + 2 + 2);
  EXPECT_EQ(out[3], 4);
  // The address fills bytes 4 to 19, and ::1 has its one set bit in the last.
  EXPECT_EQ(out[19], 1);
}

}  // namespace
}  // namespace koru_listener::socks5_udp
