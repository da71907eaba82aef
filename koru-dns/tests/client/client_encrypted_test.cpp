// DNS over TLS and DNS over HTTPS against real peers on loopback: unbound
// with a test CA (DoT, DoH on HTTP/2) and the scripted HTTP/1.1 fixture
// (data/doh_http1_fixture.py), which selects http/1.1 or no ALPN protocol.
// Connections are counted at a relay in front of the peer. Skipped where
// unbound, openssl or python3 is missing.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "client/encrypted.hpp"
#include "koru_common/log.hpp"
#include "koru_dns/client.hpp"
#include "support/dns_test_util.hpp"
#include "support/http_connect_outbound.hpp"
#include "support/peer_process.hpp"
#include "support/tls_peers.hpp"
#include "koru_test/require_peer.hpp"

namespace {

using namespace koru_dns;
using namespace std::chrono_literals;
using client::ClientPtr;
using client::DnsClient;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

std::string outcome(const client::ClientResult<message::Message>& r) {
  if (!r) return r.error().message();
  std::string out = "ok";
  for (const auto& rec : r->answers)
    if (auto ip = rec.address()) out += " " + ip->to_string();
  return out;
}

// Shared setup for the tests below: a temporary directory, a CA made in it, and one io_context on
// which clients, relays and lookups run. Peers are separate processes, so nothing on the client
// side moves unless a helper is running io. Members are destroyed in reverse order, which ends the
// unbound handle before the directory with its configuration and log, and io last.
class EncryptedPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check for openssl comes before the CA is made, so a machine without it skips the test
    // instead of failing at the assertion below. A fatal failure here also keeps the test body
    // from running, which is why the helpers can dereference ca without checking it.
    KORU_REQUIRE_PEER(dns_test::find_program("openssl"), "openssl is not installed");
    ca = dns_test::make_test_ca(dir.path());
    ASSERT_TRUE(ca) << "openssl did not make the test CA";
  }

  // unbound with plain, DoT and DoH ports; waits (bounded) until it answers
  // over plain UDP.
  bool start_unbound() {
    auto bin = dns_test::find_program("unbound");
    if (!bin) return false;
    // Relays and clients built before a restart hold these numbers. With new ports the relay would
    // forward to a port where nobody listens, and the redial checks would fail for the wrong
    // reason.
    if (plain == 0) {  // a restart keeps the ports
      plain = dns_test::free_port();
      dot = dns_test::free_port();
      doh = dns_test::free_port();
    }
    const auto conf = dir.write("unbound.conf", dns_test::unbound_encrypted_conf(dir.path(), plain, dot, doh, *ca));
    unbound = dns_test::Peer::start({*bin, "-d", "-c", conf.string()}, dir.path() / "unbound.log");
    if (!unbound) return false;
    // The probe goes straight to the plain UDP port and never through a relay, so waiting for the
    // server does not change the connection counts the tests assert on.
    auto probe = DnsClient::new_udp({kLoopback, plain});
    probe->set_timeout(100ms);
    // Up to 500 tries with a 10 ms pause after each failed one. A refused try costs little more
    // than its pause, about 5 s in total, while tries that each run into the 100 ms limit add up
    // to roughly 55 s.
    for (int i = 0; i < 500; ++i) {
      auto r = dns_test::run(io, client::lookup_name(probe, "www.test", message::type::A), 2s);
      // The outer value says that the lookup ended within 2 s, the inner one that it produced a
      // message. The response code is not looked at: a reply is enough to show that the server is
      // up.
      if (r && *r) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The name is what the certificate is checked against, while the connection goes to loopback
  // whatever the name says. Passing false for with_ca leaves the client without the test CA, which
  // is how the untrusted chain case is made.
  ClientPtr tls_client(std::uint16_t port, std::string name, bool with_ca = true) {
    auto c = DnsClient::new_tls({kLoopback, port}, std::move(name));
    if (with_ca) c->set_tls_roots({ca->ca_der});
    return c;
  }
  ClientPtr https_client(std::uint16_t port, std::string name, std::string path = "/dns-query") {
    auto c = DnsClient::new_https({kLoopback, port}, std::move(name), std::move(path));
    c->set_tls_roots({ca->ca_der});
    return c;
  }

  // `n` lookups of www.test started together; their outcomes.
  std::vector<std::string> simultaneous(ClientPtr c, int n) {
    // Sized once before the coroutines start, because each of them writes to its own element by
    // reference. An element left empty later tells a query that never ended from one that ended
    // with an error.
    std::vector<std::optional<client::ClientResult<message::Message>>> results(n);
    int done = 0;
    for (int i = 0; i < n; ++i) {
      // Spawning from outside a running io only queues the coroutines. All n are therefore pending
      // before the first one runs, which is what makes the queries simultaneous. The index is
      // captured by value because the loop has moved on by the time a body reads it.
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            results[i].emplace(co_await client::lookup_name(c, "www.test", message::type::A));
            ++done;
          },
          asio::detached);
    }
    // An io_context that ran out of work in an earlier lookup stays stopped, and run_one_for would
    // then return at once without running anything.
    io.restart();
    // The limit guards against a hang and is not a timing under test. Each run_one_for call waits
    // at most 10 ms, so both conditions are looked at again even when no handler becomes ready.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (done < n && std::chrono::steady_clock::now() < until) io.run_one_for(10ms);
    std::vector<std::string> out;
    for (auto& r : results) out.push_back(r ? outcome(*r) : "unfinished");
    return out;
  }

  asio::io_context io;
  dns_test::TempDir dir;
  std::optional<dns_test::TestCa> ca;
  std::unique_ptr<dns_test::Peer> unbound;
  std::uint16_t plain = 0, dot = 0, doh = 0;
};

// Goes through the ways a server name can match or miss the certificate, each row with a new
// client so that no row can ride on a connection verified by an earlier one.
TEST_F(EncryptedPeers, UnboundOverTlsAndHttpsVerifiesChainAndName) {
  KORU_REQUIRE_PEER(dns_test::find_program("unbound"), "unbound is not installed");
  ASSERT_TRUE(start_unbound()) << "unbound did not answer (see unbound.log)";
  struct Case {
    const char* what;
    bool https;
    const char* server_name;
    bool with_ca;
    const char* expect;  // the outcome, or the start of the error text
  };
  const Case cases[] = {
      {"DoT by name", false, "dns.test", true, "ok 192.0.2.10"},
      {"DoT by IP, checked against the IP SAN", false, "127.0.0.1", true, "ok 192.0.2.10"},
      {"DoT, name not in the certificate", false, "other.test", true, "tls: "},
      {"DoT, IP not in the certificate", false, "127.0.0.2", true, "tls: "},
      {"DoT, chain not trusted", false, "dns.test", false, "tls: "},
      {"DoH on h2 by name", true, "dns.test", true, "ok 192.0.2.10"},
      {"DoH on h2 by IP", true, "127.0.0.1", true, "ok 192.0.2.10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientPtr ns = c.https ? https_client(doh, c.server_name) : tls_client(dot, c.server_name, c.with_ca);
    auto r = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
    ASSERT_TRUE(r);
    // Failures are matched by their "tls: " prefix, which leaves the rest of the TLS library's
    // wording open. A successful row spells out the full outcome with its address.
    EXPECT_TRUE(outcome(*r).starts_with(c.expect)) << outcome(*r);
  }
}

TEST_F(EncryptedPeers, DotReusesItsIdleConnectionAndRedialsAfterThePeerDropsIt) {
  KORU_REQUIRE_PEER(dns_test::find_program("unbound"), "unbound is not installed");
  ASSERT_TRUE(start_unbound()) << "unbound did not answer (see unbound.log)";
  // The client is pointed at the relay, which forwards to unbound's DoT port, so accepted() is the
  // number of connections the client has dialed. The certificate check is unaffected because the
  // server name is given separately.
  auto relay = std::make_unique<dns_test::CountingRelay>(io, dot);
  auto ns = tls_client(relay->port(), "dns.test");
  // The lookups run one after another, so each finds the connection its predecessor put back.
  // Started together they would each need a connection, as TLS without HTTP/2 carries one exchange
  // at a time here.
  for (int i = 0; i < 3; ++i) {
    auto r = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
    ASSERT_TRUE(r);
    EXPECT_EQ(outcome(*r), "ok 192.0.2.10");
  }
  EXPECT_EQ(relay->accepted(), 1u);
  EXPECT_EQ(ns->tls_idle().size(), 1u);

  // The peer restarts, which ends the relayed connection: the idle one is
  // found dead at the probe and the query succeeds on a new one.
  unbound->stop();
  // The restarted server listens on the same port, so the relay and the client's upstream address
  // stay valid and only the old connection is gone.
  ASSERT_TRUE(start_unbound());
  auto r = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
  ASSERT_TRUE(r);
  EXPECT_EQ(outcome(*r), "ok 192.0.2.10");
  // One connection for the first three lookups and one for the redial. A higher count would mean
  // that the query was sent over more than one fresh connection.
  EXPECT_EQ(relay->accepted(), 2u);
}

TEST_F(EncryptedPeers, TenSimultaneousDohQueriesShareOneHttp2Connection) {
  KORU_REQUIRE_PEER(dns_test::find_program("unbound"), "unbound is not installed");
  ASSERT_TRUE(start_unbound()) << "unbound did not answer (see unbound.log)";
  dns_test::CountingRelay relay(io, doh);
  auto ns = https_client(relay.port(), "dns.test");
  // The age of the shared connection is read from this clock, which moves only through advance().
  // The thirty seconds below pass without waiting, and a slow machine cannot age the connection by
  // accident.
  auto shift = std::make_shared<koru_common::time::ManualTimeSource>();
  ns->doh().clock = shift;

  // All ten start while no connection exists. One of them has to dial and the others have to wait
  // for its result; if each dialed for itself the relay would count ten.
  const auto outcomes = simultaneous(ns, 10);
  for (const auto& o : outcomes) EXPECT_EQ(o, "ok 192.0.2.10");
  EXPECT_EQ(relay.accepted(), 1u);
  // Proven by its first success, the slot keeps the connection between queries.
  EXPECT_TRUE(std::holds_alternative<client::SharedH2Slot::Strong>(ns->doh().slot.state));
  // Asks for the other record type, so the answer cannot be one left over from the ten A queries,
  // while the unchanged count shows that it came over the same connection.
  auto again = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::AAAA));
  ASSERT_TRUE(again);
  EXPECT_EQ(outcome(*again), "ok 2001:db8::10");
  EXPECT_EQ(relay.accepted(), 1u);

  // Thirty seconds without a successful query: not offered any more.
  shift->advance(30s);
  auto later = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
  ASSERT_TRUE(later);
  EXPECT_EQ(outcome(*later), "ok 192.0.2.10");
  // An age of exactly 30 s is already too old: the clock has moved by just that much since the
  // last success, and a second connection was opened.
  EXPECT_EQ(relay.accepted(), 2u);

  // The server goes away and comes back: the ended connection is not used
  // again, and no error reaches the caller.
  unbound->stop();
  // Comes back on the same DoH port, so the relay can reach it. The manual clock is not moved
  // here, which means the next redial is due to the ended connection and not to its age.
  ASSERT_TRUE(start_unbound());
  auto after = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
  ASSERT_TRUE(after);
  EXPECT_EQ(outcome(*after), "ok 192.0.2.10");
  // Three in total: the one shared by the first eleven queries, the one opened after the 30 s, and
  // the one opened after the restart.
  EXPECT_EQ(relay.accepted(), 3u);
}

TEST_F(EncryptedPeers, TenSimultaneousQueriesAgainstHttp1OpenTenAndThenReuseThem) {
  // Both rounds must behave alike: a server that selects http/1.1 and one that selects no protocol
  // at all are each spoken to in HTTP/1.1.
  for (const char* alpn : {"http/1.1", "none"}) {
    SCOPED_TRACE(alpn);
    // The doubled backslashes leave JSON escapes in the text, so the fixture's JSON parser
    // produces the CR and LF bytes. The placeholders in braces are filled in by the fixture for
    // each query. With close false the connection stays open and can be reused.
    const std::string json = "[{\"reply\": \"HTTP/1.1 200 OK\\r\\nContent-Length: {len}\\r\\n\\r\\n{dns}\", \"close\": false}]";
    KORU_REQUIRE_PEER(koru_test::have_python_modules(), "/usr/bin/python3 is not installed");
    auto fixture = dns_test::start_http1_fixture(dir, *ca, alpn, json);
    ASSERT_TRUE(fixture) << "the HTTP/1.1 fixture did not start";
    dns_test::CountingRelay relay(io, fixture->port);
    auto ns = https_client(relay.port(), "dns.test");
    const auto outcomes = simultaneous(ns, 10);
    for (const auto& o : outcomes) EXPECT_EQ(o, "ok");
    // An HTTP/1.1 connection carries one exchange at a time, so ten queries in flight need ten
    // connections. Those that waited for the leader dial for themselves once it turns out that
    // there is nothing to share.
    EXPECT_EQ(relay.accepted(), 10u);
    // Four of them are kept; the next query takes one of those.
    EXPECT_EQ(ns->tls_idle().size(), client::TlsIdleList::kCapacity);
    auto next = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
    ASSERT_TRUE(next);
    // Plain "ok" without an address, because the fixture's generated answer holds no address
    // record. The unchanged count below proves that a kept connection served it.
    EXPECT_EQ(outcome(*next), "ok");
    EXPECT_EQ(relay.accepted(), 10u);
    // No shared connection was ever published: the leader announced no h2.
    EXPECT_FALSE(std::holds_alternative<client::SharedH2Slot::Weak>(ns->doh().slot.state));
    EXPECT_FALSE(std::holds_alternative<client::SharedH2Slot::Strong>(ns->doh().slot.state));
    // The relay's port is not 443, and the Host header still has no port.
    std::ifstream log(fixture->request_log);
    const std::string heads((std::istreambuf_iterator<char>(log)), {});
    // Looks for the request line and headers as one contiguous piece of the log, which fixes their
    // order and spelling and rules out extra headers in between. The text stops after
    // "Content-Length: " so that the size of the query is not pinned.
    EXPECT_NE(heads.find("POST /dns-query HTTP/1.1\r\nHost: dns.test\r\nUser-Agent: koru\r\n"
                         "Accept: application/dns-message\r\nAccept-Encoding: identity\r\n"
                         "Content-Type: application/dns-message\r\nContent-Length: "),
              std::string::npos)
        << heads.substr(0, 300);
  }
}

// JSON text of a reply template (bytes 0x80 and up as \u00XX, read back as
// Latin-1 by the fixture).
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Plain char may be signed. Without the cast the byte 0xff would be negative, count as below
    // 0x20, and not be formatted as two hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x80) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Feeds scripted replies to a single HTTP/1.1 exchange and checks both the result and whether the
// connection may be used again. The whole list goes to one fixture process, and the request path
// picks the entry.
TEST_F(EncryptedPeers, Http1RepliesGiveExactOutcomes) {
  struct Case {
    const char* what;
    std::string reply;
    bool close;         // the fixture closes after the reply
    const char* expect;  // "ok reusable", "ok once", or the start of the error text
  };
  // This piece and the next one end the head with their blank line, so a row has to put its own
  // headers before them. A header added after them would be read as body.
  const std::string cl = "Content-Length: {len}\r\n\r\n{dns}";
  const std::string chunk = "Transfer-Encoding: chunked\r\n\r\n{hex}\r\n{dns}\r\n0\r\n\r\n";
  // A total of 81920 bytes is already refused. Chunk size 14000 is hexadecimal for 81920, and a000
  // is 40960, so the second a000 reaches the limit before any of its data is sent. Head and body
  // count together: the head for Content-Length 81900 is 42 bytes, which makes 81942 and is
  // refused, while 80000 plus 42 stays below and gets as far as DNS decoding. A body that ends
  // with the stream gives "ok once", as its connection is used up.
  const std::vector<Case> cases = {
      {"plain answer", "HTTP/1.1 200 OK\r\n" + cl, false, "ok reusable"},
      {"interim 100 first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + cl, false, "ok reusable"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n" + cl, false, "ok once"},
      {"version in lower case", "http/1.1 200 OK\r\n" + cl, false, "ok reusable"},
      {"Connection lists Close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\n" + cl, false, "ok once"},
      {"a later keep-alive does not undo close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n" + cl, false, "ok once"},
      {"line without colon ignored", "HTTP/1.1 200 OK\r\nnonsense\r\n" + cl, false, "ok reusable"},
      {"gzip then chunked is chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n{hex}\r\n{dns}\r\n0\r\n\r\n",
       false, "ok reusable"},
      {"chunked then gzip runs to the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n{dns}", true,
       "ok once"},
      {"chunked wins over Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + chunk, false, "ok reusable"},
      {"chunk extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{hex};name=value\r\n{dns}\r\n0\r\nX-Trailer: 1\r\n\r\n", false,
       "ok reusable"},
      {"no length: to the end of the stream", "HTTP/1.1 200 OK\r\n\r\n{dns}", true, "ok once"},
      {"identity in capitals", "HTTP/1.1 200 OK\r\nContent-Encoding: IDENTITY\r\n" + cl, false, "ok reusable"},
      {"plus sign in Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: +{len}\r\n\r\n{dns}", false, "ok reusable"},
      {"gzip content", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + cl, false,
       "invalid response: doh: unsupported content-encoding"},
      {"negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       "invalid response: doh: bad content-length"},
      {"empty Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false,
       "invalid response: doh: bad content-length"},
      {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, "invalid response: doh: non-200 status"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, "invalid response: doh: non-200 status"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, "invalid response: doh: non-200 status"},
      {"no status code", "HTTP/1.1\r\n\r\n", false, "invalid response: doh: non-200 status"},
      {"empty head", "\r\n\r\n", false, "invalid response: doh: empty response"},
      {"head not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n" + cl, false, "invalid response: doh: bad headers"},
      {"end inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, "io: doh: EOF inside response headers"},
      {"end inside a Content-Length body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true,
       "io: doh: EOF inside content-length body"},
      {"end inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", true,
       "io: doh: EOF inside chunked body"},
      {"end inside the trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y", true,
       "io: doh: EOF inside chunked trailer"},
      {"chunk size not hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "invalid response: doh: bad chunk size"},
      {"chunk data without CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{hex}\r\n{dns}XX", false,
       "invalid response: doh: bad chunk terminator"},
      {"Content-Length 81920 refused at once", "HTTP/1.1 200 OK\r\nContent-Length: 81920\r\n\r\n", false,
       "invalid response: doh: response exceeds maximum size"},
      {"chunk size 81920 refused at once", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14000\r\n", false,
       "invalid response: doh: response exceeds maximum size"},
      {"chunks reaching 81920", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na000\r\n{fill:40960}\r\na000\r\n",
       false, "invalid response: doh: response exceeds maximum size"},
      {"an 81,920-byte body to the end of the stream", "HTTP/1.1 200 OK\r\n\r\n{fill:81920}", true,
       "invalid response: doh: response exceeds maximum size"},
      {"head and body reaching 81920", "HTTP/1.1 200 OK\r\nContent-Length: 81900\r\n\r\n{fill:81900}", false,
       "invalid response: doh: response exceeds maximum size"},
      {"a large body below the limit reaches the checks", "HTTP/1.1 200 OK\r\nContent-Length: 80000\r\n\r\n{fill:80000}",
       false, "dns decode: "},
      {"an empty body reaches the checks", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "dns decode: "},
  };
  std::string json = "[";
  // The position in the list is the case's number, and the loop below asks for it as /c/0, /c/1
  // and so on. Both loops must walk the same vector in the same order.
  for (std::size_t i = 0; i < cases.size(); ++i)
    json += fmt::format("{}{{\"reply\": {}, \"close\": {}}}", i ? ", " : "", json_text(cases[i].reply),
                        cases[i].close ? "true" : "false");
  json += "]";
  KORU_REQUIRE_PEER(koru_test::have_python_modules(), "/usr/bin/python3 is not installed");
  auto fixture = dns_test::start_http1_fixture(dir, *ca, "http/1.1", json);
  ASSERT_TRUE(fixture) << "the HTTP/1.1 fixture did not start";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // A new client for each case, since many replies leave their connection closed or in the
    // middle of a message.
    auto ns = https_client(fixture->port, "dns.test", fmt::format("/c/{}", i));
    // Calls the dial and the exchange directly instead of lookup_name, because the reusable flag
    // is not part of a lookup's result. The lambda is kept in a named variable: its coroutine
    // reads the captured ns through the lambda object, which has to live until the run below has
    // ended.
    auto exchange = [ns]() -> asio::awaitable<std::string> {
      auto conn = co_await client::tls_dial_handshake(ns);
      // The prefix keeps a failed handshake from matching an expected text, as no case in the
      // table begins with "dial: ".
      if (!conn) co_return "dial: " + conn.error().message();
      message::Question q{dns_test::name("www.test"), message::type::A, message::kClassIn};
      const message::Message query = message::make_query(client::next_query_id(), std::move(q));
      const message::Bytes bytes = dns_test::encode(query);
      auto r = co_await client::tls_message_exchange(*ns, *conn->stream, bytes, query);
      if (!r) co_return r.error().message();
      co_return r->reusable ? "ok reusable" : "ok once";
    };
    auto got = dns_test::run(io, exchange());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->starts_with(c.expect)) << *got;
  }
}

// Runs its cases over one client, in contrast to the HTTP/1.1 test, because the point is that a
// bad answer on one stream leaves the shared connection usable for the next query.
TEST_F(EncryptedPeers, Http2RepliesGiveExactOutcomesAndKeepTheSharedConnection) {
  struct Case {
    const char* what;
    const char* json;    // the fixture's case
    const char* expect;  // the outcome, or the start of the error text
  };
  // Order matters in this table. The row number is part of the queried name, and the row with the
  // stream reset must stay last, because the count checked in the loop allows a second connection
  // for the last row alone. The size limit covers only the body here: 81,919 bytes get as far as
  // DNS decoding and 81,920 are refused.
  const Case cases[] = {
      {"answer", R"({"status": "200", "body": "dns"})", "ok"},
      {"404", R"({"status": "404", "body": ""})", "invalid response: doh: non-200 status"},
      {"204", R"({"status": "204", "body": ""})", "invalid response: doh: non-200 status"},
      {"gzip", R"({"status": "200", "headers": [["content-encoding", "gzip"]], "body": "dns"})",
       "invalid response: doh: unsupported content-encoding"},
      {"identity and gzip in one value",
       R"({"status": "200", "headers": [["content-encoding", "identity, gzip"]], "body": "dns"})",
       "invalid response: doh: unsupported content-encoding"},
      {"identity in capitals, twice",
       R"({"status": "200", "headers": [["content-encoding", "IDENTITY"], ["content-encoding", "identity"]], "body": "dns"})",
       "ok"},
      {"an 81,920-byte body", R"({"status": "200", "body": "fill:81920"})",
       "invalid response: doh: response exceeds maximum size"},
      {"an 81,919-byte body reaches the checks", R"({"status": "200", "body": "fill:81919"})", "dns decode: "},
      {"an empty body reaches the checks", R"({"status": "200", "body": ""})", "dns decode: "},
      {"another message ID", R"({"status": "200", "body": "wrong-id"})", "invalid response: response ID mismatch"},
      {"stream reset, on the shared and then on a fresh connection", R"({"reset": true})", "io: doh h2: "},
  };
  std::string json = "[";
  for (const Case& c : cases) json += std::string(json.size() > 1 ? ", " : "") + c.json;
  json += "]";
  KORU_REQUIRE_PEER(koru_test::have_python_modules("h2"), "python3-h2 is not installed");
  auto fixture = dns_test::start_h2_fixture(dir, *ca, json);
  ASSERT_TRUE(fixture) << "the HTTP/2 fixture did not start";
  dns_test::CountingRelay relay(io, fixture->port);
  auto ns = https_client(relay.port(), "dns.test");

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // The path is fixed for the life of a client, so the case is chosen by the query name instead:
    // c0.test gets the first entry, c1.test the second. That lets all cases share one connection.
    auto r = dns_test::run(io, client::lookup_name(ns, fmt::format("c{}.test", i), message::type::A));
    ASSERT_TRUE(r);
    EXPECT_TRUE(outcome(*r).starts_with(c.expect)) << outcome(*r);
    // Answer-level errors are the server's answer: the connection stays. A
    // reset stream sends the query to a fresh connection once.
    EXPECT_EQ(relay.accepted(), i + 1 < std::size(cases) ? 1u : 2u);
  }
}

TEST_F(EncryptedPeers, QueriesWaitingOnALeaderThatNeverFinishesAllEndWithTheirTimeout) {
  // A peer that accepts and then says nothing: the leader's handshake hangs
  // until its query times out; the waiting queries are never left behind.
  asio::ip::tcp::acceptor silent(io, {kLoopback, 0});
  // Keeps the accepted sockets open. If they were dropped, the peer would close the connection and
  // the leader's handshake would fail early instead of hanging until the timeout.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
  // Accepts again after each connection, so a query that dials for itself also meets a silent
  // peer. The handler holds the socket through its own shared pointer while the accept is pending,
  // and an error ends the chain.
  std::function<void()> accept_next = [&] {
    auto s = std::make_shared<asio::ip::tcp::socket>(io);
    silent.async_accept(*s, [&, s](asio::error_code ec) {
      if (ec) return;
      held.push_back(s);
      accept_next();
    });
  };
  accept_next();
  auto ns = https_client(silent.local_endpoint().port(), "dns.test");
  ns->set_timeout(200ms);
  const auto outcomes = simultaneous(ns, 10);
  // The ten queries must each report their own 200 ms limit. One that was left waiting would show
  // up as "unfinished" after the 20 s guard in simultaneous().
  for (const auto& o : outcomes) EXPECT_EQ(o, "query timed out after 200ms");
  EXPECT_FALSE(std::holds_alternative<client::SharedH2Slot::Weak>(ns->doh().slot.state));
}

TEST_F(EncryptedPeers, DotAndDohThroughAnHttpConnectOutbound) {
  auto tinyproxy = dns_test::find_program("tinyproxy");
  KORU_REQUIRE_PEER(tinyproxy, "tinyproxy is not installed");
  KORU_REQUIRE_PEER(dns_test::find_program("unbound"), "unbound is not installed");
  ASSERT_TRUE(start_unbound()) << "unbound did not answer (see unbound.log)";
  const std::uint16_t proxy_port = dns_test::free_port();
  const auto conf =
      dir.write("tinyproxy.conf", fmt::format("User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\n"
                                              "Timeout 60\nAllow 127.0.0.1\nMaxClients 20\n",
                                              proxy_port));
  auto proxy = dns_test::Peer::start({*tinyproxy, "-d", "-c", conf.string()}, dir.path() / "tinyproxy.log");
  ASSERT_TRUE(proxy);
  // The client gets this outbound through set_proxy, so its TLS runs inside the tunnel and the
  // certificate is still checked against dns.test, not against the proxy.
  auto outbound = std::make_shared<dns_test::HttpConnectOutbound>(koru_common::SocketAddr{kLoopback, proxy_port});
  // Bounded wait until the proxy accepts.
  for (int i = 0; i < 500; ++i) {
    // A new socket for each try, as one whose connect has failed is not used again. The socket
    // closes at the end of the iteration and takes no lasting place among the proxy's 20 clients.
    asio::ip::tcp::socket probe(io);
    asio::error_code ec;
    probe.connect({kLoopback, proxy_port}, ec);
    if (!ec) break;
    std::this_thread::sleep_for(10ms);
  }
  for (ClientPtr ns : {tls_client(dot, "dns.test"), https_client(doh, "dns.test")}) {
    ns->set_proxy(outbound);
    SCOPED_TRACE(ns->label());
    // The second query reuses the first one's connection (pooled, or the
    // shared HTTP/2 one).
    for (int i = 0; i < 2; ++i) {
      auto r = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
      ASSERT_TRUE(r);
      EXPECT_EQ(outcome(*r), "ok 192.0.2.10");
    }
    // The two transports keep their connection in different places: DoT in the idle list, DoH over
    // HTTP/2 in the shared slot. Holding it there after two lookups shows that tunneled
    // connections are kept like direct ones.
    if (ns->transport().kind == client::UpstreamTransport::Kind::Tls) {
      EXPECT_EQ(ns->tls_idle().size(), 1u);
    } else {
      EXPECT_TRUE(std::holds_alternative<client::SharedH2Slot::Strong>(ns->doh().slot.state));
    }
  }
}

TEST_F(EncryptedPeers, ReusedConnectionsThatAreDeadOrTooSlowGiveWayToANewOne) {
  using koru_common::log::Level;
  // c0: the peer closes after an answer that allows reuse; c1: the peer
  // answers the first request of a connection and ignores the later ones.
  const std::string answer = R"("HTTP/1.1 200 OK\r\nContent-Length: {len}\r\n\r\n{dns}")";
  // The fixture takes the entry from the path, so the two blocks below use /c/0 and /c/1 against
  // the same process, each with its own relay to start counting at zero.
  const std::string json = "[{\"reply\": " + answer + ", \"close\": true}, {\"reply\": " + answer +
                           ", \"close\": false, \"silent_after_first\": true}]";
  KORU_REQUIRE_PEER(koru_test::have_python_modules(), "/usr/bin/python3 is not installed");
  auto fixture = dns_test::start_http1_fixture(dir, *ca, "http/1.1", json);
  ASSERT_TRUE(fixture) << "the HTTP/1.1 fixture did not start";

  {
    dns_test::CountingRelay relay(io, fixture->port);
    auto ns = https_client(relay.port(), "dns.test", "/c/0");
    koru_common::log::Capture cap;
    for (int i = 0; i < 2; ++i) {
      auto r = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
      ASSERT_TRUE(r);
      EXPECT_EQ(outcome(*r), "ok");
    }
    EXPECT_EQ(relay.accepted(), 2u);
    // The closed connection is found dead, at the probe or mid-exchange
    // (whichever sees the close first); the caller never sees it.
    EXPECT_EQ(cap.count(Level::Debug, "dns tls pool: pooled conn dead at liveness probe; dialing fresh") +
                  cap.count(Level::Debug, "dns tls pool: pooled conn failed mid-exchange; retrying fresh"),
              1u);
  }
  {
    dns_test::CountingRelay relay(io, fixture->port);
    auto ns = https_client(relay.port(), "dns.test", "/c/1");
    ns->set_timeout(400ms);  // a reuse budget of 200 ms
    koru_common::log::Capture cap;
    for (int i = 0; i < 2; ++i) {
      auto r = dns_test::run(io, client::lookup_name(ns, "www.test", message::type::A));
      ASSERT_TRUE(r);
      EXPECT_EQ(outcome(*r), "ok");
    }
    // The first query is answered on connection one. The second waits there for its 200 ms budget,
    // then moves to connection two, where it is the first request and is answered within the 200
    // ms left of its limit.
    EXPECT_EQ(relay.accepted(), 2u);
    const auto records = cap.records();
    const auto missed = std::find_if(records.begin(), records.end(), [](const auto& r) {
      return r.message == "dns tls pool: pooled conn missed its reuse deadline; retrying fresh";
    });
    ASSERT_NE(missed, records.end());
    EXPECT_EQ(*missed->field("budget"), "200ms");
    EXPECT_EQ(*missed->field("upstream"), ns->label());
  }
}

TEST_F(EncryptedPeers, ASharedHttp2ConnectionThatMissesItsDeadlineIsLeftForAFreshOne) {
  KORU_REQUIRE_PEER(koru_test::have_python_modules("h2"), "python3-h2 is not installed");
  // c0.test gets the answer and c1.test gets silence, whatever connection the query arrives on.
  // The second query therefore stays unanswered on the fresh connection too.
  auto fixture = dns_test::start_h2_fixture(dir, *ca, R"([{"status": "200", "body": "dns"}, {"silent": true}])");
  ASSERT_TRUE(fixture) << "the HTTP/2 fixture did not start";
  dns_test::CountingRelay relay(io, fixture->port);
  auto ns = https_client(relay.port(), "dns.test");
  // Limits with room for a loaded machine: the first answer and the fresh
  // connection's handshake must fit well inside them.
  ns->set_timeout(900ms);
  auto first = dns_test::run(io, client::lookup_name(ns, "c0.test", message::type::A));
  ASSERT_TRUE(first);
  EXPECT_EQ(outcome(*first), "ok");

  koru_common::log::Capture cap;
  auto silent = dns_test::run(io, client::lookup_name(ns, "c1.test", message::type::A));
  ASSERT_TRUE(silent);
  // 250 ms (the reuse budget's cap) on the shared connection, then a fresh
  // one that stays silent too until the query's own limit.
  EXPECT_EQ(outcome(*silent), "query timed out after 900ms");
  // The retry happens once: one shared connection and one fresh one. A second retry would raise
  // the count to three.
  EXPECT_EQ(relay.accepted(), 2u);
  const auto records = cap.records();
  const auto missed = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r.message == "dns doh h2: shared conn missed its reuse deadline; retrying fresh";
  });
  ASSERT_NE(missed, records.end());
  // Half of the 900 ms limit would be 450 ms, so the cap of 250 ms applies. About 650 ms remain
  // for the fresh connection.
  EXPECT_EQ(*missed->field("budget"), "250ms");

  // Asks the answering case again to show that the timeout did not leave the client stuck on a
  // silent connection. The count is not checked, so the test does not settle which connection
  // serves this query.
  auto after = dns_test::run(io, client::lookup_name(ns, "c0.test", message::type::A));
  ASSERT_TRUE(after);
  EXPECT_EQ(outcome(*after), "ok");
}

}  // namespace
