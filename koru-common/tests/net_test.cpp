/*
 * Checks the parsing of hosts, IP literals and socket addresses, and the reading of the server
 * name from a TLS ClientHello. The text parsers are driven by tables of accepted and refused
 * input. For the sniffer, small builders assemble a valid record from the inside out, and the
 * tests then damage single bytes or lengths in it. The byte offsets used for that depend on the
 * exact layout client_hello() writes, so the two must change together.
 */
#include <gtest/gtest.h>

#include "koru_common/net.hpp"
#include "koru_common/sniffer.hpp"

using namespace koru_common;

namespace {

std::string label(std::size_t n, char c = 'a') { return std::string(n, c); }

// A name of exactly `total` bytes made of 63-byte labels.
std::string name_of_length(std::size_t total) {
  // 253 comes out as three 63-byte labels, three dots and a 61-byte label; 254 ends in a 62-byte
  // label. The labels stay within the limit for both, so length alone decides between them.
  // `total` must be above zero, since back() is called on the result.
  std::string s;
  while (s.size() < total) {
    if (!s.empty()) s.push_back('.');
    s.append(std::min<std::size_t>(63, total - s.size()), 'a');
  }
  if (s.back() == '.') s.back() = 'b';
  return s;
}

}  // namespace

TEST(Net, IsValidHost) {
  struct Case {
    std::string text;
    bool want;
  };
  // A single trailing dot is allowed and does not count towards the 253 bytes. Digits and dots
  // alone must form an IPv4 address, so "123" and "1.2.3.4.5" fail while "1-2.3" passes as a name.
  // Underscores and outer hyphens are accepted; brackets are for IP literals, and zone suffixes
  // and non-ASCII letters are refused.
  const Case cases[] = {
      {"example.com", true},
      {"[2001:db8::1]", true},
      {"2001:db8::1", true},
      {"[1.2.3.4]", true},
      {"10.0.0.1", true},
      {name_of_length(253) + ".", true},
      {name_of_length(253), true},
      {name_of_length(254), false},
      {label(63) + ".com", true},
      {label(64) + ".com", false},
      {"example.com.", true},
      {"example.com..", false},
      {".example.com", false},
      {"a..b", false},
      {"1.2.3.4.5", false},
      {"123", false},
      {"123.", false},
      {"1-2.3", true},
      {"_dmarc.example.com", true},
      {"-lead.trail-", true},
      {"", false},
      {".", false},
      {"[", false},
      {"[]", false},
      {"exa mple.com", false},
      {"bücher.de", false},
      {"host:80", false},
      {"[example.com]", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(net::is_valid_host(c.text), c.want) << c.text;
}

TEST(Net, ParseIpLiteral) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // One pair of brackets is removed, around IPv4 too, and the rest must be an address and nothing
  // else: no port, space, zone, leading zero or missing part. The output is in canonical form, so
  // 2001:DB8::A comes back in lower case.
  const Case cases[] = {
      {"192.168.0.1", "192.168.0.1"},
      {"[192.168.0.1]", "192.168.0.1"},
      {"::1", "::1"},
      {"[::ffff:1.2.3.4]", "::ffff:1.2.3.4"},
      {"2001:DB8::A", "2001:db8::a"},
      {"192.168.0.1:80", std::nullopt},
      {"[::1]:53", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"fe80::1%1", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"example.com", std::nullopt},
      {"[[::1]]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ip = net::parse_ip_literal(c.text);
    ASSERT_EQ(ip.has_value(), c.want.has_value()) << c.text;
    if (ip) {
      EXPECT_EQ(ip->to_string(), *c.want);
      EXPECT_EQ(net::parse_ip_literal(ip->to_string()), ip);  // display parses back
    }
  }
}

TEST(Net, ParseSocketAddrText) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  // The port is what follows the last colon, so the unbracketed "::1:53" is ::1 with port 53,
  // although it would also read as one IPv6 address. A plus sign is accepted, but brackets around
  // IPv4 are not. The 20-digit port does not fit in 64 bits and must be refused, not wrapped into
  // range.
  const Case cases[] = {
      {"127.0.0.1:7890", "127.0.0.1:7890"},
      {"[::1]:53", "[::1]:53"},
      {"::1:53", "[::1]:53"},
      {"127.0.0.1:+80", "127.0.0.1:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:8a", std::nullopt},
      {"example.org:80", std::nullopt},
      {"[1.2.3.4]:80", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"127.0.0.1:99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = net::parse_socket_addr_text(c.text);
    ASSERT_EQ(a.has_value(), c.want.has_value()) << c.text;
    if (a) {
      EXPECT_EQ(a->to_string(), *c.want);
    }
  }
}

TEST(Net, AsciiLowercaseShort) {
  EXPECT_EQ(ascii_lowercase_short("WwW.Example.COM"), "www.example.com");
  // Bytes of multi-byte characters pass through untouched: Ä stays as it is while the S of Straße
  // becomes s.
  EXPECT_EQ(ascii_lowercase_short("ÄÖÜ.Straße"), "ÄÖÜ.straße");  // only A-Z change
  const std::string long_name(40, 'X');
  EXPECT_EQ(ascii_lowercase_short(long_name), std::string(40, 'x'));
}

namespace {

// Appends the low 16 bits, high byte first as TLS lengths are written: 300 becomes 0x01 0x2C.
// Larger sizes would lose their upper bits.
void put16(std::vector<std::uint8_t>& v, std::size_t n) {
  v.push_back(static_cast<std::uint8_t>(n >> 8));
  v.push_back(static_cast<std::uint8_t>(n));
}

// `data` is the bare extension body; client_hello() writes the type and length in front of it.
struct Ext {
  std::uint16_t type;
  std::vector<std::uint8_t> data;
};

// Each entry is a type byte, a 16-bit length and the name, with the length of the whole list in
// front. "x.example" has 9 bytes, so its entry takes 12 and the result 14.
std::vector<std::uint8_t> server_name_ext(const std::vector<std::pair<std::uint8_t, std::string>>& entries) {
  std::vector<std::uint8_t> list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    put16(list, name.size());
    list.insert(list.end(), name.begin(), name.end());
  }
  std::vector<std::uint8_t> out;
  put16(out, list.size());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// A TLS record holding one ClientHello with the given extensions.
std::vector<std::uint8_t> client_hello(const std::vector<Ext>& exts, std::size_t session_id_len = 32) {
  // Built from the innermost part outwards, because each length field needs the finished size of
  // what it covers.
  std::vector<std::uint8_t> body{0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  // The length field is one byte, so session_id_len must stay below 256 to match the bytes that
  // follow.
  body.push_back(static_cast<std::uint8_t>(session_id_len));
  body.insert(body.end(), session_id_len, 0x22);
  put16(body, 4);  // two cipher suites
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.insert(body.end(), {0x01, 0x00});  // compression: null
  std::vector<std::uint8_t> ext_bytes;
  for (const auto& e : exts) {
    put16(ext_bytes, e.type);
    put16(ext_bytes, e.data.size());
    ext_bytes.insert(ext_bytes.end(), e.data.begin(), e.data.end());
  }
  put16(body, ext_bytes.size());
  body.insert(body.end(), ext_bytes.begin(), ext_bytes.end());

  // Handshake type 1 is ClientHello. Its length has 24 bits, written as the top byte and then the
  // lower 16.
  std::vector<std::uint8_t> hs{0x01};
  hs.push_back(static_cast<std::uint8_t>(body.size() >> 16));
  put16(hs, body.size() & 0xffff);
  hs.insert(hs.end(), body.begin(), body.end());

  // The record header takes 5 bytes, which puts the handshake type at index 5; the tests below
  // rely on that.
  std::vector<std::uint8_t> rec{0x16, 0x03, 0x01};
  put16(rec, hs.size());
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

std::optional<std::string> sni(const std::vector<std::uint8_t>& bytes) {
  auto r = sniffer::tls_client_hello_sni(bytes);
  if (!r) return std::nullopt;
  return r->str();
}

}  // namespace

TEST(Sniffer, ClientHelloServerName) {
  const Ext alpn{16, {0x00, 0x03, 0x02, 'h', '2'}};
  const Ext versions{43, {0x02, 0x03, 0x04}};
  const auto plain = client_hello({Ext{0, server_name_ext({{0, "Example.COM"}})}});
  EXPECT_EQ(sni(plain), "example.com");
  // The server name comes last here, so the parser has to step over the other extensions by their
  // lengths.
  EXPECT_EQ(sni(client_hello({alpn, versions, Ext{0, server_name_ext({{0, "late.example"}})}})),
            "late.example");
  EXPECT_EQ(sni(client_hello({Ext{0, server_name_ext({{0, "10.0.0.1"}})}})), "10.0.0.1");
  EXPECT_EQ(sni(client_hello({Ext{0, server_name_ext({{0, "a.example"}})}}, 0)), "a.example");
  EXPECT_EQ(sni(client_hello({alpn, versions})), std::nullopt);
  // First host_name entry decides, even when a later one would be valid;
  // entries of other types are skipped.
  EXPECT_EQ(sni(client_hello({Ext{0, server_name_ext({{0, "bad..name"}, {0, "good.example"}})}})),
            std::nullopt);
  EXPECT_EQ(sni(client_hello({Ext{0, server_name_ext({{7, "junk"}, {0, "good.example"}})}})), "good.example");

  // Cut off before the end of the record.
  auto cut = plain;
  cut.pop_back();
  EXPECT_EQ(sni(cut), std::nullopt);
  // Split over two records: the first record holds only part of the handshake.
  {
    // Drops the 5-byte record header and deals the handshake out again. The first 20 bytes end
    // inside the 32-byte random: 4 of handshake header, 2 of version and 14 of random. No name is
    // expected, as records are not joined.
    std::vector<std::uint8_t> hs(plain.begin() + 5, plain.end());
    const std::size_t first = 20;
    std::vector<std::uint8_t> two{0x16, 0x03, 0x01};
    put16(two, first);
    two.insert(two.end(), hs.begin(), hs.begin() + first);
    two.insert(two.end(), {0x16, 0x03, 0x01});
    put16(two, hs.size() - first);
    two.insert(two.end(), hs.begin() + first, hs.end());
    EXPECT_EQ(sni(two), std::nullopt);
  }
  // Not a handshake record / not a ClientHello / too short.
  auto not_hs = plain;
  not_hs[0] = 23;
  EXPECT_EQ(sni(not_hs), std::nullopt);
  auto server_hello = plain;
  server_hello[5] = 2;
  EXPECT_EQ(sni(server_hello), std::nullopt);
  EXPECT_EQ(sni({0x16, 0x03, 0x01, 0x00}), std::nullopt);
  EXPECT_EQ(sni({}), std::nullopt);
  // A server_name extension whose data runs past the handshake.
  {
    auto bad = client_hello({Ext{0, server_name_ext({{0, "x.example"}})}});
    // The extension is the last thing in the record, so stepping back over its 14 data bytes and
    // the 2-byte length lands on the length's high byte. Setting that to 0x7f turns 14 into 32526,
    // far past the end.
    const std::size_t ext_len_at = bad.size() - server_name_ext({{0, "x.example"}}).size() - 2;
    bad[ext_len_at] = 0x7f;
    EXPECT_EQ(sni(bad), std::nullopt);
  }
  // Every truncation of a valid record gives none (and never reads past the input).
  for (std::size_t n = 0; n < plain.size(); ++n) {
    std::vector<std::uint8_t> prefix(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(sni(prefix), std::nullopt) << n;
  }
}

TEST(Sniffer, ServerNameList) {
  const auto list = server_name_ext({{0, "Mixed.Case.Example"}});
  EXPECT_EQ(sniffer::parse_server_name_list(list)->str(), "mixed.case.example");
  // A name running past the list length.
  auto overrun = list;
  // Cuts the list length from 21 to 19. After the 3-byte entry header that leaves 16 bytes for a
  // name that claims 18.
  overrun[1] = static_cast<std::uint8_t>(overrun[1] - 2);
  EXPECT_EQ(sniffer::parse_server_name_list(overrun), std::nullopt);
  // Invalid UTF-8 / non-ASCII names are refused.
  EXPECT_EQ(sniffer::parse_server_name_list(server_name_ext({{0, "\xff\xfe.example"}})), std::nullopt);
  EXPECT_EQ(sniffer::parse_server_name_list(std::vector<std::uint8_t>{0x00}), std::nullopt);
  // The list claims 5 bytes but just one follows.
  EXPECT_EQ(sniffer::parse_server_name_list(std::vector<std::uint8_t>{0x00, 0x05, 0x00}), std::nullopt);
  EXPECT_EQ(sniffer::parse_server_name_list(server_name_ext({{1, "only.other.type"}})), std::nullopt);
}
