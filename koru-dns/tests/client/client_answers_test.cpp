// The pure half of the client: response checks, address sets along CNAME
// chains, the merge of two families, and the error texts.

#include <gtest/gtest.h>

#include <random>

#include "koru_dns/client.hpp"
#include "support/dns_test_util.hpp"

namespace {

using namespace koru_dns;
using client::DnsClientError;
using dns_test::name;
using message::Message;
using message::Record;
using resolver::FamilySlot;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }
// The address must be dotted IPv4 text; make_address_v4 throws on anything else.
Record A(const char* owner, std::uint32_t ttl, const char* addr) {
  return Record::a(name(owner), ttl, asio::ip::make_address_v4(addr));
}
Record AAAA(const char* owner, std::uint32_t ttl, const char* addr) {
  return Record::aaaa(name(owner), ttl, asio::ip::make_address_v6(addr));
}
Record CNAME(const char* owner, std::uint32_t ttl, const char* target) {
  return Record::cname(name(owner), ttl, name(target));
}
// ttl and minimum are the two values a negative lifetime is taken from, so only they vary; the
// owner and the other numbers are fixed.
Record SOA(std::uint32_t ttl, std::uint32_t minimum) {
  return Record::soa(name("example"), ttl,
                     message::Soa{name("ns.example"), name("h.example"), 1, 1, 1, 1, minimum});
}

// The ID is fixed, so a reply built from this query matches it until a test changes one of them.
Message query_for(const char* qname, std::uint16_t qtype = message::type::A) {
  return message::make_query(0x4242, message::Question{name(qname), qtype, message::kClassIn});
}

TEST(ClientCheckResponse, FirstFailingCheckDecides) {
  const Message query = query_for("www.example");
  struct Case {
    const char* what;
    // Edits a reply that would pass, so each case differs from a good reply only by what it names.
    std::function<void(Message&)> change;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {"matching", [](Message&) {}, ""},
      {"name in other letter case", [](Message& m) { m.questions[0].name = name("WWW.Example"); }, ""},
      {"other ID", [](Message& m) { m.header.id ^= 1; }, "invalid response: response ID mismatch"},
      {"QR clear, opcode wrong too",
       [](Message& m) {
         // Two checks would fail here. The expected text is that of the QR bit, which shows that
         // it is tested before the opcode.
         m.header.qr = false;
         m.header.opcode = 2;
       },
       "invalid response: received DNS query as response"},
      {"opcode", [](Message& m) { m.header.opcode = 4; }, "invalid response: response opcode mismatch"},
      {"two questions", [](Message& m) { m.questions.push_back(m.questions[0]); },
       "invalid response: response question count mismatch"},
      {"no question", [](Message& m) { m.questions.clear(); },
       "invalid response: response question count mismatch"},
      {"other name", [](Message& m) { m.questions[0].name = name("www.example.net"); },
       "invalid response: response question name mismatch"},
      {"one label more", [](Message& m) { m.questions[0].name = name("a.www.example"); },
       "invalid response: response question name mismatch"},
      {"other type", [](Message& m) { m.questions[0].qtype = message::type::AAAA; },
       "invalid response: response question type mismatch"},
      {"other class", [](Message& m) { m.questions[0].qclass = 3; },
       "invalid response: response question class mismatch"},
      {"error rcode and TC are not checked",
       [](Message& m) {
         // These do not make the reply a wrong answer to the query. The rcode matters later, where
         // answer_addresses turns 2 into Failed.
         m.header.rcode = 2;
         m.header.tc = true;
       },
       ""},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no change carries over into the next one.
    Message reply = dns_test::reply_to(query);
    c.change(reply);
    // The check takes wire bytes, so the edited message is encoded first and has to survive
    // decoding before the checks on its fields run.
    auto checked = client::check_response(dns_test::encode(reply), query);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(checked) << c.what << ": " << (checked ? "" : checked.error().message());
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().message(), c.error) << c.what;
    }
  }
  // No bytes at all fail in the decoder, before any comparison with the query, so the error has
  // the Decode kind and not an "invalid response" text.
  auto empty = client::check_response({}, query);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), DnsClientError::Kind::Decode);
  EXPECT_EQ(empty.error().message(), "dns decode: message shorter than its 12-byte header");
}

// Mutated replies (bytes changed, cut, extended, pointers planted): the check
// never crashes and lets through only what decodes to the query's ID, a
// response with its opcode, and its one question (letter case aside).
TEST(ClientCheckResponse, MutatedRepliesPassOnlyWhenTheyStillAnswerTheQuery) {
  const Message query = query_for("www.example");
  Message full = dns_test::reply_to(query);
  full.answers.push_back(CNAME("www.example", 300, "edge.example"));
  full.answers.push_back(A("edge.example", 60, "192.0.2.7"));
  full.authorities.push_back(SOA(900, 60));
  full.edns = message::Edns{};
  // One seed has records in several sections and EDNS, which gives the mutations names and lengths
  // to damage; the other is a bare reply, where more edits hit the header and question.
  const std::vector<message::Bytes> seeds = {dns_test::encode(full),
                                             dns_test::encode(dns_test::reply_to(query))};
  // A fixed seed: the generator's sequence is set by the standard, so a failing round fails again
  // on the next run.
  std::mt19937 rng(20261231);
  std::size_t passed = 0;
  for (int round = 0; round < 20000; ++round) {
    message::Bytes b = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // A cut can leave zero bytes. The loop must stop then, because the cases below take remainders
    // by b.size().
    for (int e = 0; e < edits && !b.empty(); ++e) {
      switch (rng() % 5) {
        case 0:
          b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          // The new length runs from 0 to the present size, so the message is never extended here.
          b.resize(rng() % (b.size() + 1));
          break;
        case 2:
          // The + 1 lets the new byte also go after the last one.
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % (b.size() + 1)),
                   static_cast<std::uint8_t>(rng()));
          break;
        case 3:
          // The two top bits set mark a compression pointer. The low two bits give the high part
          // of its offset and the byte that follows gives the rest, so targets reach from 0 to
          // 1023. Only bytes after the 12-byte header are hit, and the size test keeps the
          // remainder from being taken by zero.
          if (b.size() > 12) b[12 + rng() % (b.size() - 12)] = 0xC0 | static_cast<std::uint8_t>(rng() % 4);
          break;
        default:
          // Flips a single bit in the header, where the ID, flags and counts are; min keeps the
          // index inside a message cut shorter than 12 bytes.
          b[rng() % std::min<std::size_t>(b.size(), 12)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
    }
    auto checked = client::check_response(b, query);
    // A refusal is a fine outcome for a damaged reply, as long as it gives a reason.
    if (!checked) {
      EXPECT_FALSE(checked.error().message().empty());
      continue;
    }
    ++passed;
    // Decoded again on its own, so the expectations below rest on the bytes and not on what the
    // check reported.
    auto decoded = message::decode(b);
    ASSERT_TRUE(decoded) << "what passes decodes";
    EXPECT_EQ(decoded->header.id, query.header.id);
    EXPECT_TRUE(decoded->header.qr);
    EXPECT_EQ(decoded->header.opcode, query.header.opcode);
    ASSERT_EQ(decoded->questions.size(), 1u);
    EXPECT_TRUE(decoded->questions[0].name.equals_ignore_case(query.questions[0].name));
    EXPECT_EQ(decoded->questions[0].qtype, query.questions[0].qtype);
    EXPECT_EQ(decoded->questions[0].qclass, query.questions[0].qclass);
  }
  // Without this the test could pass with every mutation refused, and the expectations above would
  // never have run.
  EXPECT_GT(passed, 100u) << "the mutations reach the checks after decoding";
}

TEST(ClientAnswerAddresses, CnameChainsLoopsAndConflicts) {
  using K = FamilySlot::Kind;
  struct Case {
    const char* what;
    std::vector<Record> answers;
    K kind;
    std::vector<const char*> addresses;
    // Whole seconds; 0 in the NoData cases, which have no SOA to take a lifetime from.
    std::int64_t ttl;
  };
  // The TTL is the smallest one on the path used: the chain of two gives min(30, 600, 120) = 30,
  // and the stray record with TTL 10 does not lower the 200 of the case after it. Owners match in
  // any letter case. A loop or two different targets for one name yields NoData even though a.cdn
  // has an address in both cases, so the slot never holds a partial guess.
  const std::vector<Case> cases = {
      {"plain",
       {A("www.example", 300, "192.0.2.1"), A("www.example", 60, "192.0.2.2")},
       K::Addresses,
       {"192.0.2.1", "192.0.2.2"},
       60},
      {"chain of two, smallest TTL on the way",
       {CNAME("www.example", 30, "a.cdn"), CNAME("A.cdn", 600, "b.cdn"), A("b.CDN", 120, "192.0.2.9")},
       K::Addresses,
       {"192.0.2.9"},
       30},
      {"records of names off the chain are ignored",
       {CNAME("www.example", 300, "a.cdn"), A("other.example", 10, "192.0.2.66"),
        A("a.cdn", 200, "192.0.2.3")},
       K::Addresses,
       {"192.0.2.3"},
       200},
      {"address of an intermediate name counts",
       {CNAME("www.example", 300, "a.cdn"), A("www.example", 100, "192.0.2.4"), CNAME("a.cdn", 300, "b.cdn")},
       K::Addresses,
       {"192.0.2.4"},
       100},
      {"same CNAME twice keeps the smaller TTL",
       {CNAME("www.example", 300, "a.cdn"), CNAME("www.example", 20, "a.cdn"), A("a.cdn", 100, "192.0.2.5")},
       K::Addresses,
       {"192.0.2.5"},
       20},
      {"loop",
       {CNAME("www.example", 300, "a.cdn"), CNAME("a.cdn", 300, "www.example"), A("a.cdn", 1, "192.0.2.6")},
       K::NoData,
       {},
       0},
      {"conflicting targets",
       {CNAME("www.example", 300, "a.cdn"), CNAME("www.example", 300, "b.cdn"), A("a.cdn", 1, "192.0.2.7")},
       K::NoData,
       {},
       0},
      {"other type only", {AAAA("www.example", 300, "2001:db8::1")}, K::NoData, {}, 0},
  };
  for (const Case& c : cases) {
    Message reply = dns_test::reply_to(query_for("www.example"), c.answers);
    const FamilySlot slot = client::answer_addresses(reply);
    EXPECT_EQ(slot.kind, c.kind) << c.what;
    std::vector<asio::ip::address> want;
    for (const char* a : c.addresses) want.push_back(ip(a));
    // Compares the order too: addresses come out in the order of their records.
    EXPECT_EQ(slot.addresses, want) << c.what;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(slot.ttl).count(), c.ttl) << c.what;
  }
}

TEST(ClientAnswerAddresses, ResponseCodesAndNegativeTtl) {
  using K = FamilySlot::Kind;
  const Message q = query_for("gone.example");
  struct Case {
    const char* what;
    std::uint16_t rcode;
    std::vector<Record> authority;
    K kind;
    std::int64_t ttl;
  };
  // Each SOA offers the smaller of its TTL and minimum, and the smallest offer wins: min(900, 60)
  // = 60 and min(40, 300) = 40 give 40. Without an SOA the lifetime is 0. A failure takes none
  // even when an SOA is there, as SERVFAIL shows.
  const std::vector<Case> cases = {
      {"NXDOMAIN, smallest of TTL and minimum", 3, {SOA(900, 60), SOA(40, 300)}, K::NxDomain, 40},
      {"NXDOMAIN without SOA", 3, {}, K::NxDomain, 0},
      {"NODATA with SOA", 0, {SOA(100, 30)}, K::NoData, 30},
      {"SERVFAIL", 2, {SOA(100, 30)}, K::Failed, 0},
      {"REFUSED", 5, {}, K::Failed, 0},
  };
  for (const Case& c : cases) {
    // The answer section is empty, so the rcode and the authority records alone decide the slot.
    Message reply = dns_test::reply_to(q, {}, c.rcode);
    reply.authorities = c.authority;
    const FamilySlot slot = client::answer_addresses(reply);
    EXPECT_EQ(slot.kind, c.kind) << c.what;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(slot.ttl).count(), c.ttl) << c.what;
  }
  // A question for another type gives no addresses even with A records.
  Message txt =
      dns_test::reply_to(query_for("www.example", message::type::TXT), {A("www.example", 5, "192.0.2.1")});
  // The family follows from the question's type, so an A record with the right owner does not
  // count in a reply to a TXT question.
  EXPECT_EQ(client::answer_addresses(txt).kind, K::NoData);
}

TEST(ClientMergeFamilies, OneResultPerCombination) {
  using K = FamilySlot::Kind;
  // One query per family is needed, because the type in the reply's question decides which
  // addresses are read from it.
  const Message qa = query_for("h.example", message::type::A);
  const Message q6 = query_for("h.example", message::type::AAAA);
  const auto v4 = [&](std::vector<Record> r, std::uint16_t rc = 0) {
    return client::ClientResult<Message>(dns_test::reply_to(qa, std::move(r), rc));
  };
  const auto v6 = [&](std::vector<Record> r, std::uint16_t rc = 0) {
    return client::ClientResult<Message>(dns_test::reply_to(q6, std::move(r), rc));
  };
  // Stands for a query that got no reply at all, unlike a reply whose rcode reports an error.
  const auto io_fail = [](koru_common::IoErrorKind kind, const char* text) {
    return client::ClientResult<Message>(
        koru_common::fail(DnsClientError::io(koru_common::IoError(kind, text))));
  };
  const auto timeout =
      client::ClientResult<Message>(koru_common::fail(DnsClientError::timeout(std::chrono::seconds(5))));
  using IK = koru_common::IoErrorKind;

  struct Case {
    const char* what;
    client::ClientResult<Message> a;
    client::ClientResult<Message> aaaa;
    std::string outcome;  // "error: ..." or "v4 v6 addresses ttl"
  };
  // Turns a whole result into one string, so each case is checked by a single comparison that
  // shows every field on failure.
  const auto show = [](const client::ClientResult<client::FamilyAnswers>& r) {
    if (!r) return "error: " + r.error().message();
    const auto k = [](K kind) {
      // Indexed by the enumerator's number, so the texts must stay in the order of
      // FamilySlot::Kind.
      static const char* names[] = {"addr", "nodata", "nx", "failed", "notasked"};
      return std::string(names[static_cast<int>(kind)]);
    };
    std::string out = k(r->v4.kind) + " " + k(r->v6.kind);
    for (const auto& a : r->addresses) out += " " + a.to_string();
    // The ttl is optional and is printed only when set, so "ttl=0" in an outcome means a present
    // zero.
    if (r->ttl)
      out += " ttl=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*r->ttl).count());
    return out;
  };
  std::vector<Case> cases;
  // IPv4 addresses come first, and the ttl is min(50, 20) = 20.
  cases.push_back({"both answer", v4({A("h.example", 50, "192.0.2.1")}),
                   v6({AAAA("h.example", 20, "2001:db8::1")}), "addr addr 192.0.2.1 2001:db8::1 ttl=20"});
  // NXDOMAIN says that the name does not exist for any type, so it overrides even the addresses of
  // the other family.
  cases.push_back(
      {"A NXDOMAIN decides", v4({}, 3), v6({AAAA("h.example", 20, "2001:db8::1")}), "nx nx ttl=0"});
  // The same holds from the AAAA side: one NXDOMAIN settles the name although the A query failed.
  cases.push_back(
      {"A failed, AAAA NXDOMAIN", io_fail(IK::ConnectionRefused, "refused"), v6({}, 3), "nx nx ttl=0"});
  // NODATA speaks for its own type only. The A side stays unknown, so its error is returned
  // instead of an empty success.
  cases.push_back({"A failed, AAAA NODATA gives the A error", io_fail(IK::ConnectionRefused, "refused"),
                   v6({}), "error: io: refused"});
  // An error on one side does not discard the addresses of the other; the failed family is only
  // marked, and the ttl is that of the A part.
  cases.push_back({"A answered, AAAA timed out: A survives", v4({A("h.example", 50, "192.0.2.1")}), timeout,
                   "addr failed 192.0.2.1 ttl=50"});
  cases.push_back({"both failed: the second error", io_fail(IK::Other, "first"), timeout,
                   "error: query timed out after 5s"});
  // Out of memory is the exception to the rule of the case before, where the second of two errors
  // is reported.
  cases.push_back(
      {"both failed, first out of memory wins", io_fail(IK::OutOfMemory, "oom"), timeout, "error: io: oom"});
  // The AAAA reply has rcode 2, SERVFAIL. It did arrive, so this is a result with a failed slot,
  // whereas the I/O failure beside NODATA above gave an error.
  cases.push_back({"both answered without addresses", v4({}), v6({}, 2), "nodata failed ttl=0"});
  for (Case& c : cases)
    EXPECT_EQ(show(client::merge_family_answers(std::move(c.a), std::move(c.aaaa))), c.outcome) << c.what;
}

TEST(ClientErrors, DisplayTexts) {
  using namespace std::chrono_literals;
  // Durations print in the unit that fits: 250 ms stays in milliseconds, 2500 ms becomes 2.5s and
  // whole seconds have no fraction. The prefix tells the kind of error, and an rcode is shown by
  // its name.
  const std::pair<DnsClientError, const char*> cases[] = {
      {DnsClientError::timeout(5s), "query timed out after 5s"},
      {DnsClientError::timeout(250ms), "query timed out after 250ms"},
      {DnsClientError::timeout(2500ms), "query timed out after 2.5s"},
      {DnsClientError::rcode(2), "upstream returned rcode SERVFAIL"},
      {DnsClientError::invalid_response("no response"), "invalid response: no response"},
      {DnsClientError::proto("x"), "dns proto: x"},
      {DnsClientError::tls("invalid SNI 'a': b"), "tls: invalid SNI 'a': b"},
      {DnsClientError::io(koru_common::IoError(koru_common::IoErrorKind::UnexpectedEof, "early eof")),
       "io: early eof"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(ClientErrors, EchRejectionIsRecognisedByItsExactText) {
  EXPECT_TRUE(
      client::is_ech_rejected("tls handshake: error:10000139:SSL routines:OPENSSL_internal:ECH_REJECTED"));
  // Letter case counts: the same word in small letters is not taken for a rejection. Detection
  // rests on the message text, so a change to how handshake errors are worded can change it.
  EXPECT_FALSE(client::is_ech_rejected("tls handshake: ech_rejected"));
  EXPECT_FALSE(client::is_ech_rejected(""));
}

}  // namespace
