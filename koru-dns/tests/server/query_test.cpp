// The DNS server's synchronous front: which queries are dropped, forwarded or
// answered, the bytes of the hand-built replies, response rules, the UDP
// size limit and the answer without a resolver.

#include <gtest/gtest.h>

#include <random>

#include <koru_common/log.hpp>
#include <koru_dns/server.hpp>
#include <koru_rules/domain_matcher.hpp>

#include "fakeip_memory_store.hpp"
#include "fakeip_setup.hpp"
#include "support/dns_test_util.hpp"

namespace koru_dns::server {
namespace {

using message::Message;
using message::Question;
using resolver::ResponseAction;
using resolver::ResponseRule;
using Bytes = message::Bytes;

// Hands raw query bytes to the server's front and checks what comes back, down to single bytes,
// without sockets. `query` builds a message and `with16` patches its header; handle_query then
// gives a drop, a forward or a reply, which `reply_of` and `decoded` open for inspection. Each
// World holds its own hosts, fake-IP pool, cache and manual clock, so tests do not see one
// another's entries. The answer hook is installed outside any World, so the test that sets it also
// has to remove it.
asio::ip::address ip(const char* t) { return asio::ip::make_address(t); }

// A manual time source stands still until it is advanced, so the TTLs put into a cache do not run
// down during a test.
struct ClockBox {
  std::shared_ptr<koru_common::time::ManualTimeSource> now = std::make_shared<koru_common::time::ManualTimeSource>();
};

// A resolver with hosts, a fake-IP pool over 198.18.0.0/16 (names under
// real.test skipped) and an answer cache on a clock the test drives.
struct World {
  // By default IPv6 is on and names outside the hosts table and the filter get fake addresses; the
  // parameters turn either off for tests that need the steps behind them.
  explicit World(bool ipv6 = true, resolver::EnhancedMode mode = resolver::EnhancedMode::FakeIp) {
    auto hosts = std::make_shared<koru_trie::HostsTable>();
    // insert_lowercased leaves the folding to its caller, so names are written in lower case here.
    // Queries may use any case, as the one for Both.Test does.
    hosts->insert_lowercased("both.test", koru_trie::HostsTarget::Addresses{{ip("10.0.0.1"), ip("fd00::1")}},
                             koru_trie::Duplicate::Replace);
    hosts->insert_lowercased("v4only.test", koru_trie::HostsTarget::Addresses{{ip("10.0.0.7")}},
                             koru_trie::Duplicate::Replace);
    hosts->insert_lowercased("v6only.test", koru_trie::HostsTarget::Addresses{{ip("fd00::7")}},
                             koru_trie::Duplicate::Replace);
    resolver::DnsResolver::Parts parts;
    parts.hosts = hosts;
    parts.ipv6 = ipv6;
    parts.mode = mode;
    parts.settings.clock = clock.now;
    r = std::make_shared<resolver::DnsResolver>(std::move(parts));
    // Only an IPv4 pool is set up, which is why an AAAA query for a faked name gets NODATA.
    r->fake_ip().v4 = *fakeip::FakeIpPool::create({ip("198.18.0.0"), 16},
                                                  std::make_shared<fakeip::MemoryFakeIpStore>(64));
    // In Blacklist mode a matching name is kept out of the pool, so names under real.test go on to
    // the cache and, if not found there, are forwarded.
    r->fake_ip().filter = std::make_shared<const fakeip::FakeIpFilter>(
        fakeip::FakeIpFilter::build({"+.real.test"}, fakeip::FilterMode::Blacklist));
  }
  // Declared before `r` because members are destroyed in reverse order: the clock box outlives the
  // resolver that uses its clock.
  ClockBox clock;
  resolver::DnsResolverPtr r;
};

// With `edns` set the message ends in an OPT record of 11 bytes, a size that later length checks
// subtract and add.
Bytes query(std::string_view name, std::uint16_t qtype, std::uint16_t id = 0x1234, bool edns = false,
            std::uint16_t udp_size = 1232) {
  Message m = message::make_query(id, Question{dns_test::name(name), qtype, message::kClassIn});
  if (edns) {
    message::Edns e;
    e.udp_size = udp_size;
    m.edns = e;
  }
  return dns_test::encode(m);
}

// The query's bytes with the header's bytes `at` and `at + 1` set.
Bytes with16(Bytes b, std::size_t at, std::uint16_t v) {
  // Header fields are in network order, high byte first: 0x8100 at 2 puts 0x81 in byte 2 and 0x00
  // in byte 3. The caller makes sure that at + 1 is within the message.
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
  return b;
}

// Gives null for a drop or a forward. The pointer leads into `o`, so the outcome has to outlive
// it; when it is used on a temporary, everything must be done within the same full expression.
const Reply* reply_of(const QueryOutcome& o) { return std::get_if<Reply>(&o); }

// Bytes that do not decode fail the test but still give an empty Message, so the caller's later
// checks run without touching an empty optional.
Message decoded(const Bytes& b) {
  auto m = message::decode(b);
  EXPECT_TRUE(m.has_value());
  return m ? *m : Message{};
}

TEST(ParseQuestion, ErrorTexts) {
  struct Case {
    // The parser starts behind the 12-byte header, so these bytes begin with the first label's
    // length.
    Bytes after_header;
    const char* error;
  } cases[] = {
      {{}, "DNS question truncated"},
      {{0xC0, 0x0C, 0, 1, 0, 1}, "DNS question label uses pointer/extended encoding"},
      {{0x40, 'a'}, "DNS question label uses pointer/extended encoding"},
      {{3, 'w', 'w'}, "DNS label truncated"},
      {{3, 'w', 'w', 'w'}, "DNS question truncated"},
      {{3, 'w', 'w', 'w', 0}, "DNS question type/class truncated"},
      {{3, 'w', 'w', 'w', 0, 0, 1, 0}, "DNS question type/class truncated"},
  };
  // The cases follow the parser through a question: a length byte with either of its top two bits
  // set is refused at once, a length of 3 needs three more bytes, the name needs its closing zero,
  // and after that come four bytes of type and class, so three are too few.
  for (const auto& c : cases) {
    auto got = parse_question(c.after_header);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
  const Bytes ok = {3, 'W', 'w', 'W', 4, 't', 'e', 's', 't', 0, 0, 28, 0, 1};
  auto q = parse_question(ok);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "WwW.test") << "case kept";
  EXPECT_EQ(q->qtype, 28);
  // `end` is the offset just past the class, counted from the start of the question: 4 + 5 + 1
  // bytes of name and 4 of type and class make 14.
  EXPECT_EQ(q->end, ok.size());
  // A lone zero byte is the root name, which is valid and reads as an empty string.
  auto root = parse_question(Bytes{0, 0, 2, 0, 1});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
}

TEST(HandleQuery, DropsAndHeaderOnlyReplies) {
  World w;
  // The base for the mutations below: byte 2 starts the flags, byte 4 QDCOUNT, byte 10 ARCOUNT,
  // byte 12 is the first label's length and the last two bytes are the class.
  const Bytes a = query("www.test", message::type::A);
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::uint8_t> rcode;  // none: dropped
    // 12 is a bare header; 23 is the header plus an OPT record of 11 bytes. The ARCOUNT cases only
    // raise the count and append no record, so the count alone decides whether OPT is added.
    std::size_t size = 0;
  } cases[] = {
      {"short", Bytes(a.begin(), a.begin() + 11), std::nullopt},
      {"a response", with16(a, 2, 0x8100), std::nullopt},
      {"no question", with16(Bytes(a.begin(), a.begin() + 12), 4, 0), std::nullopt},
      {"pointer label", [&] { Bytes b = a; b[12] = 0xC0; return b; }(), std::nullopt},
      {"opcode 2", with16(a, 2, 0x1100), message::rcode::NotImp, 12},
      {"opcode 2 with ARCOUNT", with16(with16(a, 2, 0x1100), 10, 1), message::rcode::NotImp, 23},
      {"two questions", with16(a, 4, 2), message::rcode::FormErr, 12},
      {"two questions with ARCOUNT", with16(with16(a, 4, 2), 10, 1), message::rcode::FormErr, 23},
      {"class CH", with16(a, a.size() - 2, 3), message::rcode::NotImp, 12},
      {"class ANY", with16(a, a.size() - 2, 255), message::rcode::NotImp, 12},
  };
  for (const auto& c : cases) {
    koru_common::log::Capture capture;
    QueryOutcome out = handle_query(c.bytes, *w.r);
    // Dropped are messages shorter than a header, responses, messages without a question and
    // questions that cannot be parsed. An unknown opcode, a question count of two or a class other
    // than IN gets an error reply.
    if (!c.rcode) {
      EXPECT_TRUE(std::holds_alternative<Drop>(out)) << c.what;
      continue;
    }
    const Reply* r = reply_of(out);
    ASSERT_NE(r, nullptr) << c.what;
    ASSERT_EQ(r->bytes.size(), c.size) << c.what;
    EXPECT_EQ(r->bytes[0], 0x12);
    EXPECT_EQ(r->bytes[1], 0x34);
    // The rcode is the low four bits of byte 3, whose top bit is RA.
    EXPECT_EQ(r->bytes[3] & 0x0F, *c.rcode) << c.what;
    EXPECT_EQ(r->bytes[2] & 0x80, 0x80) << "QR";
    EXPECT_EQ(r->bytes[3] & 0x80, 0x80) << "RA";
    // The reply's question count is zero even where the query had a question, since nothing is
    // echoed after the header.
    EXPECT_EQ(r->bytes[5], 0) << "no question";
    if (c.size == 23) {
      const Bytes opt(r->bytes.end() - 11, r->bytes.end());
      EXPECT_EQ(opt, (Bytes{0, 0, 0x29, 0x02, 0x00, 0, 0, 0, 0, 0, 0})) << c.what;
    }
  }
  koru_common::log::Capture capture;
  // The sender of a malformed question gets no answer, so the debug line is the only trace of it.
  Bytes pointer = a;
  pointer[12] = 0xC0;
  (void)handle_query(pointer, *w.r);
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "DNS query: malformed question section — dropped"));
}

TEST(HandleQuery, AnAddressReplyIsTheQuestionEchoedAndOneRecord) {
  World w;
  // RD and CD set in the query: both copied; AD never.
  const Bytes q = with16(query("Both.Test", message::type::A, 0xBEEF), 2, 0x0130);
  const Reply* r = nullptr;
  QueryOutcome out = handle_query(q, *w.r);
  r = reply_of(out);
  ASSERT_NE(r, nullptr);
  // The flags come out as 0x8190: QR 0x8000, RD 0x0100, RA 0x0080 and CD 0x0010. The query's
  // 0x0130 also had AD, 0x0020, which is left out.
  Bytes expected = {0xBE, 0xEF, 0x81, 0x90, 0, 1, 0, 1, 0, 0, 0, 0};
  // The question is copied byte for byte, so the client gets back its own spelling, Both.Test,
  // though the lookup ignored case.
  expected.insert(expected.end(), q.begin() + 12, q.end());
  // The record's name is a pointer to offset 12, where the echoed question starts, so its size
  // does not depend on the name: 12 bytes plus the 4 of the address, 16 in all.
  const Bytes record = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1};
  expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(r->bytes, expected);
  EXPECT_FALSE(r->event) << "no hook installed";

  // AAAA: 28 bytes more than the echo, and with EDNS the OPT record closes it.
  const Bytes q6 = query("both.test", message::type::AAAA, 7, true);
  out = handle_query(q6, *w.r);
  r = reply_of(out);
  ASSERT_NE(r, nullptr);
  // Takes the query's own OPT off its length. both.test gives a query of 12 + 15 + 11 = 38 bytes,
  // so the echo is 27 and the whole reply 27 + 28 + 11 = 66.
  const std::size_t echo = 12 + (q6.size() - 12 - 11);
  EXPECT_EQ(r->bytes.size(), echo + 28 + 11);
  const Message m = decoded(r->bytes);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].address(), ip("fd00::1"));
  ASSERT_TRUE(m.edns);
  // Local answers advertise 512, whatever size the query offered; replies made by a response rule
  // advertise 1232.
  EXPECT_EQ(m.edns->udp_size, 512);
}

TEST(HandleQuery, LocalAnswersInOrder) {
  using Kind = std::uint8_t;
  enum : Kind { kAddress, kNoData, kNxDomain, kForward };
  World w;
  const auto v4 = w.r->fake_ip().v4;
  w.r->cache().lookup_merge("cached.test", resolver::QueryFamilies::ipv4(), cache::AnswerKind::Addresses,
                            {ip("192.0.2.80")}, std::chrono::milliseconds(400), "test");
  // real.test names skip the pool, so what is cached for them shows in the reply instead of a fake
  // address.
  w.r->cache().lookup_merge("www.real.test", resolver::QueryFamilies::ipv4(), cache::AnswerKind::Addresses,
                            {ip("192.0.2.81")}, std::chrono::seconds(30), "test");
  w.r->cache().lookup_merge("gone.real.test", resolver::QueryFamilies::ipv4(), cache::AnswerKind::NxDomain, {},
                            std::chrono::seconds(30), "test");
  // With IPv6 off an AAAA query is still answered if a hosts entry has an IPv6 address, but a
  // faked name gets NODATA.
  World v6_off(false);
  struct Case {
    const char* what;
    const World& world;
    const char* name;
    std::uint16_t qtype;
    Kind kind;
    // For the fake-IP case the address is allocated while the table is built, before the query is
    // handled, so the case also shows that a name keeps the address it was given first.
    std::optional<asio::ip::address> address{};
    std::uint32_t ttl = 0;
  } cases[] = {
      {"hosts A", w, "v4only.test", message::type::A, kAddress, ip("10.0.0.7"), 60},
      {"hosts with only IPv4, AAAA", w, "v4only.test", message::type::AAAA, kNoData},
      {"hosts IPv6 while IPv6 is off", v6_off, "v6only.test", message::type::AAAA, kAddress, ip("fd00::7"), 60},
      {"IPv6 off, a faked name", v6_off, "faked.test", message::type::AAAA, kNoData},
      {"fake-IP", w, "faked.test", message::type::A, kAddress, v4->lookup_or_allocate("faked.test"), 1},
      {"fake-IP pool without IPv6", w, "faked.test", message::type::AAAA, kNoData},
      {"skipped, cached", w, "www.real.test", message::type::A, kAddress, ip("192.0.2.81"), 30},
      {"skipped, cached NXDOMAIN", w, "gone.real.test", message::type::A, kNxDomain},
      {"skipped, unknown", w, "new.real.test", message::type::A, kForward},
      {"other types", w, "faked.test", message::type::TXT, kForward},
  };
  // A hosts entry settles its name for both address types: v4only.test gives NODATA for AAAA and
  // is not passed on. Types other than A and AAAA are forwarded, even for a name the pool would
  // fake.
  for (const auto& c : cases) {
    const Bytes q = query(c.name, c.qtype);
    QueryOutcome out = handle_query(q, *c.world.r);
    if (c.kind == kForward) {
      EXPECT_TRUE(std::holds_alternative<Forward>(out)) << c.what;
      continue;
    }
    const Reply* r = reply_of(out);
    ASSERT_NE(r, nullptr) << c.what;
    const Message m = decoded(r->bytes);
    // NODATA is NOERROR without answers; only NXDOMAIN changes the rcode. Both still echo the
    // question.
    EXPECT_EQ(m.header.rcode, c.kind == kNxDomain ? message::rcode::NxDomain : message::rcode::NoError) << c.what;
    ASSERT_EQ(m.questions.size(), 1u) << c.what;
    if (c.kind != kAddress) {
      EXPECT_TRUE(m.answers.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(m.answers.size(), 1u) << c.what;
    EXPECT_EQ(m.answers[0].address(), c.address) << c.what;
    // Hosts answers carry 60 and fake addresses 1. A cached answer carries what is left of its
    // time, here the full 30 since the clock has not moved.
    EXPECT_EQ(m.answers[0].ttl, c.ttl) << c.what;
  }
  // A cached answer with 0.4 s left goes out with TTL 1.
  const Message cached = decoded(reply_of(handle_query(query("cached.test", message::type::A), *w.r))->bytes);
  ASSERT_EQ(cached.answers.size(), 1u);
  EXPECT_EQ(cached.answers[0].ttl, 1u);
}

// The front in storage kept from query to query, as the UDP loops use it:
// each outcome and reply is handle_query's, though a longer reply, a longer
// name or another outcome came before, and the local answers write into the
// storage the first one made (no new buffer for the reply or the name).
TEST(HandleQuery, AnswersInKeptStorageAreHandleQuerysWhateverCameBefore) {
  World w;
  w.r->cache().lookup_merge("a-rather-long-cached-name.example.test", resolver::QueryFamilies::ipv4(),
                            cache::AnswerKind::Addresses, {ip("192.0.2.80")}, std::chrono::seconds(30), "test");
  w.r->cache().lookup_merge("c.real.test", resolver::QueryFamilies::ipv4(), cache::AnswerKind::Addresses,
                            {ip("192.0.2.81")}, std::chrono::seconds(30), "test");
  w.r->cache().lookup_merge("gone.real.test", resolver::QueryFamilies::ipv4(), cache::AnswerKind::NxDomain, {},
                            std::chrono::seconds(30), "test");
  // The longest name and an OPT record come first, so bytes or characters left over from it would
  // show in the shorter replies that follow.
  const std::vector<Bytes> queries = {
      query("a-rather-long-cached-name.example.test", message::type::A, 1, true),
      query("c.real.test", message::type::A, 2),
      query("gone.real.test", message::type::A, 3, true),
      query("v4only.test", message::type::AAAA, 4),
      query("faked.test", message::type::A, 5),
      query("new.real.test", message::type::A, 6),
      query("faked.test", message::type::TXT, 7),
      with16(query("v4only.test", message::type::A, 8), 2, 0x7800),  // opcode 15
      with16(query("v4only.test", message::type::A, 9), 4, 2),       // two questions
      Bytes(5, 0),
      query("v4only.test", message::type::A, 10),
  };
  ParsedQuestion question;
  Bytes reply;
  // Room is made before the pointers below are taken, and is ample: the longest name has 38
  // characters, and the reply to it is 83 bytes long. A changed pointer therefore means that a new
  // buffer was made, not that the old one was too small.
  reply.reserve(512);
  question.name.reserve(64);
  const std::uint8_t* const buffer = reply.data();
  const char* const name = question.name.data();
  // The second pass lets the first queries run after all the others, with storage that has seen
  // every outcome.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Bytes& q : queries) {
      SCOPED_TRACE("query " + std::to_string(&q - queries.data()) + ", pass " + std::to_string(pass));
      const QueryOutcome expected = handle_query(q, *w.r);
      const FrontOutcome got = answer_in_place(q, *w.r, question, reply);
      // Comparing indexes relies on both outcome types listing their alternatives in the same
      // order.
      ASSERT_EQ(got.index(), expected.index());
      const Reply* r = reply_of(expected);
      // A drop or a forward has no reply, so the content of `reply` is not looked at then.
      if (r == nullptr) continue;
      EXPECT_EQ(reply, r->bytes);
      EXPECT_EQ(std::get<Answered>(got).event.has_value(), r->event.has_value());
      const std::uint16_t id = q.size() >= 2 ? std::uint16_t(q[0] << 8 | q[1]) : 0;
      // IDs 1 to 5 and 10 are answered from hosts, cache or pool. 6 and 7 are forwarded, and 8 and
      // 9 get error replies, for which only the bytes are compared. The five-byte query has ID 0
      // but was dropped and never gets here.
      if (id <= 5 || id == 10) {
        EXPECT_EQ(reply.data(), buffer) << "a local answer writes into the kept reply";
        EXPECT_EQ(question.name.data(), name) << "a name within the kept room is read into it";
      }
    }
  }
}

TEST(HandleQuery, AnArcountWithoutOptStillGetsOpt512) {
  World w;
  Message m = message::make_query(9, Question{dns_test::name("v4only.test"), message::type::A, message::kClassIn});
  // An ordinary A record brings ARCOUNT to 1 without any EDNS in the query; the front goes by the
  // count and adds OPT all the same.
  m.additionals.push_back(message::Record::a(dns_test::name("x.test"), 5, ip("192.0.2.1").to_v4()));
  const Bytes q = dns_test::encode(m);
  const QueryOutcome out = handle_query(q, *w.r);
  const Reply* r = reply_of(out);
  ASSERT_NE(r, nullptr);
  const Bytes opt(r->bytes.end() - 11, r->bytes.end());
  EXPECT_EQ(opt, (Bytes{0, 0, 0x29, 0x02, 0x00, 0, 0, 0, 0, 0, 0}));
}

TEST(HandleQuery, ResponseRules) {
  World w(true, resolver::EnhancedMode::Normal);
  const auto names = [](std::initializer_list<const char*> ps) {
    koru_trie::DomainTrie<> t;
    for (const char* p : ps) t.insert_lowercased(p);
    return koru_rules::domain_matcher::trie_set(std::move(t));
  };
  std::vector<ResponseRule> rules;
  // An empty type list does not limit the types: the refused.test rule answers both MX and A
  // queries below.
  rules.push_back({{}, ResponseAction::Address, ip("2001:db8::9"), 300, names({"v6addr.test"})});
  rules.push_back({{}, ResponseAction::Refused, std::nullopt, std::nullopt, names({"refused.test"})});
  rules.push_back({{message::type::TXT}, ResponseAction::FakeIp, std::nullopt, std::nullopt, names({"txt.test"})});
  rules.push_back({{}, ResponseAction::Address, ip("192.0.2.55"), std::nullopt, names({"+.rule.test", "both.test"})});
  w.r->install_response_rules(std::move(rules));

  // An IPv6 address for an A query: NOERROR, nothing answered.
  Message m = decoded(reply_of(handle_query(query("v6addr.test", message::type::A), *w.r))->bytes);
  EXPECT_EQ(m.header.rcode, message::rcode::NoError);
  EXPECT_TRUE(m.answers.empty());
  // With EDNS the rule's reply advertises 1232.
  m = decoded(reply_of(handle_query(query("refused.test", message::type::MX, 1, true), *w.r))->bytes);
  EXPECT_EQ(m.header.rcode, message::rcode::Refused);
  ASSERT_TRUE(m.edns);
  EXPECT_EQ(m.edns->udp_size, 1232);
  // fake-ip on TXT is not an answer: the query goes on and is forwarded.
  EXPECT_TRUE(std::holds_alternative<Forward>(handle_query(query("txt.test", message::type::TXT), *w.r)));
  // "address" with a TTL not written: 60.
  m = decoded(reply_of(handle_query(query("www.rule.test", message::type::A), *w.r))->bytes);
  ASSERT_EQ(m.answers.size(), 1u);
  EXPECT_EQ(m.answers[0].address(), ip("192.0.2.55"));
  // The rule left its TTL empty, so the default of 60 is used, in contrast to the 300 written in
  // the first rule.
  EXPECT_EQ(m.answers[0].ttl, 60u);
  // Hosts entries come before rules for A and AAAA.
  m = decoded(reply_of(handle_query(query("both.test", message::type::A), *w.r))->bytes);
  ASSERT_EQ(m.answers.size(), 1u);
  // both.test is also in the last rule, which would have given 192.0.2.55.
  EXPECT_EQ(m.answers[0].address(), ip("10.0.0.1"));
  // EDNS version 1 on a query a rule answers: BADVERS (16, upper bits in OPT).
  Message v1 = message::make_query(3, Question{dns_test::name("refused.test"), message::type::A, message::kClassIn});
  v1.edns = message::Edns{};
  v1.edns->version = 1;
  m = decoded(reply_of(handle_query(dns_test::encode(v1), *w.r))->bytes);
  // The header has room for four bits of rcode only. 16 is split into 1 in the OPT record's upper
  // bits and 0 in the header, and decoding joins them: 1 * 16 + 0.
  EXPECT_EQ(m.header.rcode, 16);
  // Without a matching rule the version is never looked at.
  Message v1_hosts = v1;
  v1_hosts.questions[0].name = dns_test::name("both.test");
  // The same version 1 on a name from the hosts table still gets a reply, since that path answers
  // before any rule is tried.
  EXPECT_NE(reply_of(handle_query(dns_test::encode(v1_hosts), *w.r)), nullptr);
}

TEST(AnswerHookEvent, HostsAnswersReportAndFakeIpAnswersNever) {
  World w;
  std::vector<std::string> seen;
  answer_hook::install(std::make_shared<answer_hook::Hook>(
      [&](std::string_view name, const asio::ip::address& a, std::chrono::nanoseconds ttl) {
        // The TTL reaches the hook in nanoseconds, so the 60 s of a hosts answer reads
        // 60000000000.
        seen.push_back(fmt::format("{} {} {}", name, a.to_string(), ttl.count()));
      }));
  QueryOutcome hosts = handle_query(query("v4only.test", message::type::A), *w.r);
  QueryOutcome fake = handle_query(query("faked.test", message::type::A), *w.r);
  ASSERT_TRUE(reply_of(hosts) && reply_of(hosts)->event);
  EXPECT_FALSE(reply_of(fake)->event);
  // handle_query only attaches the event to the reply; the hook runs when the caller invokes it.
  // The single entry in `seen` shows that it was not also called during the query.
  answer_hook::invoke(std::move(*std::get<Reply>(hosts).event));
  EXPECT_EQ(seen, (std::vector<std::string>{"v4only.test 10.0.0.7 60000000000"}));

  // A hook that throws is contained and logged.
  answer_hook::install(std::make_shared<answer_hook::Hook>(
      [](std::string_view, const asio::ip::address&, std::chrono::nanoseconds) { throw std::runtime_error("no"); }));
  koru_common::log::Capture capture;
  QueryOutcome again = handle_query(query("v4only.test", message::type::A), *w.r);
  answer_hook::invoke(std::move(*std::get<Reply>(again).event));
  EXPECT_EQ(capture.count(koru_common::log::Level::Error, "dns answer hook failed unexpectedly"), 1u);
  // The hook would otherwise stay installed for later tests in the same process, where replies are
  // expected to carry no event.
  answer_hook::install(nullptr);
  EXPECT_FALSE(reply_of(handle_query(query("v4only.test", message::type::A), *w.r))->event);
}

// A reply with `answers` A records and as many authority and additional
// records.
Bytes big_reply(const Message& q, std::size_t records) {
  Message r = dns_test::reply_to(q);
  for (std::size_t i = 0; i < records; ++i) {
    const auto a = asio::ip::address_v4(static_cast<std::uint32_t>(0xC0000200 + i));
    r.answers.push_back(message::Record::a(dns_test::name("answer.long-name-to-fill-the-reply.test"), 60, a));
    r.authorities.push_back(message::Record::a(dns_test::name("authority.long-name-to-fill-the-reply.test"), 60, a));
    r.additionals.push_back(message::Record::a(dns_test::name("additional.long-name-to-fill-the-reply.test"), 60, a));
  }
  return dns_test::encode(r);
}

TEST(LimitUdpResponse, CutsFromTheEndOfAdditionalThenAuthorityThenAnswer) {
  // This query has no EDNS, so the limit is 512 bytes.
  const Message plain = decoded(query("x.test", message::type::A));
  const Bytes reply = big_reply(plain, 6);
  ASSERT_GT(reply.size(), 700u);
  const Bytes cut = limit_udp_response(plain, reply);
  ASSERT_LE(cut.size(), 512u);
  const Message m = decoded(cut);
  EXPECT_TRUE(m.header.tc);
  EXPECT_TRUE(m.additionals.empty());
  // The order of cutting shows in the counts: all six additional records are gone, the authority
  // section is partly cut and the answers are whole.
  EXPECT_EQ(m.answers.size(), 6u) << "answers go last";
  EXPECT_LT(m.authorities.size(), 6u);
  EXPECT_GT(m.authorities.size(), 0u) << "one record at a time";

  // The advertised size is kept between 512 and 2048: 100 counts as 512, 4096 as 2048, and 1232 is
  // used as it is.
  struct Case {
    std::uint16_t advertised;
    std::size_t limit;
  } cases[] = {{100, 512}, {1232, 1232}, {4096, 2048}};
  for (const auto& c : cases) {
    const Message q = decoded(query("x.test", message::type::A, 1, true, c.advertised));
    const Bytes large = big_reply(q, 20);
    // The reply has to exceed the highest limit, or the last case would not be cut at all.
    ASSERT_GT(large.size(), 2048u);
    const Bytes out = limit_udp_response(q, large);
    EXPECT_LE(out.size(), c.limit) << c.advertised;
    // Cutting stops as soon as the reply fits, so it may fall short of the limit by less than 80
    // bytes; removing too many records would leave a wider gap.
    EXPECT_GT(out.size(), c.limit - 80) << "cut record by record: " << c.advertised;
    EXPECT_TRUE(decoded(out).header.tc);
  }
  // Small enough, or not decodable: unchanged.
  const Bytes small = big_reply(plain, 1);
  EXPECT_EQ(limit_udp_response(plain, small), small);
  // At 600 bytes this is over the limit of 512, so it comes back unchanged only because it cannot
  // be decoded.
  Bytes junk(600, 0xFF);
  EXPECT_EQ(limit_udp_response(plain, junk), junk);
}

TEST(HandleQueryForAdapter, ErrorAnswersWithoutALookup) {
  const Bytes a = query("www.test", message::type::A);
  // An empty result stands for a drop, under the same conditions as in handle_query: too short, a
  // response, no question or a malformed one.
  EXPECT_FALSE(handle_query_for_adapter(Bytes(a.begin(), a.begin() + 11)));
  EXPECT_FALSE(handle_query_for_adapter(with16(a, 2, 0x8100)));
  EXPECT_FALSE(handle_query_for_adapter(with16(a, 4, 0)));
  Bytes bad = a;
  bad[12] = 0xC0;
  EXPECT_FALSE(handle_query_for_adapter(bad));
  EXPECT_EQ(handle_query_for_adapter(with16(with16(a, 2, 0x1100), 10, 1))->size(), 23u);
  EXPECT_EQ((*handle_query_for_adapter(with16(a, 4, 2)))[3] & 0x0F, message::rcode::FormErr);
  // A well-formed query that the front would look up gets SERVFAIL here, since this function is
  // given no resolver; the question is echoed so that the client can match the reply.
  const Bytes servfail = *handle_query_for_adapter(a);
  const Message m = decoded(servfail);
  EXPECT_EQ(m.header.rcode, message::rcode::ServFail);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, dns_test::name("www.test"));
}

}  // namespace
}  // namespace koru_dns::server

namespace koru_dns::server {
namespace {

// Mutated queries (bytes changed, cut, extended) never make the front read
// past the message (ASan watches), and every reply carries the query's ID
// and the QR bit.
TEST(HandleQuery, MutatedQueriesAreDroppedOrAnsweredSafely) {
  World w;
  // The fixed seed gives the same sequence on each run, so a failing mutation can be reproduced.
  std::mt19937 rng(20261231);
  const std::vector<Bytes> seeds = {query("v4only.test", message::type::A), query("faked.test", message::type::AAAA, 1, true),
                                    query("x.test", message::type::TXT), query("cached.test", message::type::A, 2, true, 4096)};
  std::size_t replies = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes q = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:
        for (int n = 1 + rng() % 4; n > 0; --n) q[rng() % q.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 1:
        // The remainder is below the old size, so the query always gets shorter, down to nothing
        // at all.
        q.resize(rng() % q.size());
        break;
      case 2:
        // Adds 1 to 40 random bytes behind the message, which the front must not take for part of
        // the question.
        for (int n = 1 + rng() % 40; n > 0; --n) q.push_back(static_cast<std::uint8_t>(rng()));
        break;
      default:
        // Sets the top two bits of a byte behind the header, the mark of a compression pointer.
        // All seeds are longer than 12 bytes, so the remainder is never taken by zero.
        q[12 + rng() % (q.size() - 12)] = static_cast<std::uint8_t>(0xC0 | (rng() & 0x3F));
        break;
    }
    QueryOutcome out = handle_query(q, *w.r);
    if (const Reply* r = reply_of(out)) {
      ++replies;
      ASSERT_GE(r->bytes.size(), 12u);
      // A reply implies a query of at least 12 bytes, as shorter ones are dropped, so the first
      // two bytes of `q` can be read.
      EXPECT_EQ(r->bytes[0], q[0]);
      EXPECT_EQ(r->bytes[1], q[1]);
      EXPECT_EQ(r->bytes[2] & 0x80, 0x80);
      (void)limit_udp_reply(q, r->bytes);
    }
    if (auto adapter = handle_query_for_adapter(q)) {
      ASSERT_GE(adapter->size(), 12u);
      EXPECT_EQ((*adapter)[0], q[0]);
    }
  }
  // Without a lower bound the test would also pass if every mutated query were dropped and no
  // reply was ever checked.
  EXPECT_GT(replies, 1000u) << "the mutations reach the answering paths";
}

}  // namespace
}  // namespace koru_dns::server
