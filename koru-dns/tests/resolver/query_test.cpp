// One nameserver's lookup by family set, the list query with its grace
// period and TTL bounds, the error weighing and the forwarding race, against
// scripted loopback nameservers. The grace is a limit the test sets, and a
// held server answers when the test says so: nothing waits on the clock.

#include <atomic>

#include <gtest/gtest.h>

#include <koru_common/time/clock.hpp>

#include "koru_common/conn_notes.hpp"
#include "koru_common/io_error.hpp"
#include "koru_dns/dns_resolver.hpp"
#include "support/dns_test_util.hpp"
#include "support/held_udp_server.hpp"
#include "support/zone.hpp"

namespace {

using namespace koru_dns;
using namespace std::chrono_literals;
using client::ClientPtr;
using client::DnsClient;
using client::DnsClientError;
using resolver::FamilySlot;
using resolver::QueryFamilies;
using resolver::QueryOptions;
using Kind = FamilySlot::Kind;
using Z = dns_test::ZoneName;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// The names are chosen for their TTLs and outcomes: 2 s and 86400 s lie on either side of the list
// query's bounds, and the SOA of v6only.test is what gives its empty A answer a TTL of 60 s. An
// entry without addresses gives NODATA, while a name with no entry, such as missing.test, gives
// NXDOMAIN.
const dns_test::Script kZone = dns_test::zone({
    {"both.test", Z::of({"192.0.2.1"}, {"2001:db8::1"}, 120)},
    {"v6only.test", Z::of({}, {"2001:db8::2"}).with_soa(300, 60)},
    {"broken.test", Z::answering(message::rcode::ServFail)},
    {"short.test", Z::of({"192.0.2.3"}, {}, 2)},
    {"long.test", Z::of({"192.0.2.4"}, {}, 86400)},
    {"nodata.test", Z{}},
});

// Servers are locals of each test body, so they are destroyed before `io`, which belongs to the
// fixture and is still there for their sockets.
class Query : public ::testing::Test {
 protected:
  ClientPtr udp(std::uint16_t port) { return DnsClient::new_udp({kLoopback, port}); }
  // Drives the context until `op` ends and moves its value out. An empty result means the
  // operation did not end; since a T cannot be made up, the helper records the failure and throws
  // to leave the test. ASSERT_TRUE would not compile here, because it returns without a value.
  template <class T>
  T run(asio::awaitable<T> op) {
    auto r = dns_test::run(io, std::move(op));
    EXPECT_TRUE(r.has_value()) << "did not end";
    if (!r) throw std::runtime_error("hung");
    return std::move(*r);
  }
  // Starts `op`; `out` is set when it ends.
  template <class T>
  void spawn(std::optional<T>& out, asio::awaitable<T> op) {
    // The operation moves on only while the test steps `io`. `out` is captured by reference, so it
    // has to live for as long as the context may still complete the operation.
    asio::co_spawn(io, std::move(op), [&out](std::exception_ptr, T value) { out.emplace(std::move(value)); });
  }
  asio::io_context io;
};

TEST_F(Query, LookupSetByFamilySet) {
  dns_test::UdpServer server(io, kZone);
  struct Case {
    const char* host;
    // Bits of the family set: 1 asks for IPv4, 2 for IPv6 and 3 for both.
    std::uint8_t want;
    // Turning this off takes IPv6 out of the asked set: both.test with 3 then sends one query
    // instead of two, and its v6 slot reads NotAsked, not Failed.
    bool ipv6;
    Kind v4;
    Kind v6;
    std::chrono::seconds ttl;  // of the asked slot (v4 unless only v6 was asked)
    std::size_t queries;
  };
  // The TTLs here are as lookup_set gives them, without bounds: negative answers that carry no SOA
  // have 0 s. The floor of 10 s belongs to query_nameservers, which is tested further down.
  const std::vector<Case> cases{
      {"v6only.test", 1, true, Kind::NoData, Kind::NotAsked, 60s, 1},
      {"missing.test", 2, true, Kind::NotAsked, Kind::NxDomain, 0s, 1},
      {"both.test", 3, true, Kind::Addresses, Kind::Addresses, 120s, 2},
      {"both.test", 3, false, Kind::Addresses, Kind::NotAsked, 120s, 1},
      {"nodata.test", 1, true, Kind::NoData, Kind::NotAsked, 0s, 1},
  };
  for (const Case& c : cases) {
    // One server serves all the cases and its counter keeps growing, so each case compares the
    // difference.
    const std::size_t before = server.queries();
    auto r = run(resolver::lookup_set(udp(server.port()), c.host, QueryFamilies{c.want}, c.ipv6));
    ASSERT_TRUE(r) << c.host << ": " << r.error().message();
    EXPECT_EQ(r->v4.kind, c.v4) << c.host;
    EXPECT_EQ(r->v6.kind, c.v6) << c.host;
    // When both families were asked, only the v4 slot's TTL is compared.
    EXPECT_EQ((c.want == 2 ? r->v6 : r->v4).ttl, c.ttl) << c.host;
    EXPECT_EQ(r->text, "udp://127.0.0.1:" + std::to_string(server.port())) << c.host;
    EXPECT_EQ(server.queries() - before, c.queries) << c.host;
  }
}

TEST_F(Query, LookupSetErrors) {
  dns_test::UdpServer server(io, kZone);
  auto servfail = run(resolver::lookup_set(udp(server.port()), "broken.test", QueryFamilies::ipv4(), true));
  ASSERT_FALSE(servfail);
  EXPECT_EQ(servfail.error().message(), "upstream returned rcode SERVFAIL");
  // With IPv6 off only the A query goes out, and it meets the same SERVFAIL as above. The text
  // still differs, because asking for both families takes the merging path, which reports that no
  // family gave a response, while a single family passes its own error on.
  auto a_only = run(resolver::lookup_set(udp(server.port()), "broken.test", QueryFamilies::both(), false));
  ASSERT_FALSE(a_only);
  EXPECT_EQ(a_only.error().message(), "invalid response: no response");
  // The counter must not move: an empty family set is refused before anything is sent.
  const std::size_t before = server.queries();
  auto none = run(resolver::lookup_set(udp(server.port()), "both.test", QueryFamilies{}, true));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid response: lookup_set requires a single family or BOTH");
  EXPECT_EQ(server.queries(), before);
}

// AAAA never answers: at the one deadline of both families the pending one
// counts as a Timeout failure and the A answer survives the merge.
TEST_F(Query, BothFamiliesKeepTheAAnswerWhenAaaaIsPendingAtTheDeadline) {
  dns_test::UdpServer server(io, [](const dns_test::Bytes& raw) {
    const auto q = dns_test::decode_query(raw);
    // An empty list of replies makes the server stay silent, which leaves the AAAA query pending;
    // A queries are answered from kZone as usual.
    if (q.questions[0].qtype == message::type::AAAA) return std::vector<dns_test::Bytes>{};
    return kZone(raw);
  });
  auto c = udp(server.port());
  c->set_timeout(100ms);  // a limit the test sets, not a wait it measures
  auto r = run(resolver::lookup_set(c, "both.test", QueryFamilies::both(), true));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->v4.addresses, std::vector{asio::ip::make_address("192.0.2.1")});
  // Failed differs from NoData: it says the family's answer is not known, not that the name has no
  // such address.
  EXPECT_EQ(r->v6.kind, Kind::Failed);
}

TEST_F(Query, TtlsAreBoundedToTenSecondsAndAnHour) {
  dns_test::UdpServer server(io, kZone);
  // 2 s is raised to 10 s and 86400 s is cut to 3600 s.
  for (auto [host, ttl] : {std::pair{"short.test", 10s}, std::pair{"long.test", 3600s}}) {
    auto out = run(resolver::query_nameservers({udp(server.port())}, host, QueryFamilies::ipv4(), false));
    ASSERT_TRUE(out.result) << host;
    EXPECT_EQ(out.result->v4.ttl, ttl) << host;
  }
  auto nx =
      run(resolver::query_nameservers({udp(server.port())}, "missing.test", QueryFamilies::ipv4(), false));
  ASSERT_TRUE(nx.result);
  EXPECT_EQ(nx.result->v4.kind, Kind::NxDomain);
  // The bounds hold for negative answers too: this NXDOMAIN carries no SOA, so its 0 s becomes 10
  // s.
  EXPECT_EQ(nx.result->v4.ttl, 10s);
}

// A clock whose first reading is `start` and every later one `later` after
// it: from the run's start to each answer, that much time passes.
class StartThenLater final : public koru_common::time::TimeSource {
 public:
  StartThenLater(Clock::time_point start, Clock::duration later) : start_(start), later_(later) {}
  // The call counter alone decides which time is given, so the first reading has to be the one the
  // run takes as its start. With later = 1234 ms, each difference from that start is 1234 ms,
  // however fast the servers really are.
  Clock::time_point now() const override { return calls_++ == 0 ? start_ : start_ + later_; }
  WallClock::time_point wall_now() const override { return WallClock::now(); }
  asio::awaitable<void> wait_until(Clock::time_point at, koru_common::sync::Notify& wake) override {
    return wake.wait_until(at);
  }

 private:
  Clock::time_point start_;
  Clock::duration later_;
  // Mutable because now() is const, yet has to count its calls.
  mutable std::atomic<int> calls_{0};
};

// The notes' milliseconds come from the run's clock: here 1234 ms pass
// between the start and each answer.
TEST_F(Query, NotesNameTheServerTheHostAndTheTimeSinceTheStart) {
  dns_test::UdpServer server(io, kZone);
  // Nothing listens on this port, so a TCP connection to it is refused.
  const std::uint16_t closed = dns_test::free_port();
  QueryOptions options;
  options.clock = std::make_shared<StartThenLater>(std::chrono::steady_clock::time_point() + 1000h, 1234ms);
  auto notes = std::make_shared<koru_common::ConnNotes>();
  // The scope makes `notes` current while the query runs, and the query adds its lines there; the
  // test reads them afterwards through its own shared pointer.
  auto out = run(koru_common::kConnNotesScope.scope(
      notes, resolver::query_nameservers({DnsClient::new_tcp({kLoopback, closed}), udp(server.port())},
                                         "both.test", QueryFamilies::ipv4(), false, options)));
  ASSERT_TRUE(out.result);
  std::vector<std::string> texts;
  for (const auto& n : notes->notes()) texts.push_back(n.text);
  const std::string udp_label = "udp://127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(std::find(texts.begin(), texts.end(), udp_label + " answered both.test → 192.0.2.1 in 1234 ms"),
            texts.end());
  // The text is compared only up to "io: ", since what follows is the system's wording of the
  // error.
  const std::string tcp_prefix =
      "tcp://127.0.0.1:" + std::to_string(closed) + " failed for both.test after 1234 ms: io: ";
  // The refused connection may come before or after the answer; when it came
  // first, it is noted.
  for (const auto& t : texts) {
    if (t.find(" failed for ") != std::string::npos) {
      // rfind with position 0 can match only at the very start, so this tests for a prefix.
      EXPECT_EQ(t.rfind(tcp_prefix, 0), 0u) << t;
    }
  }
}

// Neither a result nor an error comes back, so a caller has to handle both being empty; this is
// not the same as every server failing, which sets the error.
TEST_F(Query, AnEmptyListGivesNothing) {
  auto out = run(resolver::query_nameservers({}, "both.test", QueryFamilies::ipv4(), false));
  EXPECT_FALSE(out.result);
  EXPECT_FALSE(out.error);
}

// A NODATA answer at once; the address answer comes when the test releases
// it. With a long grace it wins; with none, the NODATA answer ends the run.
TEST_F(Query, AnAnswerWithAddressesBeatsAnEarlierNoDataWithinTheGrace) {
  dns_test::UdpServer fast(io, dns_test::zone({{"x.test", Z{}}}));
  dns_test::HeldUdpServer slow(io, dns_test::zone({{"x.test", Z::of({"192.0.2.9"})}}));
  QueryOptions long_grace;
  // An hour cannot pass during the test, so only the slow server's answer can end the run.
  long_grace.grace = 1h;
  std::optional<resolver::QueryOutcome> out;
  spawn(out, resolver::query_nameservers({udp(fast.port()), udp(slow.port())}, "x.test",
                                         QueryFamilies::ipv4(), false, long_grace));
  // Steps until both servers have seen their query, for at most 2000 times 10 ms, or 20 s.
  for (int i = 0; i < 2000 && (slow.queries() == 0 || fast.queries() == 0); ++i) io.run_one_for(10ms);
  // Lets the NODATA reply travel back to the client. Without these polls the next check would hold
  // merely because no answer had arrived yet.
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_FALSE(out) << "ended before the slow server answered";
  slow.release();
  for (int i = 0; i < 2000 && !out; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(out && out->result);
  EXPECT_EQ(out->result->v4.addresses, std::vector{asio::ip::make_address("192.0.2.9")});

  QueryOptions no_grace;
  // The second server is never released, so a run that ends here was ended by the NODATA answer
  // alone.
  no_grace.grace = 0s;
  dns_test::HeldUdpServer silent(io, dns_test::zone({{"x.test", Z::of({"192.0.2.9"})}}));
  auto nodata = run(resolver::query_nameservers({udp(fast.port()), udp(silent.port())}, "x.test",
                                                QueryFamilies::ipv4(), false, no_grace));
  ASSERT_TRUE(nodata.result);
  EXPECT_EQ(nodata.result->v4.kind, Kind::NoData);

  // The grace runs on the options' clock: the NODATA answer ends the run
  // when the grace has passed there, not before.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  QueryOptions on_clock;
  on_clock.grace = 300ms;
  on_clock.clock = clock;
  dns_test::HeldUdpServer held(io, dns_test::zone({{"x.test", Z::of({"192.0.2.9"})}}));
  // The fast server was already asked in the runs above; this count tells the new query from
  // those.
  const auto asked = fast.queries();
  std::optional<resolver::QueryOutcome> graced;
  spawn(graced, resolver::query_nameservers({udp(fast.port()), udp(held.port())}, "x.test",
                                            QueryFamilies::ipv4(), false, on_clock));
  // Waiting for clock->waiting() matters: the grace has to be running before the clock moves. If
  // the clock were advanced first, the deadline would be set from the later time, and 300 ms in
  // all would not reach it.
  for (int i = 0; i < 2000 && (held.queries() == 0 || fast.queries() == asked || clock->waiting() == 0); ++i)
    io.run_one_for(10ms);
  ASSERT_EQ(clock->waiting(), 1u);
  clock->advance(299ms);
  for (int i = 0; i < 50; ++i) io.poll();
  EXPECT_FALSE(graced) << "ended before the grace passed";
  // 299 ms plus 1 ms is exactly the grace of 300 ms, so reaching the deadline is enough to end the
  // run.
  clock->advance(1ms);
  for (int i = 0; i < 2000 && !graced; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(graced && graced->result);
  EXPECT_EQ(graced->result->v4.kind, Kind::NoData);
}

// An answer is complete here when no asked family failed. The grace of an hour makes each run wait
// for its second server, so the order of the two answers is fixed by the release.
TEST_F(Query, ACompleteNegativeAnswerReplacesAnIncompleteOneButNotAnotherComplete) {
  // First NODATA for IPv4 and SERVFAIL (Failed) for IPv6, then NODATA for both.
  dns_test::UdpServer partial(io, [](const dns_test::Bytes& raw) {
    const auto q = dns_test::decode_query(raw);
    const bool aaaa = q.questions[0].qtype == message::type::AAAA;
    // No records with rcode 0 reads as NODATA, so this server's set holds one good slot and one
    // Failed slot.
    return std::vector<dns_test::Bytes>{
        dns_test::encode(dns_test::reply_to(q, {}, aaaa ? message::rcode::ServFail : 0))};
  });
  dns_test::HeldUdpServer complete(io, dns_test::zone({{"x.test", Z{}}}));
  QueryOptions grace;
  grace.grace = 1h;
  std::optional<resolver::QueryOutcome> out;
  spawn(out, resolver::query_nameservers({udp(partial.port()), udp(complete.port())}, "x.test",
                                         QueryFamilies::both(), true, grace));
  // Both families are asked, so each server gets two queries.
  for (int i = 0; i < 2000 && (complete.queries() < 2 || partial.queries() < 2); ++i) io.run_one_for(10ms);
  for (int i = 0; i < 50; ++i) io.poll();
  complete.release();
  for (int i = 0; i < 2000 && !out; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(out && out->result);
  EXPECT_EQ(out->result->v6.kind, Kind::NoData);
  // The label changes along with the v6 slot, showing that the kept set now comes from the second
  // server.
  EXPECT_EQ(out->result->text, "udp://127.0.0.1:" + std::to_string(complete.port()));

  // NXDOMAIN then NODATA, both complete: the first stays.
  dns_test::UdpServer nx(io, dns_test::zone({}));
  // The server before this one has an empty zone and so answers NXDOMAIN at once, while this one
  // holds its NODATA until released.
  dns_test::HeldUdpServer later(io, dns_test::zone({{"x.test", Z{}}}));
  std::optional<resolver::QueryOutcome> both_complete;
  spawn(both_complete, resolver::query_nameservers({udp(nx.port()), udp(later.port())}, "x.test",
                                                   QueryFamilies::ipv4(), false, grace));
  for (int i = 0; i < 2000 && (later.queries() == 0 || nx.queries() == 0); ++i) io.run_one_for(10ms);
  for (int i = 0; i < 50; ++i) io.poll();
  later.release();
  for (int i = 0; i < 2000 && !both_complete; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(both_complete && both_complete->result);
  EXPECT_EQ(both_complete->result->v4.kind, Kind::NxDomain);
}

// The kept error depends on the order only when no OS error is among them: refused stays both
// before and after a timeout, while of a timeout and an invalid response the later one is kept.
TEST(QueryErrors, AnOsErrorStaysOverLaterOnesAndOtherwiseTheLastWins) {
  const auto refused = DnsClientError::io(koru_common::IoError::from_os(ECONNREFUSED));
  const auto timeout = DnsClientError::timeout(5s);
  const auto other = DnsClientError::invalid_response("no response");
  struct Case {
    std::vector<DnsClientError> order;
    DnsClientError::Kind kept;
  };
  for (const Case& c : {Case{{refused, timeout}, DnsClientError::Kind::Io},
                        Case{{timeout, refused}, DnsClientError::Kind::Io},
                        Case{{timeout, other}, DnsClientError::Kind::InvalidResponse},
                        Case{{other, timeout}, DnsClientError::Kind::Timeout}}) {
    std::optional<DnsClientError> recorded;
    // `recorded` starts empty, so the first merge simply stores its error.
    for (const auto& e : c.order) resolver::merge_error(recorded, e);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->kind(), c.kept);
  }
  // The conversion keeps the kinds that have a counterpart, a timeout and a refused connection; an
  // invalid response becomes Other and carries its full text along.
  EXPECT_EQ(resolver::dns_error_to_io(timeout).kind(), koru_common::IoErrorKind::TimedOut);
  EXPECT_EQ(resolver::dns_error_to_io(refused).kind(), koru_common::IoErrorKind::ConnectionRefused);
  EXPECT_EQ(resolver::dns_error_to_io(other).kind(), koru_common::IoErrorKind::Other);
  EXPECT_EQ(resolver::dns_error_to_io(other).message(), "invalid response: no response");
}

TEST_F(Query, EveryServerFailingGivesNoResultAndTheWeighedError) {
  // A TCP nameserver whose port is closed refuses at once.
  const std::uint16_t closed = dns_test::free_port();
  auto out = run(resolver::query_nameservers({DnsClient::new_tcp({kLoopback, closed})}, "x.test",
                                             QueryFamilies::ipv4(), false));
  EXPECT_FALSE(out.result);
  ASSERT_TRUE(out.error);
  // With a single failing server the weighing has nothing to choose from, and its refused
  // connection comes out as an Io error.
  EXPECT_EQ(out.error->kind(), DnsClientError::Kind::Io);
}

// Two nameservers: the first to finish fails, the other is slow. The race
// waits for the slow one and gives its response.
TEST_F(Query, RaceOfTwoWaitsForTheSlowOneAfterTheFailedFirst) {
  dns_test::HeldUdpServer slow(io, kZone);
  // This server takes the query and gives back one empty message, which is no DNS reply, so its
  // side of the race fails.
  dns_test::TcpServer closing(io, [](const dns_test::Bytes&) { return std::vector<dns_test::Bytes>{{}}; });
  // The outer optional says that the race has ended, the inner one whether it gave a response.
  std::optional<std::optional<message::Message>> out;
  spawn(out, resolver::race_nameservers({udp(slow.port()), DnsClient::new_tcp({kLoopback, closing.port()})},
                                        dns_test::name("both.test"), message::type::A));
  for (int i = 0; i < 2000 && (slow.queries() == 0 || closing.queries() == 0); ++i) io.run_one_for(10ms);
  // Gives the failure time to reach the race, so that the check below shows it was seen and did
  // not end the race.
  for (int i = 0; i < 50; ++i) io.poll();
  ASSERT_EQ(closing.queries(), 1u);
  EXPECT_FALSE(out) << "the race ended while the slow server had not answered";
  slow.release();
  for (int i = 0; i < 2000 && !out; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(out && *out);
  ASSERT_EQ((*out)->answers.size(), 1u);
  EXPECT_EQ((*out)->answers[0].address(), asio::ip::make_address("192.0.2.1"));
}

// Two nameservers, one that never answers within the test (its timeout is an
// hour): the other's response wins at once for every query type, and the
// slow query is cancelled rather than awaited.
TEST_F(Query, RaceOfTwoTakesTheFirstResponseWithoutWaitingForTheSlowOne) {
  // The slow server would say SERVFAIL, so the NoError checked below can only come from the fast
  // one.
  const dns_test::Script failing = dns_test::zone({{"both.test", Z::answering(message::rcode::ServFail)}});
  // kZone has no TXT or HTTPS records for both.test, so for those types the winning response has
  // no answers: a race takes a response as it is and does not wait for one with records.
  for (const std::uint16_t qtype : {message::type::A, message::type::TXT, message::type::HTTPS}) {
    SCOPED_TRACE(qtype);
    dns_test::HeldUdpServer slow(io, failing);
    dns_test::UdpServer fast(io, kZone);
    ClientPtr held = udp(slow.port());
    held->set_timeout(std::chrono::hours(1));
    std::optional<std::optional<message::Message>> out;
    spawn(out, resolver::race_nameservers({held, udp(fast.port())}, dns_test::name("both.test"), qtype));
    for (int i = 0; i < 2000 && !out; ++i) io.run_one_for(10ms);
    ASSERT_TRUE(out) << "the race waited for the slow server";
    // The race may end before the slow server has read its packet, so the context is stepped on
    // until the query is counted.
    for (int i = 0; i < 2000 && slow.queries() == 0; ++i) io.run_one_for(10ms);
    EXPECT_EQ(slow.queries(), 1u) << "the slow server was asked too";
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->header.rcode, message::rcode::NoError);
    ASSERT_EQ((*out)->questions.size(), 1u);
    EXPECT_EQ((*out)->questions[0].qtype, qtype);
    if (qtype == message::type::A) {
      ASSERT_EQ((*out)->answers.size(), 1u);
      EXPECT_EQ((*out)->answers[0].address(), asio::ip::make_address("192.0.2.1"));
    }
    // The slow server answering late changes nothing.
    slow.release();
    for (int i = 0; i < 20; ++i) io.poll();
  }
}

TEST_F(Query, RaceOfThreeTakesTheFirstResponseAfterFailures) {
  dns_test::UdpServer answering(io, kZone);
  const std::uint16_t closed1 = dns_test::free_port();
  const std::uint16_t closed2 = dns_test::free_port();
  auto out = run(resolver::race_nameservers({DnsClient::new_tcp({kLoopback, closed1}),
                                             DnsClient::new_tcp({kLoopback, closed2}), udp(answering.port())},
                                            dns_test::name("both.test"), message::type::AAAA));
  ASSERT_TRUE(out);
  // Both closed ports are listed first, so failures ahead of the working server must not decide
  // the race.
  EXPECT_EQ(out->answers.at(0).address(), asio::ip::make_address("2001:db8::1"));
  // When all servers fail, or the list is empty, the result is simply empty: unlike
  // query_nameservers, the race gives no error to look at.
  auto none = run(resolver::race_nameservers({DnsClient::new_tcp({kLoopback, closed1})},
                                             dns_test::name("both.test"), message::type::A));
  EXPECT_FALSE(none);
  EXPECT_FALSE(run(resolver::race_nameservers({}, dns_test::name("both.test"), message::type::A)));
}

}  // namespace
