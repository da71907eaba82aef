/*
 * Checks the DNS message codec from both sides: names parsed from text, messages encoded to wire
 * bytes, and wire bytes decoded back. Well-formed messages have to survive an encode and decode
 * unchanged, which the tests check by comparing whole Message values. Handwritten bytes cover what
 * the encoder would not produce, such as bad pointers, cut-off fields and a second OPT record, and
 * there the exact error text is compared. A last test damages a valid response at random and
 * requires either an error with a text or a message that round-trips.
 */
#include <gtest/gtest.h>

#include <random>

#include "koru_dns/message.hpp"

namespace {

using namespace koru_dns::message;

// Dereferences the parse result directly, so it is only for literals that are known to be valid
// names.
Name N(std::string_view text) { return *Name::from_ascii(text); }

TEST(MessageName, TextFormsParseOrAreRefused) {
  struct Case {
    std::string_view text;
    bool ascii_ok;
    // The text always ends in a dot, whether or not the input had one. For refused inputs the
    // field stays empty and is not read.
    std::string_view shown;  // to_string of the ASCII parse
  };
  // The last entry gives its length of 9 explicitly: one control byte, the dot and the seven
  // letters of "example".
  const Case cases[] = {
      {"example.com", true, "example.com."},
      {"Example.COM.", true, "Example.COM."},
      {".", true, "."},
      {"_dmarc.example", true, "_dmarc.example."},
      {"", false, ""},
      {"a..b", false, ""},
      {"has space.example", false, ""},
      {std::string_view("\x01.example", 9), false, ""},
  };
  for (const Case& c : cases) {
    auto n = Name::from_ascii(c.text);
    EXPECT_EQ(n.has_value(), c.ascii_ok) << c.text;
    if (n) {
      EXPECT_EQ(n->to_string(), c.shown);
    }
  }
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 63 is the longest label the wire format can express, because the two top bits of the length
  // byte mark compression pointers and leave six bits for the length.
  EXPECT_TRUE(Name::from_ascii(label63 + ".x"));
  EXPECT_FALSE(Name::from_ascii(label64 + ".x"));
  // 4 labels of 63 bytes need 4 * 64 + 1 = 257 bytes of wire form.
  EXPECT_FALSE(Name::from_ascii(label63 + "." + label63 + "." + label63 + "." + label63));
}

TEST(MessageName, UnicodeLabelsBecomePunycode) {
  EXPECT_EQ(Name::from_unicode("bücher.example")->to_string(), "xn--bcher-kva.example.");
  EXPECT_EQ(Name::from_unicode("例え.テスト")->to_string(), "xn--r8jz45g.xn--zckzah.");
  // ASCII text is taken as it is, letter case included.
  EXPECT_EQ(Name::from_unicode("Mixed.Example")->to_string(), "Mixed.Example.");
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the text cannot be converted and no name
  // comes back.
  EXPECT_FALSE(Name::from_unicode("bad\xff\xfe.example"));
}

TEST(MessageName, ComparisonFoldsAsciiCaseLabelByLabel) {
  EXPECT_TRUE(N("WWW.Example.com").equals_ignore_case(N("www.example.COM")));
  EXPECT_FALSE(N("www.example.com").equals_ignore_case(N("www.example.co")));
  // Both names contain the letters a, b, c in the same order. A comparison that ignored where the
  // labels end would call them equal.
  EXPECT_FALSE(N("ab.c").equals_ignore_case(N("a.bc")));
  // The root label at the end is not counted.
  EXPECT_EQ(N("a.b.c").label_count(), 3u);
}

TEST(MessageCodec, QueryEncodesToTheExpectedBytes) {
  const Message q = make_query(0xBEEF, Question{N("a.bc"), type::AAAA, kClassIn});
  // Byte by byte: the id, flags 0x0100 with only "recursion desired" set, one question and three
  // zero counts. Then come the name as 1 'a' 2 'b' 'c' 0, type 28 for AAAA and class 1.
  const Bytes want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 28, 0, 1};
  EXPECT_EQ(*encode(q), want);
  EXPECT_EQ(*decode(want), q);
}

TEST(MessageCodec, ResponseRoundTripsWithRecordsAndEdns) {
  Message m = make_query(7, Question{N("www.example"), type::A, kClassIn});
  m.header.qr = true;
  m.header.ra = true;
  // The header has only four bits for the code. 16 is 0x10, so the header carries 0 and the OPT
  // record carries 1; without the edns set below the code could not come back as 16.
  m.header.rcode = 16;  // BADVERS needs the OPT record's upper bits
  m.answers.push_back(Record::cname(N("www.example"), 300, N("edge.example")));
  m.answers.push_back(Record::a(N("edge.example"), 60, asio::ip::make_address_v4("192.0.2.7")));
  m.answers.push_back(Record::aaaa(N("edge.example"), 60, asio::ip::make_address_v6("2001:db8::7")));
  m.authorities.push_back(
      Record::soa(N("example"), 900, Soa{N("ns.example"), N("admin.example"), 1, 2, 3, 4, 30}));
  m.edns = Edns{1232, 0, true, {EdnsOption{10, {1, 2, 3, 4, 5, 6, 7, 8}}}};
  auto bytes = encode(m);
  ASSERT_TRUE(bytes);
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().text;
  // This compares the complete message; the lines after it check that the typed accessors can read
  // the data of the decoded records.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->answers[0].target()->to_string(), "edge.example.");
  EXPECT_EQ(back->answers[1].address()->to_string(), "192.0.2.7");
  EXPECT_EQ(back->authorities[0].soa()->minimum, 30u);
  EXPECT_EQ(rcode_name(back->header.rcode), "BADVERS");
}

// A response written by hand with compression pointers everywhere a server
// puts them: question name, answer owners and the CNAME target.
TEST(MessageCodec, CompressionPointersAreFollowedAndRecordsStandAlone) {
  // The offsets in the pointers follow from the sizes: 12 bytes of header and 17 of question put
  // answer 1 at 29. Its owner pointer and fixed fields take 12 more, so its data starts at 41.
  // Inserting a byte before that point shifts the targets 16 and 41.
  const Bytes wire = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,
                      // question at 12: www.example.
                      3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1,
                      // answer 1: owner -> 12, CNAME, data: "cdn" + pointer to "example" at 16
                      0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'c', 'd', 'n', 0xC0, 16,
                      // answer 2: owner -> the CNAME target at 41, A 192.0.2.1
                      0xC0, 41, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 1};
  auto m = decode(wire);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->questions[0].name.to_string(), "www.example.");
  // The pointer inside the record data has been resolved against the whole message, so the target
  // is a full name that no longer depends on the original bytes.
  EXPECT_EQ(m->answers[0].target()->to_string(), "cdn.example.");
  EXPECT_EQ(m->answers[1].name.to_string(), "cdn.example.");
  // Re-encoded without compression, the records still mean the same.
  auto again = decode(*encode(*m));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *m);
}

TEST(MessageCodec, MalformedMessagesAreRefusedNotFollowed) {
  const Bytes header = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  // The header announces one question, so the first byte of the tail is offset 12 of the message.
  // A pointer 0xC0 12 at the start of the tail therefore points at itself.
  const auto with = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  // In the two-pointer loop the label "a" takes offsets 12 and 13 and the pointer at 14 leads to
  // 16, so it is already refused for pointing forwards. In "question cut short" the root name and
  // the type are complete and the class is missing.
  const Case cases[] = {
      {"short header", {0, 1, 0x81}, "message shorter than its 12-byte header"},
      {"pointer to itself", with({0xC0, 12, 0, 1, 0, 1}),
       "name compression pointer does not point backwards"},
      {"pointer forwards", with({0xC0, 20, 0, 1, 0, 1}), "name compression pointer does not point backwards"},
      {"two pointers in a loop", with({1, 'a', 0xC0, 16, 0xC0, 12, 0, 1}),
       "name compression pointer does not point backwards"},
      {"extended label type", with({0x40, 0, 0, 1, 0, 1}), "unsupported label type 0x40"},
      {"name cut short", with({5, 'a', 'b'}), "unexpected end of message in name"},
      {"question cut short", with({0, 0, 1}), "unexpected end of message in question"},
  };
  for (const Case& c : cases) {
    auto m = decode(c.bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().text, c.error) << c.what;
  }
  // A long chain of backward pointers, each to the one before, is cut off.
  // The chain sits in the data of an unknown record; a CNAME points at its end.
  Bytes chain = {0, 1, 0x81, 0x80, 0, 0, 0, 2, 0, 0, 0, 0};
  // With 300 hops the data is 601 bytes long, 0x0259, which is written as the two length bytes 2
  // and 0x59.
  const std::size_t hops = 300;
  const std::size_t rdlen = 1 + 2 * hops;
  chain.insert(chain.end(), {0, 0, 99, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(rdlen >> 8),
                             static_cast<std::uint8_t>(rdlen)});
  // The root byte lands at offset 23, after the 12-byte header and 11 bytes of record header. The
  // first pointer sits at 24 and points to 23, the next at 26 and points to 24, and so on up to
  // 622.
  std::size_t prev = chain.size();
  chain.push_back(0);
  for (std::size_t i = 0; i < hops; ++i) {
    const std::size_t here = chain.size();
    // An offset in a pointer has 14 bits. The largest one here is 622, so its high byte is at most
    // 2 and does not touch the two marker bits.
    chain.push_back(static_cast<std::uint8_t>(0xC0 | (prev >> 8)));
    chain.push_back(static_cast<std::uint8_t>(prev));
    prev = here;
  }
  chain.insert(chain.end(), {0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, static_cast<std::uint8_t>(0xC0 | (prev >> 8)),
                             static_cast<std::uint8_t>(prev)});
  auto m = decode(chain);
  ASSERT_FALSE(m);
  // Each pointer does go backwards, so the rule tested above lets them pass. It takes a separate
  // bound on the number of hops to stop this chain.
  EXPECT_EQ(m.error().text, "name compression loop");
}

TEST(MessageCodec, HttpsRecordParametersAreRead) {
  // An ALPN value is a list of strings with a length byte in front of each, so "h2" is stored as
  // 2, 'h', '2'.
  Svcb svc{1, N("."), {SvcParam{svc_key::Alpn, {2, 'h', '2'}}, SvcParam{svc_key::Ech, {0xAB, 0xCD}}}};
  Message m = make_query(9, Question{N("svc.example"), type::HTTPS, kClassIn});
  m.header.qr = true;
  m.answers.push_back(Record{N("svc.example"), type::HTTPS, kClassIn, 300, svc.encode()});
  auto back = decode(*encode(m));
  ASSERT_TRUE(back);
  auto parsed = back->answers[0].svcb();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->priority, 1);
  EXPECT_TRUE(parsed->target.is_root());
  ASSERT_NE(parsed->find(svc_key::Ech), nullptr);
  EXPECT_EQ(parsed->find(svc_key::Ech)->value, (Bytes{0xAB, 0xCD}));
  // A key that is not in the record gives a null pointer, which is why the Ech result is asserted
  // before it is dereferenced.
  EXPECT_EQ(parsed->find(svc_key::Ipv4Hint), nullptr);
}

TEST(MessageCodec, TwoOptRecordsAreRefused) {
  Message m = make_query(1, Question{N("x.example"), type::A, kClassIn});
  // A default Edns is enough to make the encoder write one OPT record. It ends the message, so
  // bytes appended after it are read as the next additional record.
  m.edns = Edns{};
  Bytes b = *encode(m);
  // Append a second OPT record and count it.
  b[11] = 2;
  // The root name, type 41, a class field of 0x0200, four zero bytes and a data length of zero: a
  // complete OPT record in 11 bytes.
  b.insert(b.end(), {0, 0, 41, 2, 0, 0, 0, 0, 0, 0, 0});
  auto d = decode(b);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "more than one OPT record");
}

// Mutations of a real response, each decoded (never a crash, never a hang
// under the sanitizers); what decodes re-encodes to a message that decodes
// to the same thing.
TEST(MessageCodec, MutatedResponsesDecodeOrFailCleanly) {
  Message m = make_query(0x1111, Question{N("www.example"), type::A, kClassIn});
  m.header.qr = true;
  m.answers.push_back(Record::cname(N("www.example"), 300, N("edge.example")));
  m.answers.push_back(Record::a(N("edge.example"), 60, asio::ip::make_address_v4("192.0.2.7")));
  m.authorities.push_back(
      Record::soa(N("example"), 900, Soa{N("ns.example"), N("h.example"), 1, 2, 3, 4, 5}));
  m.edns = Edns{};
  const Bytes base = *encode(m);
  // The fixed seed makes every run produce the same mutations, so a failure can be repeated.
  std::mt19937 rng(12345);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          // The new size lies between 0 and the current one, so this only cuts the message and may
          // leave it empty.
          b.resize(rng() % (b.size() + 1));
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)), 0xC0);
          break;
        default:
          // Plants the first byte of a compression pointer behind the header. The size check keeps
          // the modulus from being zero when only the header is left.
          if (b.size() > 12) b[12 + rng() % (b.size() - 12)] = 0xC0 | static_cast<std::uint8_t>(rng() % 4);
      }
      // An empty buffer ends the edits of this round, because the next one might take a remainder
      // by its size. The break stands outside the switch and so leaves the loop.
      if (b.empty()) break;
    }
    auto d = decode(b);
    if (!d) {
      EXPECT_FALSE(d.error().text.empty());
      continue;
    }
    ++decoded;
    auto again = encode(*d);
    ASSERT_TRUE(again);
    auto back = decode(*again);
    ASSERT_TRUE(back);
    // The bytes may differ from the mutated input; only the decoded messages have to be equal.
    EXPECT_EQ(*back, *d);
  }
  // Makes sure the round-trip half of the loop has run at least once.
  EXPECT_GT(decoded, 0);
}

}  // namespace
