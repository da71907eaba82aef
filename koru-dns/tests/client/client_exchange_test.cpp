// Direct UDP and pooled TCP against scripted loopback nameservers: stray and
// malformed replies, truncation, over-long datagrams, timeouts, the two-family
// deadline and the idle TCP connections.

#include <gtest/gtest.h>

#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>

#include <fmt/format.h>

#include "client/transport.hpp"
#include "koru_common/log.hpp"
#include "koru_common/time/clock.hpp"
#include "koru_dns/client.hpp"
#include "support/dns_test_util.hpp"

namespace {

using namespace koru_dns;
using namespace std::chrono_literals;
using client::ClientPtr;
using client::DnsClient;
using dns_test::Bytes;
using message::Message;
using message::Record;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// Takes the owner name from the query's question, so a reply built from it answers exactly what
// was asked unless a test alters it on purpose.
Record A(const Message& q, const char* addr, std::uint32_t ttl = 60) {
  return Record::a(q.questions[0].name, ttl, asio::ip::make_address_v4(addr));
}
Record AAAA(const Message& q, const char* addr, std::uint32_t ttl = 60) {
  return Record::aaaa(q.questions[0].name, ttl, asio::ip::make_address_v6(addr));
}

// Answers A with 192.0.2.1 and AAAA with 2001:db8::1.
std::vector<Bytes> answer(const Bytes& raw) {
  // Reads the first question only. A query for another type gets a well-formed reply without
  // records, and the result is a list because a server handler may send several datagrams or none.
  const Message q = dns_test::decode_query(raw);
  std::vector<Record> rs;
  if (q.questions[0].qtype == message::type::A) rs.push_back(A(q, "192.0.2.1"));
  if (q.questions[0].qtype == message::type::AAAA) rs.push_back(AAAA(q, "2001:db8::1"));
  return {dns_test::encode(dns_test::reply_to(q, rs))};
}

// Reduces a result to one string for comparison. The first answer must be an address record, since
// its address is dereferenced unchecked; the TXT test therefore looks at the error directly.
std::string first_address(const client::ClientResult<Message>& r) {
  if (!r) return "error: " + r.error().message();
  if (r->answers.empty()) return "no answer";
  return r->answers[0].address()->to_string();
}

// Offers two ways to run a query. ask() drives io until the lookup ends and suits tests on the
// real clock. Tests that set the manual clock use start() and drive_until() instead, since the
// test itself has to advance the time while the query is pending.
class ClientExchange : public ::testing::Test {
 protected:
  ClientPtr udp_client(std::uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
    auto c = DnsClient::new_udp({kLoopback, port});
    c->set_timeout(timeout);
    return c;
  }
  ClientPtr tcp_client(std::uint16_t port, std::chrono::milliseconds timeout = 5000ms) {
    auto c = DnsClient::new_tcp({kLoopback, port});
    c->set_timeout(timeout);
    return c;
  }
  client::ClientResult<Message> ask(ClientPtr c, const char* host, std::uint16_t type = message::type::A) {
    auto r = dns_test::run(io, client::lookup_name(std::move(c), host, type));
    // An ASSERT cannot be used in a function that returns a value, so a hung query is recorded as
    // a failure here and turned into an error result, which spares the caller from reading an
    // empty optional.
    EXPECT_TRUE(r.has_value()) << "the query did not end";
    if (!r) return koru_common::fail(client::DnsClientError::invalid_response("hung"));
    return std::move(*r);
  }
  // Starts `op` on `io`; its result lands in the slot handed back.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    // The slot is shared between the coroutine and the test, so it stays valid whichever of them
    // finishes first. It remains empty until the operation ends, which is what the tests check to
    // see that a query is still pending.
    auto out = std::make_shared<std::optional<T>>();
    // An awaitable can only be moved and does nothing until awaited, so it is moved into the
    // lambda and awaited there. The first step happens when io runs, not in this call.
    asio::co_spawn(
        io, [out, op = std::move(op)]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(op)); },
        asio::detached);
    return out;
  }
  // Runs `io` until `done` holds, at most 20 s (a guard against a hang, never
  // a timing of the test), then until nothing is ready to run.
  bool drive_until(const std::function<bool()>& done) {
    // Needed after an earlier run that ended for lack of work; a stopped io_context would run no
    // handlers.
    io.restart();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
    // Drains what the last handler made ready, so that the client has taken in its data before a
    // test moves the clock. Calling drive_until with a condition that is already true does just
    // this part. The condition is read again afterwards and must still hold.
    while (io.poll() > 0) {
    }
    return done();
  }
  asio::io_context io;
  std::shared_ptr<koru_common::time::ManualTimeSource> clock = std::make_shared<koru_common::time::ManualTimeSource>();
};

TEST_F(ClientExchange, UdpIgnoresStrayAndMismatchedRepliesUntilTheRealOne) {
  // Sends four replies the client must pass over, then the real one last. Each decodable wrong
  // reply has its own address, so a failure names the check that let it through. The XOR with
  // 0x0101 changes the ID whatever its value, and three bytes are too short for a DNS header.
  dns_test::UdpServer server(io, [](const Bytes& raw) {
    const Message q = dns_test::decode_query(raw);
    Message wrong_id = dns_test::reply_to(q, {A(q, "198.51.100.1")});
    wrong_id.header.id ^= 0x0101;
    Message wrong_name = dns_test::reply_to(q, {A(q, "198.51.100.2")});
    wrong_name.questions[0].name = dns_test::name("other.example");
    Message not_response = dns_test::reply_to(q, {A(q, "198.51.100.3")});
    not_response.header.qr = false;
    return std::vector<Bytes>{dns_test::encode(wrong_id), dns_test::encode(wrong_name),
                              dns_test::encode(not_response), Bytes{1, 2, 3},
                              dns_test::encode(dns_test::reply_to(q, {A(q, "192.0.2.1")}))};
  });
  EXPECT_EQ(first_address(ask(udp_client(server.port()), "www.example")), "192.0.2.1");
}

TEST_F(ClientExchange, Ipv6LoopbackServerIsAskedFromIpv6Loopback) {
  dns_test::UdpServer server(io, answer, 0, "::1");
  auto c = DnsClient::new_udp({asio::ip::make_address("::1"), server.port()});
  // The label puts an IPv6 address in brackets, which keeps its colons apart from the one before
  // the port.
  EXPECT_EQ(c->label(), fmt::format("udp://[::1]:{}", server.port()));
  EXPECT_EQ(first_address(ask(c, "www.example")), "192.0.2.1");
}

TEST_F(ClientExchange, UdpQueryShape) {
  // The handler keeps each query as the server decoded it, so the checks below apply to what went
  // over the wire and not to the client's own structures.
  std::vector<Message> seen;
  dns_test::UdpServer server(io, [&](const Bytes& raw) {
    seen.push_back(dns_test::decode_query(raw));
    return answer(raw);
  });
  auto c = udp_client(server.port());
  // The same name is asked twice because the ID is the one thing expected to differ. The umlaut
  // makes the conversion to the xn-- form visible in the question.
  ASSERT_TRUE(ask(c, "bücher.example"));
  ASSERT_TRUE(ask(c, "bücher.example"));
  ASSERT_EQ(seen.size(), 2u);
  const Message& q = seen[0];
  EXPECT_EQ(q.questions.size(), 1u);
  EXPECT_EQ(q.questions[0].name.to_string(), "xn--bcher-kva.example.");
  EXPECT_TRUE(q.header.rd);
  EXPECT_FALSE(q.header.qr || q.header.tc || q.header.ad || q.header.cd);
  EXPECT_FALSE(q.edns.has_value());
  EXPECT_TRUE(q.answers.empty() && q.additionals.empty());
  // Fresh IDs (equal by chance once in 65536 runs).
  EXPECT_NE(seen[0].header.id, seen[1].header.id);
}

TEST_F(ClientExchange, TruncatedUdpAnswerIsAskedOnceMoreOverTcp) {
  // The retry goes to the same port number over TCP, so the port is picked first and given to both
  // servers.
  const std::uint16_t port = dns_test::free_port();
  dns_test::UdpServer udp(
      io,
      [](const Bytes& raw) {
        const Message q = dns_test::decode_query(raw);
        // The truncated reply carries an address of its own. If the client used it instead of
        // asking again, the result would be 198.51.100.9.
        Message tc = dns_test::reply_to(q, {A(q, "198.51.100.9")});
        tc.header.tc = true;
        return std::vector<Bytes>{dns_test::encode(tc)};
      },
      port);
  {
    // Lives only inside this block. Once it is destroyed nothing listens on the TCP port, which
    // sets up the refused connection below while the UDP server keeps answering.
    dns_test::TcpServer tcp(io, answer, port);
    koru_common::log::Capture logs;
    EXPECT_EQ(first_address(ask(udp_client(port), "big.example")), "192.0.2.1");
    EXPECT_EQ(tcp.connections(), 1u);
    EXPECT_EQ(tcp.queries(), 1u);
    const auto records = logs.records();
    // The retry must leave exactly one log record, so an extra message or a second retry would
    // fail here.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].line(),
              fmt::format("DEBUG koru_dns::client: dns udp: truncated answer, asking again over tcp "
                          "upstream=udp://127.0.0.1:{}",
                          port));
  }
  // Without a TCP peer the query ends with the connect's error, not the
  // truncated answer.
  auto refused = ask(udp_client(port), "big.example");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().io_error(), nullptr);
  EXPECT_EQ(refused.error().io_error()->kind(), koru_common::IoErrorKind::ConnectionRefused);
}

TEST_F(ClientExchange, OverlongDatagramIsAReceiveErrorNotACutMessage) {
  dns_test::UdpServer server(io, [](const Bytes& raw) {
    const Message q = dns_test::decode_query(raw);
    Message big = dns_test::reply_to(q);
    // 12 header + 17 question + 23 record head + 4948 data: a 5,000-byte datagram.
    Record txt{q.questions[0].name, message::type::TXT, message::kClassIn, 60, Bytes(4948, 'x')};
    big.answers.push_back(txt);
    Bytes b = dns_test::encode(big);
    // Checks the arithmetic above. The name big.example takes 13 bytes on the wire, so the
    // question is 13 plus 4 bytes and the record head 13 plus 10, which holds as long as the name
    // is written out in full both times.
    EXPECT_EQ(b.size(), 5000u);
    return std::vector<Bytes>{b};
  });
  auto r = ask(udp_client(server.port()), "big.example", message::type::TXT);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr);
  // The message does not fit what the client accepts in one datagram. Reporting EMSGSIZE keeps the
  // cut bytes from reaching the decoder, where they would look like a malformed answer. The number
  // 90 in the text below is its Linux value.
  EXPECT_EQ(r.error().io_error()->raw_os_error(), EMSGSIZE);
  EXPECT_EQ(r.error().message(), "io: Message too long (os error 90)");
}

TEST_F(ClientExchange, SilentServerTimesOutWithTheClientsLimit) {
  // The limit runs on the client's clock: the query ends when the clock has
  // passed it, and not a tick before.
  dns_test::UdpServer server(io, [](const Bytes&) { return std::vector<Bytes>{}; });
  auto c = udp_client(server.port(), 40ms);
  c->set_time(clock);
  auto r = start(client::lookup_name(c, "www.example", message::type::A));
  // Waits for both the query's arrival and its timer. If the clock moved before the timer was set,
  // the deadline would be counted from the later time and the 39 ms step would prove nothing.
  ASSERT_TRUE(drive_until([&] { return server.queries() == 1 && clock->waiting() == 1; }));
  clock->advance(39ms);
  // Gives a timer that fired too early the chance to end the query, so that the check below would
  // notice it.
  drive_until([] { return true; });
  EXPECT_FALSE(*r);
  // Brings the total to exactly 40 ms, the client's limit. The deadline counts as passed when it
  // is reached.
  clock->advance(1ms);
  ASSERT_TRUE(drive_until([&] { return r->has_value(); })) << "the query did not end";
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().kind(), client::DnsClientError::Kind::Timeout);
  EXPECT_EQ((*r)->error().message(), "query timed out after 40ms");
}

TEST_F(ClientExchange, BothFamiliesShareOneDeadlineAndKeepWhatArrived) {
  // AAAA is never answered: at the deadline it counts as failed, A survives.
  dns_test::UdpServer server(io, [](const Bytes& raw) {
    const Message q = dns_test::decode_query(raw);
    if (q.questions[0].qtype == message::type::AAAA) return std::vector<Bytes>{};
    return answer(raw);
  });
  auto c = udp_client(server.port(), 60ms);
  c->set_time(clock);
  // The last argument asks for both families. One waiter on the clock against two queries at the
  // server is the sign that they share a single deadline.
  auto r = start(client::exchange_with_timeout(c, "h.example", true));
  // Both asked, the A answer taken in; then the one deadline passes.
  ASSERT_TRUE(drive_until([&] { return server.queries() == 2 && clock->waiting() == 1; }));
  EXPECT_FALSE(*r);
  clock->advance(60ms);
  ASSERT_TRUE(drive_until([&] { return r->has_value(); }));
  ASSERT_TRUE(**r) << (*r)->error().message();
  EXPECT_EQ((**r)->addresses, std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")});
  EXPECT_EQ((**r)->v4.kind, resolver::FamilySlot::Kind::Addresses);
  EXPECT_EQ((**r)->v6.kind, resolver::FamilySlot::Kind::Failed);

  // The counterpart without any answer: with nothing to keep, the deadline ends the query with the
  // timeout error instead of a partial result.
  dns_test::UdpServer silent(io, [](const Bytes&) { return std::vector<Bytes>{}; });
  auto quiet = udp_client(silent.port(), 30ms);
  quiet->set_time(clock);
  auto none = start(client::exchange_with_timeout(quiet, "h.example", true));
  ASSERT_TRUE(drive_until([&] { return silent.queries() == 2 && clock->waiting() == 1; }));
  clock->advance(30ms);
  ASSERT_TRUE(drive_until([&] { return none->has_value(); }));
  ASSERT_FALSE(**none);
  EXPECT_EQ((*none)->error().message(), "query timed out after 30ms");
}

TEST_F(ClientExchange, SingleFamilyLookupByResponseCode) {
  dns_test::UdpServer server(io, [](const Bytes& raw) {
    const Message q = dns_test::decode_query(raw);
    const std::string n = q.questions[0].name.to_text();
    // Code 2 is a server failure and 3 says that the name does not exist. The first gives no
    // usable response and becomes an error, while the second is a valid result with no addresses.
    const std::uint16_t rc = n == "fail.example" ? 2 : n == "gone.example" ? 3 : 0;
    return std::vector<Bytes>{dns_test::encode(
        dns_test::reply_to(q, rc == 0 ? std::vector{A(q, "192.0.2.1")} : std::vector<Record>{}, rc))};
  });
  auto c = udp_client(server.port());
  auto fail = dns_test::run(io, client::exchange_with_timeout(c, "fail.example", false));
  ASSERT_TRUE(fail);
  ASSERT_FALSE(*fail);
  EXPECT_EQ(fail->error().message(), "invalid response: no response");
  auto gone = dns_test::run(io, client::exchange_with_timeout(c, "gone.example", false));
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->v4.kind, resolver::FamilySlot::Kind::NxDomain);
  // Only the A query was sent, so the other family is marked as not asked, which is different from
  // having failed.
  EXPECT_EQ((*gone)->v6.kind, resolver::FamilySlot::Kind::NotAsked);
  EXPECT_TRUE((*gone)->addresses.empty());
}

TEST_F(ClientExchange, RcodeClientAnswersWithoutTheNetworkAndBadNamesSendNothing) {
  auto refused = DnsClient::new_rcode(message::rcode::Refused);
  auto r = ask(refused, "www.example");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.rcode, message::rcode::Refused);
  EXPECT_TRUE(r->header.qr && r->header.ra && r->header.rd);
  EXPECT_EQ(r->questions.at(0).name.to_string(), "www.example.");
  EXPECT_TRUE(r->answers.empty());

  dns_test::UdpServer server(io, answer);
  // The empty label between the two dots makes the name invalid. The query count of zero below
  // shows that it was refused before anything was sent.
  auto bad = ask(udp_client(server.port()), "a..b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid response: invalid query name");
  EXPECT_EQ(server.queries(), 0u);
}

// Sockets for other servers come from the installed factory; a loopback
// server gets a plain socket on the loopback address instead.
TEST_F(ClientExchange, SocketFactoryServesAllButLoopbackDatagrams) {
  // The UDP side always fails and the TCP side really connects, each counting its calls. A
  // loopback UDP query that went through the factory would therefore end in an error as well as
  // raise the counter.
  struct Counting final : client::UpstreamSocketFactory {
    int udp = 0, tcp = 0;
    asio::awaitable<koru_common::IoResult<asio::ip::udp::socket>> bind_udp(
        asio::ip::address server) override {
      ++udp;
      co_return koru_common::fail(
          koru_common::IoError(koru_common::IoErrorKind::PermissionDenied, "no udp here"));
    }
    asio::awaitable<koru_common::IoResult<asio::ip::tcp::socket>> connect_tcp(
        koru_common::SocketAddr server) override {
      ++tcp;
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      asio::error_code ec;
      // Stores a failed connect in ec instead of throwing, so it can be handed back as an ordinary
      // error result.
      co_await s.async_connect(server.endpoint<asio::ip::tcp>(),
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return koru_common::fail(koru_common::IoError::from_error_code(ec));
      co_return std::move(s);
    }
  };
  auto factory = std::make_shared<Counting>();
  client::install_socket_factory(factory);
  const std::uint16_t port = dns_test::free_port();
  dns_test::UdpServer udp(
      io,
      [](const Bytes& raw) {
        Message tc = dns_test::reply_to(dns_test::decode_query(raw));
        tc.header.tc = true;
        return std::vector<Bytes>{dns_test::encode(tc)};
      },
      port);
  dns_test::TcpServer tcp(io, answer, port);
  EXPECT_EQ(first_address(ask(udp_client(port), "www.example")), "192.0.2.1");
  EXPECT_EQ(factory->udp, 0);
  EXPECT_EQ(factory->tcp, 1);  // the retry after TC
  // The TCP client dials through the factory even for a loopback server; the exception for
  // loopback covers datagrams only.
  EXPECT_EQ(first_address(ask(tcp_client(port), "www.example")), "192.0.2.1");
  EXPECT_EQ(factory->tcp, 2);
  // A non-loopback server asks the factory, whose error ends the query.
  auto far = ask(DnsClient::new_udp({asio::ip::make_address("192.0.2.53"), 53}), "www.example");
  EXPECT_EQ(factory->udp, 1);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "io: no udp here");
  // The factory is not tied to one client, so it is taken out again here; otherwise later clients
  // in this process would use it.
  client::install_socket_factory(nullptr);
}

// ---- Pooled TCP --------------------------------------------------------------

TEST_F(ClientExchange, TcpConnectionsAreReusedWhileFreshAndIdleForUnder30s) {
  dns_test::TcpServer server(io, answer);
  auto c = tcp_client(server.port());
  auto now = std::make_shared<koru_common::time::ManualTimeSource>();
  c->tcp_idle().set_time(now);

  EXPECT_EQ(first_address(ask(c, "a.example")), "192.0.2.1");
  now->advance(29s);
  EXPECT_EQ(first_address(ask(c, "b.example")), "192.0.2.1");
  // The second query came 29 s after the first, so it reused the connection and also started a new
  // idle period. The next step of 30 s is measured from there.
  EXPECT_EQ(server.connections(), 1u);
  now->advance(30s);  // exactly 30 s idle: not reused
  EXPECT_EQ(first_address(ask(c, "c.example")), "192.0.2.1");
  EXPECT_EQ(server.connections(), 2u);
  // The expired connection is gone from the list and only the new one is in it.
  EXPECT_EQ(c->tcp_idle().size(), 1u);
}

TEST_F(ClientExchange, DeadOrSilentPooledConnectionFallsBackToOneFreshConnection) {
  std::atomic<int> n{0};
  // The counter covers all connections of the server: query 1 is answered, query 2 on the reused
  // connection is not, and query 3 on the fresh connection is answered again.
  dns_test::TcpServer server(io, [&](const Bytes& raw) {
    // The second query (on the reused connection) gets no answer.
    if (++n == 2) return std::vector<Bytes>{};
    return answer(raw);
  });
  auto c = tcp_client(server.port(), 400ms);  // reuse budget 200 ms
  c->set_time(clock);
  EXPECT_EQ(first_address(ask(c, "a.example")), "192.0.2.1");
  // The reused connection stays silent: once its budget has passed on the
  // client's clock (the query's own limit has not), a fresh one answers.
  auto b = start(client::lookup_name(c, "b.example", message::type::A));
  // Two waiters are expected at this point: the query's own 400 ms limit and the 200 ms budget of
  // the reused connection.
  ASSERT_TRUE(drive_until([&] { return server.queries() == 2 && clock->waiting() == 2; }));
  clock->advance(199ms);
  drive_until([] { return true; });
  EXPECT_EQ(server.connections(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(drive_until([&] { return b->has_value(); }));
  EXPECT_EQ(first_address(**b), "192.0.2.1");
  EXPECT_EQ(server.connections(), 2u);
  // The server closes what is idle: the next query still succeeds.
  server.drop_connections();
  EXPECT_EQ(first_address(ask(c, "c.example")), "192.0.2.1");
  EXPECT_EQ(server.connections(), 3u);
  // The budget is half of the query's limit, at most 250 ms: 5 s would give 2.5 s and is capped,
  // 400 ms gives 200 ms.
  EXPECT_EQ(client::tcp_reuse_budget(5s), 250ms);
  EXPECT_EQ(client::tcp_reuse_budget(400ms), 200ms);
}

TEST_F(ClientExchange, AtMostFourIdleConnectionsAreKept) {
  dns_test::TcpServer server(io, answer);
  auto c = tcp_client(server.port());
  // The client is a parameter and not a capture, so the coroutine holds its own copy and does not
  // depend on the lambda object staying alive.
  auto five = [](ClientPtr pooled) -> asio::awaitable<int> {
    const auto ex = co_await asio::this_coro::executor;
    using asio::experimental::deferred;
    // With deferred the lookup is only described here. The five start together when the group is
    // awaited, before any of them has a connection to hand on.
    auto one = [&]() {
      return asio::co_spawn(ex, client::lookup_name(pooled, "x.example", message::type::A), deferred);
    };
    // The group yields the completion order followed by an exception pointer and a result for each
    // operation. Only the results are counted.
    auto [order, e1, r1, e2, r2, e3, r3, e4, r4, e5, r5] =
        co_await asio::experimental::make_parallel_group(one(), one(), one(), one(), one())
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    co_return int(r1.has_value()) + r2.has_value() + r3.has_value() + r4.has_value() + r5.has_value();
  };
  auto ok = dns_test::run(io, five(c));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_EQ(server.connections(), 5u);
  // All five connections were in use at once and came back, but the list holds four, so the fifth
  // was not kept.
  EXPECT_EQ(c->tcp_idle().size(), 4u);
}

// A caller that gives up (its own deadline, a race it lost) cancels the
// query: it ends at once and nothing it held goes back to the idle list.
TEST_F(ClientExchange, CancelledQueryEndsAndKeepsNoConnection) {
  dns_test::TcpServer server(io, [](const Bytes&) { return std::vector<Bytes>{}; });
  auto c = tcp_client(server.port());
  auto outer = [](ClientPtr query_client, std::shared_ptr<koru_common::time::ManualTimeSource> time)
      -> asio::awaitable<bool> {
    // The deadline belongs to the caller and runs on the manual clock, while the client keeps its
    // own clock and 5 s limit. That is why a single waiter is expected below, and why the 30 ms
    // step ends the lookup from outside.
    auto r = co_await client::run_until(*time, client::lookup_name(query_client, "x.example", message::type::A),
                                        time->now() + 30ms);
    co_return r.has_value();
  };
  auto finished = start(outer(c, clock));
  ASSERT_TRUE(drive_until([&] { return server.queries() == 1 && clock->waiting() == 1; }));
  clock->advance(30ms);
  ASSERT_TRUE(drive_until([&] { return finished->has_value(); }));
  EXPECT_FALSE(**finished);
  EXPECT_EQ(c->tcp_idle().size(), 0u);
}

TEST_F(ClientExchange, TcpFramingErrors) {
  struct Case {
    const char* what;
    std::vector<Bytes> replies;  // an empty reply closes the connection
    const char* error;
  };
  // The first row announces a body of zero bytes, which is read completely and then fails to
  // decode. The second sends one of the two length bytes. The third announces 40 bytes and sends
  // three before it closes.
  const Case cases[] = {
      {"zero length", {dns_test::raw({0, 0})}, "dns decode: message shorter than its 12-byte header"},
      {"close inside the length", {dns_test::raw({0}), Bytes{}}, "io: early eof"},
      {"close inside the body", {dns_test::raw({0, 40, 1, 2, 3}), Bytes{}}, "io: early eof"},
  };
  for (const Case& c : cases) {
    dns_test::TcpServer server(io, [replies = c.replies](const Bytes&) { return replies; });
    auto r = ask(tcp_client(server.port()), "x.example");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }
}

// The writer refuses what the length prefix cannot carry and sends nothing.
TEST_F(ClientExchange, MessagesOver65535BytesAreNotWritten) {
  // Accepts whatever is written in full and adds up the bytes, so the total tells whether the
  // length prefix was sent as well.
  class CountingStream final : public koru_common::ProxyStream {
   public:
    std::size_t written = 0;
    asio::awaitable<koru_common::IoResult<std::size_t>> read(std::span<std::uint8_t>) override {
      co_return 0;
    }
    asio::awaitable<koru_common::IoResult<std::size_t>> write(std::span<const std::uint8_t> d) override {
      written += d.size();
      co_return d.size();
    }
    asio::awaitable<koru_common::IoResult<void>> flush() override { co_return koru_common::IoResult<void>{}; }
    asio::awaitable<koru_common::IoResult<void>> shutdown() override {
      co_return koru_common::IoResult<void>{};
    }
  };
  CountingStream s;
  // The length prefix has 16 bits, so 65535 is the largest body it can describe and 65536 the
  // first one it cannot. The accepted message puts 65535 plus 2 bytes on the stream.
  const Bytes max(65535, 0), over(65536, 0);
  auto ok = dns_test::run(io, client::write_framed_message(s, max));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(s.written, 65537u);
  s.written = 0;
  auto too_big = dns_test::run(io, client::write_framed_message(s, over));
  ASSERT_TRUE(too_big && !*too_big);
  EXPECT_EQ(too_big->error().message(), "io: dns message too large");
  // Zero means that not even the prefix went out. A prefix without its body would leave the peer
  // waiting for a message that never comes.
  EXPECT_EQ(s.written, 0u);
}

}  // namespace
