// The DNS server on loopback: the forwarding handler against a scripted
// nameserver (the reply reworked to the client's query), the UDP loop
// (local and forwarded answers, an over-long datagram, the 512-byte limit,
// a socket group on many threads and its stop) and DNS over TCP with its error texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <koru_common/log.hpp>
#include <koru_common/runtime.hpp>
#include <koru_common/time/clock.hpp>
#include <koru_dns/server.hpp>

#include "client/transport.hpp"
#include "fakeip_memory_store.hpp"
#include "fakeip_setup.hpp"
#include "server/serve_detail.hpp"
#include "support/dns_test_util.hpp"
#include "support/held_udp_server.hpp"
#include "support/udp_clients.hpp"

namespace koru_dns::server {
namespace {

using namespace std::chrono_literals;
using message::Message;
using message::Question;
using Bytes = message::Bytes;
using Udp = asio::ip::udp;
using Tcp = asio::ip::tcp;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
asio::ip::address ip(const char* t) { return asio::ip::make_address(t); }

Bytes query(std::string_view name, std::uint16_t qtype, std::uint16_t id = 0x4242, bool edns = false) {
  Message m = message::make_query(id, Question{dns_test::name(name), qtype, message::kClassIn});
  if (edns) {
    message::Edns e;
    e.udp_size = 1232;
    m.edns = e;
  }
  return dns_test::encode(m);
}

Message decoded(const Bytes& b) {
  auto m = message::decode(b);
  EXPECT_TRUE(m.has_value());
  return m ? *m : Message{};
}

// A resolver whose only nameserver is the scripted one on `port`.
DnsResolverPtr resolver_for(std::uint16_t port, bool ipv6 = true) {
  resolver::DnsResolver::Parts parts;
  parts.nameservers.push_back(client::DnsClient::new_udp({kLoopback, port}));
  auto hosts = std::make_shared<koru_trie::HostsTable>();
  hosts->insert_lowercased("local.test", koru_trie::HostsTarget::Addresses{{ip("10.1.1.1")}},
                           koru_trie::Duplicate::Replace);
  parts.hosts = hosts;
  parts.ipv6 = ipv6;
  parts.mode = resolver::EnhancedMode::FakeIp;
  auto r = std::make_shared<resolver::DnsResolver>(std::move(parts));
  r->fake_ip().v4 = *fakeip::FakeIpPool::create({ip("198.18.0.0"), 16}, std::make_shared<fakeip::MemoryFakeIpStore>(64));
  r->fake_ip().filter = std::make_shared<const fakeip::FakeIpFilter>(
      fakeip::FakeIpFilter::build({"+.real.test"}, fakeip::FilterMode::Blacklist));
  return r;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
  auto r = dns_test::run(io, std::move(op), limit);
  if (!r) throw std::runtime_error("did not end");
  return std::move(*r);
}

// An HTTPS record with ipv4hint and ipv6hint, both mandatory.
message::Record https_record(const message::Name& owner) {
  message::Svcb s;
  s.priority = 1;
  s.params.push_back({message::svc_key::Mandatory, {0, 4, 0, 6}});
  s.params.push_back({message::svc_key::Alpn, {2, 'h', '2'}});
  s.params.push_back({message::svc_key::Ipv4Hint, {192, 0, 2, 1}});
  s.params.push_back({message::svc_key::Ipv6Hint, Bytes(16, 0x20)});
  message::Record r;
  r.name = owner;
  r.rtype = message::type::HTTPS;
  r.ttl = 300;
  r.rdata = s.encode();
  return r;
}

std::vector<std::uint16_t> hint_keys(const Message& m) {
  std::vector<std::uint16_t> keys;
  for (const auto& rec : m.answers)
    if (auto s = rec.svcb())
      for (const auto& p : s->params) keys.push_back(p.key);
  return keys;
}

TEST(HandlePacket, ErrorsForWhatIsNotAQuery) {
  asio::io_context io;
  auto r = resolver_for(dns_test::free_port());
  const Bytes a = query("x.test", message::type::A);
  struct Case {
    Bytes bytes;
    const char* error;
  } cases[] = {
      {Bytes(a.begin(), a.begin() + 11), "DNS packet too short"},
      {[&] { Bytes b = a; b[2] |= 0x80; return b; }(), "response packet received on the query socket"},
      {[&] { Bytes b(a.begin(), a.begin() + 12); b[5] = 0; return b; }(), "No questions in DNS query"},
      {[&] { Bytes b(a.begin(), a.begin() + 15); b[12] = 9; return b; }(), "DNS label truncated"},
  };
  for (const auto& c : cases) {
    koru_common::log::Capture capture;
    auto got = run(io, handle_packet(c.bytes, r));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
    if (std::string_view(c.error) == "DNS label truncated") {
      EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug,
                                   "DNS query parse_question failed: DNS label truncated | bytes: 09 78 04"));
    }
  }
}

TEST(HandlePacket, ForwardedRepliesAreReworkedToTheClientsQuery) {
  asio::io_context io;
  dns_test::UdpServer ns(io, [](const Bytes& q) -> std::vector<Bytes> {
    Message query = dns_test::decode_query(q);
    const std::string asked = query.questions[0].name.lowered().to_text();
    Message r = dns_test::reply_to(query);
    r.header.ad = true;
    r.header.aa = true;
    if (asked == "mx.test") {
      r.answers.push_back(message::Record::a(dns_test::name("mx.test"), 60, ip("192.0.2.7").to_v4()));
      message::Edns big;
      big.udp_size = 4096;
      r.edns = big;
      message::Record tsig;
      tsig.name = dns_test::name("key.test");
      tsig.rtype = 250;
      tsig.rclass = 255;
      tsig.rdata = {1, 2, 3};
      r.additionals.push_back(tsig);
    } else if (asked == "svc.test" || asked == "svc.real.test") {
      r.answers.push_back(https_record(query.questions[0].name));
    } else if (asked == "badvers.test") {
      message::Edns e;
      r.edns = e;
      r.header.rcode = 16;
    }
    return {dns_test::encode(r)};
  });
  auto r = resolver_for(ns.port());

  // The reply keeps the client's ID (the resolver asked with its own) and
  // letter case; AA stays, AD goes, RA
  // is set; the upstream's EDNS and its TSIG record do not reach a client
  // that sent no EDNS.
  Bytes q = query("Mx.Test", message::type::MX, 0x0101);
  auto got = run(io, handle_packet(q, r));
  ASSERT_TRUE(got) << got.error();
  Message m = decoded(*got);
  EXPECT_EQ(m.header.id, 0x0101);
  EXPECT_TRUE(m.header.ra);
  EXPECT_TRUE(m.header.aa);
  EXPECT_FALSE(m.header.ad);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_EQ(m.questions[0].name, dns_test::name("Mx.Test"));
  EXPECT_FALSE(m.edns);
  EXPECT_TRUE(m.additionals.empty());
  EXPECT_EQ(m.answers.size(), 1u);
  // With EDNS the reply advertises 1232.
  got = run(io, handle_packet(query("mx.test", message::type::MX, 2, true), r));
  ASSERT_TRUE(got);
  ASSERT_TRUE(decoded(*got).edns);
  EXPECT_EQ(decoded(*got).edns->udp_size, 1232);

  // An extended rcode to a query without EDNS becomes SERVFAIL.
  got = run(io, handle_packet(query("badvers.test", message::type::TXT), r));
  ASSERT_TRUE(got);
  EXPECT_EQ(decoded(*got).header.rcode, message::rcode::ServFail);

  // A faked name loses both hints (and their mandatory keys); a name the
  // filter skips keeps them while IPv6 is on.
  got = run(io, handle_packet(query("svc.test", message::type::HTTPS), r));
  ASSERT_TRUE(got);
  EXPECT_EQ(hint_keys(decoded(*got)), (std::vector<std::uint16_t>{message::svc_key::Alpn}));
  got = run(io, handle_packet(query("svc.real.test", message::type::HTTPS), r));
  ASSERT_TRUE(got);
  EXPECT_EQ(hint_keys(decoded(*got)).size(), 4u);
  // With IPv6 off only ipv6hint goes.
  auto v4_only = resolver_for(ns.port(), false);
  got = run(io, handle_packet(query("svc.real.test", message::type::HTTPS), v4_only));
  ASSERT_TRUE(got);
  const Message stripped = decoded(*got);
  EXPECT_EQ(hint_keys(stripped), (std::vector<std::uint16_t>{message::svc_key::Mandatory, message::svc_key::Alpn,
                                                             message::svc_key::Ipv4Hint}));
  EXPECT_EQ(stripped.answers[0].svcb()->find(message::svc_key::Mandatory)->value, (Bytes{0, 4}));
}

TEST(HandlePacket, EveryNameserverDownGivesServfailWithTheQuestion) {
  asio::io_context io;
  resolver::DnsResolver::Parts parts;
  parts.nameservers.push_back(client::DnsClient::new_tcp({kLoopback, dns_test::free_port()}));
  parts.hosts = std::make_shared<koru_trie::HostsTable>();
  auto r = std::make_shared<resolver::DnsResolver>(std::move(parts));
  auto got = run(io, handle_packet(query("down.test", message::type::TXT, 5, true), r));
  ASSERT_TRUE(got);
  const Message m = decoded(*got);
  EXPECT_EQ(m.header.rcode, message::rcode::ServFail);
  ASSERT_EQ(m.questions.size(), 1u);
  ASSERT_TRUE(m.edns);
  EXPECT_EQ(m.edns->udp_size, 1232);
}

// A running server on loopback with its own UDP port and TCP port.
struct Running {
  Running(asio::io_context& io, DnsResolverPtr r, ServeOptions options = {}) : handle(std::make_shared<ResolverHandle>(r)) {
    Udp::socket udp(io, Udp::endpoint(kLoopback, 0));
    Tcp::acceptor tcp(io, Tcp::endpoint(kLoopback, 0));
    udp_port = udp.local_endpoint().port();
    tcp_port = tcp.local_endpoint().port();
    DnsServer s = local_dns_handler(std::move(udp), handle);
    s.tcp_listener.emplace(std::move(tcp));
    s.options = options;
    dropped = s.dropped;
    asio::co_spawn(io, serve(std::move(s)), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  }
  ~Running() { stop.emit(asio::cancellation_type::terminal); }
  ResolverHandlePtr handle;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  asio::cancellation_signal stop;
  std::uint16_t udp_port = 0;
  std::uint16_t tcp_port = 0;
};

// Datagrams to the server from one socket, then the first reply, or none
// within the limit.
asio::awaitable<std::optional<Bytes>> ask_udp(std::uint16_t port, std::vector<Bytes> datagrams) {
  const auto ex = co_await asio::this_coro::executor;
  Udp::socket s(ex, Udp::endpoint(kLoopback, 0));
  for (const Bytes& q : datagrams)
    co_await s.async_send_to(asio::buffer(q), Udp::endpoint(kLoopback, port), asio::use_awaitable);
  Bytes buf(65535);
  koru_common::time::TimeSource& time = *koru_common::time::steady_time_source();
  auto got = co_await client::run_until(
      time, [&]() -> asio::awaitable<std::size_t> {
        co_return co_await s.async_receive(asio::buffer(buf), asio::use_awaitable);
      }(),
      time.now() + 3s);
  if (!got) co_return std::nullopt;
  buf.resize(*got);
  co_return buf;
}
asio::awaitable<std::optional<Bytes>> ask_udp(std::uint16_t port, Bytes q) {
  return ask_udp(port, std::vector<Bytes>{std::move(q)});
}

TEST(ServeUdp, LocalForwardedOverlongAndTheSizeLimit) {
  asio::io_context io;
  dns_test::UdpServer ns(io, [](const Bytes& q) -> std::vector<Bytes> {
    Message query = dns_test::decode_query(q);
    Message r = dns_test::reply_to(query);
    for (int i = 0; i < 40; ++i)
      r.answers.push_back(message::Record::a(query.questions[0].name, 60, asio::ip::address_v4(0xC0000200 + i)));
    return {dns_test::encode(r)};
  });
  auto r = resolver_for(ns.port());
  Running server(io, r);
  koru_common::log::Capture capture;

  // A 5,000-byte datagram is not answered, and the next query is at once.
  Bytes huge = query("local.test", message::type::A, 0x0BAD);
  huge.resize(5000, 0);
  const auto local =
      run(io, ask_udp(server.udp_port, {huge, query("local.test", message::type::A, 0x0600)}));
  ASSERT_TRUE(local);
  EXPECT_EQ(decoded(*local).header.id, 0x0600) << "the first reply answers the second datagram";
  EXPECT_EQ(decoded(*local).answers.at(0).address(), ip("10.1.1.1"));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug,
                               "DNS recv error: " + koru_common::IoError::from_os(EMSGSIZE).message()))
      << "the over-long datagram is a receive error at debug level";

  // A forwarded reply of 40 records to a client without EDNS: at most 512
  // bytes with TC set.
  const auto forwarded = run(io, ask_udp(server.udp_port, query("many.test", message::type::TXT)));
  ASSERT_TRUE(forwarded);
  EXPECT_LE(forwarded->size(), 512u);
  EXPECT_TRUE(decoded(*forwarded).header.tc);
  // With EDNS 1232 the client gets up to that.
  const auto edns = run(io, ask_udp(server.udp_port, query("many.test", message::type::TXT, 7, true)));
  ASSERT_TRUE(edns);
  EXPECT_GT(edns->size(), 512u);
  EXPECT_FALSE(decoded(*edns).header.tc);

  // A reload: the handle's new resolver answers the next query.
  auto other = resolver_for(ns.port());
  auto hosts = std::make_shared<koru_trie::HostsTable>();
  hosts->insert_lowercased("local.test", koru_trie::HostsTarget::Addresses{{ip("10.2.2.2")}},
                           koru_trie::Duplicate::Replace);
  resolver::DnsResolver::Parts parts;
  parts.hosts = hosts;
  server.handle->set(std::make_shared<resolver::DnsResolver>(std::move(parts)));
  const auto reloaded = run(io, ask_udp(server.udp_port, query("local.test", message::type::A)));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(decoded(*reloaded).answers.at(0).address(), ip("10.2.2.2"));
}

// Drives the server until `done` holds, at most five seconds.
template <class Pred>
bool drive_until(asio::io_context& io, Pred done) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(2ms);
  }
  return done();
}

// A TCP connection to the server, the bytes written, then everything read
// until the server closes.
asio::awaitable<Bytes> talk_tcp(std::uint16_t port, Bytes send, bool close_after_send) {
  const auto ex = co_await asio::this_coro::executor;
  Tcp::socket s(ex);
  co_await s.async_connect(Tcp::endpoint(kLoopback, port), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(send), asio::use_awaitable);
  if (close_after_send) s.shutdown(Tcp::socket::shutdown_send);
  Bytes all;
  Bytes buf(4096);
  while (true) {
    asio::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    all.insert(all.end(), buf.begin(), buf.begin() + n);
  }
  co_return all;
}

Bytes framed(const Bytes& m) {
  Bytes out = {static_cast<std::uint8_t>(m.size() >> 8), static_cast<std::uint8_t>(m.size())};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

TEST(ServeTcp, PipelinedQueriesAndTheErrorTexts) {
  asio::io_context io;
  dns_test::UdpServer ns(io, [](const Bytes& q) -> std::vector<Bytes> {
    Message query = dns_test::decode_query(q);
    return {dns_test::encode(dns_test::reply_to(query))};
  });
  // The limits run on the test's clock: a silent connection times out when
  // the test moves the clock past the exchange limit.
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  ServeOptions options;
  options.tcp_exchange_limit = 300ms;
  options.time = clock;
  Running server(io, resolver_for(ns.port()), options);

  // Two queries in one write: two replies, in order; the client's close
  // ends the connection cleanly.
  Bytes two = framed(query("local.test", message::type::A, 1));
  const Bytes second = framed(query("txt.test", message::type::TXT, 2));
  two.insert(two.end(), second.begin(), second.end());
  koru_common::log::Capture capture;
  const Bytes replies = run(io, talk_tcp(server.tcp_port, two, true));
  ASSERT_GE(replies.size(), 4u);
  const std::size_t first_len = (replies[0] << 8) | replies[1];
  ASSERT_GE(replies.size(), first_len + 4);
  EXPECT_EQ(decoded(Bytes(replies.begin() + 2, replies.begin() + 2 + first_len)).header.id, 1);
  EXPECT_EQ(decoded(Bytes(replies.begin() + 4 + first_len, replies.end())).header.id, 2);

  struct Case {
    const char* what;
    Bytes send;
    bool close;
    const char* error;
  } cases[] = {
      {"length 5", {0, 5, 1, 2, 3, 4, 5}, false, "DNS TCP query length"},
      {"length 0", {0, 0}, false, "DNS TCP query length"},
      {"cut message", {0, 0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, "early eof"},
      {"cut length", {0}, true, "early eof"},
      {"silence", {}, false, "DNS TCP exchange"},
  };
  for (const auto& c : cases) {
    capture.clear();
    std::optional<Bytes> got;
    asio::co_spawn(io, talk_tcp(server.tcp_port, c.send, c.close),
                   [&got](std::exception_ptr, Bytes b) { got.emplace(std::move(b)); });
    if (c.send.empty()) {
      // Silence: nothing ends the exchange before its limit.
      ASSERT_TRUE(drive_until(io, [&] { return clock->waiting() == 1; }));
      clock->advance(299ms);
      io.restart();
      io.poll();
      EXPECT_FALSE(got) << c.what;
      clock->advance(1ms);
    }
    ASSERT_TRUE(drive_until(io, [&] { return got.has_value(); })) << c.what;
    EXPECT_TRUE(got->empty()) << c.what;
    // The client task logs once the connection has ended.
    dns_test::run(io, [&]() -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 200 && capture.count(koru_common::log::Level::Debug, "DNS TCP exchange failed") == 0; ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return true;
    }());
    EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, std::string("DNS TCP exchange failed: ") + c.error))
        << c.what;
  }
}

TEST(ServeTcp, AReplyOver65535BytesIsAnError) {
  asio::io_context io;
  Bytes out;
  Tcp::acceptor acceptor(io, Tcp::endpoint(kLoopback, 0));
  const auto port = acceptor.local_endpoint().port();
  // A resolver with no nameservers and a response rule cannot make such a
  // reply; the framing loop is given one directly.
  std::optional<koru_common::IoResult<void>> served;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await acceptor.async_accept(asio::use_awaitable);
        auto stream = client::make_tcp_stream(std::move(s));
        detail::FramedOptions framed_options;
        served.emplace(co_await detail::serve_framed(
            *stream, framed_options, [](Bytes) -> asio::awaitable<koru_common::IoResult<std::optional<Bytes>>> {
              co_return std::optional<Bytes>(Bytes(65536, 0));
            }));
      },
      asio::detached);
  (void)run(io, talk_tcp(port, framed(query("x.test", message::type::A)), false));
  dns_test::run(io, [&]() -> asio::awaitable<bool> { co_return true; }());
  ASSERT_TRUE(served);
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().message(), "DNS TCP response length");
}

}  // namespace
}  // namespace koru_dns::server

namespace koru_dns::server {
namespace {

TEST(ServeUdp, SaturationDropsForwardedQueriesButNotLocalOnes) {
  asio::io_context io;
  dns_test::UdpServer silent(io, [](const Bytes&) -> std::vector<Bytes> { return {}; });
  ServeOptions options;
  options.in_flight = 1;
  Running server(io, resolver_for(silent.port()), options);
  koru_common::log::Capture capture;
  // The first forwarded query holds the only permit; four more are dropped,
  // warned about at counts 1, 2 and 4; the local query after them is answered.
  std::vector<Bytes> burst;
  for (std::uint16_t id = 1; id <= 5; ++id) burst.push_back(query("held.test", message::type::TXT, id));
  burst.push_back(query("local.test", message::type::A, 99));
  const auto local = run(io, ask_udp(server.udp_port, burst));
  ASSERT_TRUE(local);
  EXPECT_EQ(decoded(*local).header.id, 99);
  EXPECT_EQ(server.dropped->load(), 4u);
  EXPECT_EQ(capture.count(koru_common::log::Level::Warn, "DNS server saturated"), 3u);
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Warn, "DNS server saturated: 4 queries dropped (1 in-flight cap)"));
  EXPECT_FALSE(capture.contains(koru_common::log::Level::Warn, "DNS server saturated: 3 queries dropped"));
}

}  // namespace
}  // namespace koru_dns::server

namespace koru_dns::server {
namespace {

TEST(ServeUdp, AHostsReplyLeavesOnlyAfterTheHookReturned) {
  asio::io_context io;
  Running server(io, resolver_for(dns_test::free_port()));
  auto calls = std::make_shared<std::atomic<int>>(0);
  answer_hook::install(std::make_shared<answer_hook::Hook>(
      [calls](std::string_view name, const asio::ip::address&, std::chrono::nanoseconds) {
        if (name == "local.test") calls->fetch_add(1);
      }));
  const auto udp = run(io, ask_udp(server.udp_port, query("local.test", message::type::A, 5)));
  ASSERT_TRUE(udp);
  EXPECT_EQ(calls->load(), 1) << "the hook ran before the reply was sent";
  const Bytes tcp = run(io, talk_tcp(server.tcp_port, framed(query("local.test", message::type::A, 6)), true));
  EXPECT_GT(tcp.size(), 2u);
  EXPECT_EQ(calls->load(), 2);
  // Fake-IP answers never reach it.
  (void)run(io, ask_udp(server.udp_port, query("faked.test", message::type::A, 7)));
  EXPECT_EQ(calls->load(), 2);
  answer_hook::install(nullptr);
}

}  // namespace
}  // namespace koru_dns::server

namespace koru_dns::server {
namespace {

// Plain blocking sockets stand for the clients; the server's io_context is
// driven by the test. A loopback write reaches the server's socket before the
// call returns, so once every ready handler has run the server has done all
// it will do for it.
void drain(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

struct TcpClient {
  explicit TcpClient(asio::io_context& client_io, std::uint16_t port) : socket(client_io) {
    socket.connect(Tcp::endpoint(kLoopback, port));
  }
  void send(const Bytes& message) { asio::write(socket, asio::buffer(framed(message))); }
  // A query in two writes: the first byte of its length, then the rest.
  void send_first_byte(const Bytes& message) { asio::write(socket, asio::buffer(framed(message).data(), 1)); }
  void send_rest(const Bytes& message) {
    const Bytes all = framed(message);
    asio::write(socket, asio::buffer(all.data() + 1, all.size() - 1));
  }
  bool has_reply() { return socket.available() >= 2; }
  // True once the server has closed the connection (nothing else unread).
  bool closed() {
    socket.non_blocking(true);
    std::array<std::uint8_t, 1> byte{};
    asio::error_code ec;
    socket.read_some(asio::buffer(byte), ec);
    socket.non_blocking(false);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  Message reply() {
    std::array<std::uint8_t, 2> len{};
    asio::read(socket, asio::buffer(len));
    Bytes body((std::size_t{len[0]} << 8) | len[1]);
    asio::read(socket, asio::buffer(body));
    return decoded(body);
  }
  Tcp::socket socket;
};

// 128 connections to the server, each answered once.
std::vector<std::unique_ptr<TcpClient>> answered_once(asio::io_context& io, asio::io_context& client_io,
                                                      std::uint16_t port) {
  std::vector<std::unique_ptr<TcpClient>> held;
  for (std::uint16_t i = 0; i < 128; ++i) {
    held.push_back(std::make_unique<TcpClient>(client_io, port));
    held.back()->send(query("local.test", message::type::A, i));
    if (!drive_until(io, [&] { return held.back()->has_reply(); })) {
      ADD_FAILURE() << "connection " << i << " got no reply";
      held.pop_back();
      break;
    }
    EXPECT_EQ(held.back()->reply().header.id, i);
  }
  return held;
}

// 128 connections each with a forwarded query out at the nameserver: the
// 129th waits in the backlog, and its query with it. Once answered, a
// connection waits for its next query and makes room.
TEST(ServeTcp, AtMost128ConnectionsAreServedAndTheNextWaitsForAFreePlace) {
  asio::io_context io;
  asio::io_context client_io;
  dns_test::HeldUdpServer ns(io, [](const Bytes& q) -> std::vector<Bytes> {
    return {dns_test::encode(dns_test::reply_to(dns_test::decode_query(q)))};
  });
  ServeOptions options;
  ASSERT_EQ(options.max_tcp_clients, 128u);
  options.tcp_idle_limit = 1h;
  Running server(io, resolver_for(ns.port()), options);
  std::vector<std::unique_ptr<TcpClient>> held;
  for (std::uint16_t i = 0; i < 128; ++i) {
    held.push_back(std::make_unique<TcpClient>(client_io, server.tcp_port));
    held.back()->send(query("t" + std::to_string(i) + ".test", message::type::TXT, i));
  }
  ASSERT_TRUE(drive_until(io, [&] { return ns.held() == 128; })) << ns.held();
  TcpClient next(client_io, server.tcp_port);
  next.send(query("local.test", message::type::A, 0x0129));
  drain(io);
  EXPECT_FALSE(next.has_reply());
  // Every forwarded query is answered; the connections turn idle, and one
  // gives its place.
  ns.release();
  ASSERT_TRUE(drive_until(io, [&] { return next.has_reply(); }));
  const Message answer = next.reply();
  EXPECT_EQ(answer.header.id, 0x0129);
  EXPECT_EQ(answer.answers.at(0).address(), ip("10.1.1.1"));
  for (std::uint16_t i = 0; i < 128; ++i) {
    ASSERT_TRUE(drive_until(io, [&] { return held[i]->has_reply(); })) << i;
    EXPECT_EQ(held[i]->reply().header.id, i);
  }
}

// 128 clients that each sent the first byte of a query's length and stall:
// a new client is answered at once, in the place of the one stalled the
// longest, which the server closes with the exchange's error; the others
// may still finish their queries.
TEST(ServeTcp, ANewClientTakesThePlaceOfTheQueryStalledLongest) {
  asio::io_context io;
  asio::io_context client_io;
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  ServeOptions options;
  options.time = clock;
  // Shorter than the idle limit: a wait that ends by it is one inside a query.
  options.tcp_stall_limit = kTcpIdleLimit - 1s;
  Running server(io, resolver_for(dns_test::free_port()), options);
  std::vector<std::unique_ptr<TcpClient>> stalled;
  for (std::uint16_t i = 0; i < 128; ++i) {
    stalled.push_back(std::make_unique<TcpClient>(client_io, server.tcp_port));
    stalled.back()->send_first_byte(query("local.test", message::type::A, i));
    // Each one's first byte is read before the next comes, a moment later.
    ASSERT_TRUE(drive_until(io, [&] {
      drain(io);
      return clock->waiting() == stalled.size() &&
             clock->waiting(clock->now() + options.tcp_stall_limit) == stalled.size();
    })) << i;
    clock->advance(1ms);
  }
  koru_common::log::Capture capture;
  // Newcomers stay connected: the places stay full.
  std::vector<std::unique_ptr<TcpClient>> newcomers;
  for (std::uint16_t n = 0; n < 2; ++n) {
    TcpClient& next = *newcomers.emplace_back(std::make_unique<TcpClient>(client_io, server.tcp_port));
    next.send(query("local.test", message::type::A, 0x0129 + n));
    ASSERT_TRUE(drive_until(io, [&] { return next.has_reply(); })) << n;
    EXPECT_EQ(next.reply().header.id, 0x0129 + n);
    EXPECT_TRUE(drive_until(io, [&] { return stalled[n]->closed(); })) << n;
    EXPECT_FALSE(stalled[n + 1]->closed()) << n;
  }
  ASSERT_TRUE(
      drive_until(io, [&] { return capture.count(koru_common::log::Level::Debug, "DNS TCP exchange failed") == 2; }));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "DNS TCP exchange failed: DNS TCP exchange"));
  for (const std::uint16_t i : {std::uint16_t{2}, std::uint16_t{127}}) {
    stalled[i]->send_rest(query("local.test", message::type::A, i));
    ASSERT_TRUE(drive_until(io, [&] { return stalled[i]->has_reply(); })) << i;
    EXPECT_EQ(stalled[i]->reply().header.id, i);
  }
}

// Once a query's first byte has come, the rest must come within the stall
// limit, counted from that byte: the connection is closed with "DNS TCP
// exchange" when it does not, though the exchange limit is far ahead. A
// query that comes in time is answered, and a connection idle before its
// first byte gets the whole stall limit after it.
TEST(ServeTcp, TheRestOfAQueryMustComeWithinTheStallLimit) {
  asio::io_context io;
  asio::io_context client_io;
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  ServeOptions options;
  ASSERT_EQ(options.tcp_stall_limit, kTcpIdleLimit);
  options.tcp_idle_limit = 300ms;
  options.tcp_stall_limit = 200ms;
  options.tcp_exchange_limit = 1h;
  options.time = clock;
  Running server(io, resolver_for(dns_test::free_port()), options);
  koru_common::log::Capture capture;
  TcpClient stalls(client_io, server.tcp_port);     // one byte at 0 ms, nothing after
  TcpClient in_time(client_io, server.tcp_port);    // one byte at 0 ms, the rest at 199 ms
  TcpClient late_start(client_io, server.tcp_port); // idle until 150 ms, then one byte
  const Bytes q = query("local.test", message::type::A, 7);
  stalls.send_first_byte(q);
  in_time.send_first_byte(q);
  // The waits: two inside a query (until 200 ms), one for a first byte (300 ms).
  ASSERT_TRUE(drive_until(io, [&] {
    drain(io);
    return clock->waiting() == 3 && clock->waiting(clock->now() + 200ms) == 2;
  }));
  clock->advance(150ms);
  late_start.send_first_byte(q);
  // The third is inside its query from now on: until 350 ms.
  ASSERT_TRUE(drive_until(io, [&] {
    drain(io);
    return clock->waiting() == 3 && clock->waiting(clock->now() + 199ms) == 2;
  }));
  clock->advance(49ms);
  in_time.send_rest(q);
  ASSERT_TRUE(drive_until(io, [&] { return in_time.has_reply(); }));
  EXPECT_EQ(in_time.reply().header.id, 7);
  drain(io);
  EXPECT_FALSE(stalls.closed()) << "closed before the stall limit";
  clock->advance(1ms);
  ASSERT_TRUE(drive_until(io, [&] { return stalls.closed(); }));
  ASSERT_TRUE(
      drive_until(io, [&] { return capture.contains(koru_common::log::Level::Debug, "DNS TCP exchange failed"); }));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "DNS TCP exchange failed: DNS TCP exchange"));
  EXPECT_FALSE(late_start.closed()) << "its stall limit counts from its first byte";
  clock->advance(149ms);
  drain(io);
  EXPECT_FALSE(late_start.closed());
  clock->advance(1ms);
  ASSERT_TRUE(drive_until(io, [&] { return late_start.closed(); }));
  EXPECT_FALSE(in_time.closed()) << "answered, it waits for its next query";
}

// 128 connections waiting between queries: a new client is answered at
// once, in the place of the one that has waited longest, which the server
// closes; the others are served on.
TEST(ServeTcp, ANewClientTakesThePlaceOfTheConnectionIdleLongest) {
  asio::io_context io;
  asio::io_context client_io;
  ServeOptions options;
  options.tcp_idle_limit = 1h;
  Running server(io, resolver_for(dns_test::free_port()), options);
  std::vector<std::unique_ptr<TcpClient>> held = answered_once(io, client_io, server.tcp_port);
  ASSERT_EQ(held.size(), 128u);
  // The first connection asks again: the second has now waited longest.
  held[0]->send(query("local.test", message::type::A, 0x0100));
  ASSERT_TRUE(drive_until(io, [&] { return held[0]->has_reply(); }));
  EXPECT_EQ(held[0]->reply().header.id, 0x0100);

  koru_common::log::Capture capture;
  TcpClient next(client_io, server.tcp_port);
  next.send(query("local.test", message::type::A, 0x0129));
  ASSERT_TRUE(drive_until(io, [&] { return next.has_reply(); }));
  EXPECT_EQ(next.reply().header.id, 0x0129);
  EXPECT_TRUE(drive_until(io, [&] { return held[1]->closed(); }));
  for (const std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{127}}) {
    held[i]->send(query("local.test", message::type::A, static_cast<std::uint16_t>(0x0200 + i)));
    ASSERT_TRUE(drive_until(io, [&] { return held[i]->has_reply(); })) << i;
    EXPECT_EQ(held[i]->reply().header.id, 0x0200 + i);
  }
  EXPECT_FALSE(capture.contains(koru_common::log::Level::Debug, "DNS TCP exchange failed"))
      << "closing an idle connection is no error";
}

// A connection that sends no next query within the idle limit is closed,
// cleanly; one inside a query keeps the exchange limit. Both limits run on
// the test's clock.
TEST(ServeTcp, IdleConnectionsCloseAfterTheIdleLimit) {
  asio::io_context io;
  asio::io_context client_io;
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  ServeOptions options;
  ASSERT_EQ(options.tcp_idle_limit, kTcpIdleLimit);
  options.tcp_idle_limit = 100ms;
  options.tcp_exchange_limit = 600ms;
  options.time = clock;
  Running server(io, resolver_for(dns_test::free_port()), options);
  koru_common::log::Capture capture;
  TcpClient idle(client_io, server.tcp_port);
  TcpClient inside(client_io, server.tcp_port);
  TcpClient silent(client_io, server.tcp_port);
  inside.send_first_byte(query("local.test", message::type::A, 2));
  idle.send(query("local.test", message::type::A, 1));
  ASSERT_TRUE(drive_until(io, [&] { return idle.has_reply(); }));
  EXPECT_EQ(idle.reply().header.id, 1);
  // Idle and silent wait for their next query, inside within its exchange.
  // Each pass runs every ready handler first: the wait idle's query ended
  // stays registered until its cancellation has run.
  ASSERT_TRUE(drive_until(io, [&] {
    drain(io);
    return clock->waiting() == 3;
  }));
  clock->advance(99ms);
  drain(io);
  EXPECT_FALSE(idle.closed() || silent.closed()) << "closed before the idle limit";
  clock->advance(1ms);
  ASSERT_TRUE(drive_until(io, [&] { return idle.closed() && silent.closed(); }));
  EXPECT_FALSE(inside.closed()) << "a query in progress has the exchange limit";
  EXPECT_FALSE(capture.contains(koru_common::log::Level::Debug, "DNS TCP exchange failed"));
  clock->advance(499ms);
  drain(io);
  EXPECT_FALSE(inside.closed()) << "closed before the exchange limit";
  clock->advance(1ms);
  ASSERT_TRUE(drive_until(io, [&] { return inside.closed(); }));
  ASSERT_TRUE(
      drive_until(io, [&] { return capture.contains(koru_common::log::Level::Debug, "DNS TCP exchange failed"); }));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "DNS TCP exchange failed: DNS TCP exchange"));
  EXPECT_EQ(capture.count(koru_common::log::Level::Debug, "DNS TCP exchange failed"), 1u);
}

TEST(ServeTcp, AForwardedTcpQueryWaitsForAPermitWhileUdpOnesAreDropped) {
  asio::io_context io;
  asio::io_context client_io;
  dns_test::HeldUdpServer ns(io, [](const Bytes& q) -> std::vector<Bytes> {
    return {dns_test::encode(dns_test::reply_to(dns_test::decode_query(q)))};
  });
  ServeOptions options;
  options.in_flight = 1;
  Running server(io, resolver_for(ns.port()), options);
  Udp::socket udp(client_io, Udp::endpoint(kLoopback, 0));
  const Udp::endpoint to(kLoopback, server.udp_port);

  // A UDP query takes the only permit and waits at the nameserver.
  udp.send_to(asio::buffer(query("first.test", message::type::TXT, 1)), to);
  ASSERT_TRUE(drive_until(io, [&] { return ns.held() == 1; }));
  // A TCP query waits for the permit: nothing reaches the nameserver.
  TcpClient tcp(client_io, server.tcp_port);
  tcp.send(query("second.test", message::type::TXT, 2));
  drain(io);
  EXPECT_EQ(ns.queries(), 1u);
  EXPECT_FALSE(tcp.has_reply());
  // Meanwhile a forwarded UDP query is dropped, and a local one answered.
  udp.send_to(asio::buffer(query("third.test", message::type::TXT, 3)), to);
  ASSERT_TRUE(drive_until(io, [&] { return server.dropped->load() == 1; }));
  udp.send_to(asio::buffer(query("local.test", message::type::A, 4)), to);
  ASSERT_TRUE(drive_until(io, [&] { return udp.available() > 0; }));
  Bytes buf(4096);
  buf.resize(udp.receive(asio::buffer(buf)));
  EXPECT_EQ(decoded(buf).header.id, 4);
  EXPECT_EQ(ns.queries(), 1u);
  EXPECT_FALSE(tcp.has_reply());

  // The first answer frees the permit; the TCP query takes it and goes on.
  ns.release();
  ASSERT_TRUE(drive_until(io, [&] { return udp.available() > 0; }));
  buf.resize(4096);
  buf.resize(udp.receive(asio::buffer(buf)));
  EXPECT_EQ(decoded(buf).header.id, 1);
  ASSERT_TRUE(drive_until(io, [&] { return ns.held() == 1; }));
  EXPECT_EQ(ns.queries(), 2u);
  ns.release();
  ASSERT_TRUE(drive_until(io, [&] { return tcp.has_reply(); }));
  const Message second = tcp.reply();
  EXPECT_EQ(second.header.id, 2);
  EXPECT_EQ(name_to_text(second.questions.at(0).name), "second.test");
  EXPECT_EQ(server.dropped->load(), 1u) << "the waiting TCP query was never dropped";
}

}  // namespace
}  // namespace koru_dns::server

namespace koru_dns::server {
namespace {

// More datagrams than the loop reads between two yields, queued before it
// wakes: every one is answered, and a forwarded query spawned on the way
// still gets its reply out.
TEST(ServeUdp, AQueuedBurstIsAnsweredInFull) {
  asio::io_context io;
  asio::io_context client_io;
  dns_test::UdpServer ns(io, [](const Bytes& q) -> std::vector<Bytes> {
    return {dns_test::encode(dns_test::reply_to(dns_test::decode_query(q)))};
  });
  Running server(io, resolver_for(ns.port()));
  drain(io);
  Udp::socket udp(client_io, Udp::endpoint(kLoopback, 0));
  const Udp::endpoint to(kLoopback, server.udp_port);
  constexpr std::uint16_t kBurst = 150;
  for (std::uint16_t id = 1; id <= kBurst; ++id)
    udp.send_to(asio::buffer(id == 70 ? query("txt.test", message::type::TXT, id)
                                      : query("local.test", message::type::A, id)),
                to);
  std::set<std::uint16_t> ids;
  Bytes buf(4096);
  ASSERT_TRUE(drive_until(io, [&] {
    while (udp.available() > 0) {
      const std::size_t n = udp.receive(asio::buffer(buf));
      ids.insert(decoded(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))).header.id);
    }
    return ids.size() == kBurst;
  })) << ids.size() << " answered";
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kBurst);
  EXPECT_EQ(server.dropped->load(), 0u);
}

}  // namespace
}  // namespace koru_dns::server

namespace koru_dns::server {
namespace {

// A group of four sockets on one port, served by one io_context that four
// threads run: sixteen clients, each with a window of queries in flight,
// get every answer right (hosts, fake-IP and forwarded names).
TEST(ServeUdp, ASocketGroupOnManyThreadsAnswersEveryClient) {
  asio::io_context upstream_io;
  dns_test::UdpServer ns(upstream_io, [](const Bytes& q) -> std::vector<Bytes> {
    Message query = dns_test::decode_query(q);
    Message r = dns_test::reply_to(query);
    r.answers.push_back(message::Record::a(query.questions[0].name, 60, ip("192.0.2.77").to_v4()));
    return {dns_test::encode(r)};
  });
  std::thread upstream([&] { upstream_io.run_for(30s); });

  asio::cancellation_signal stop;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const std::vector<asio::any_io_executor> executors(4, asio::any_io_executor(io.get_executor()));
  auto group = bind_udp_group(executors, Udp::endpoint(kLoopback, 0));
  ASSERT_TRUE(group) << group.error().message();
  ASSERT_EQ(group->size(), 4u);
  const std::uint16_t port = group->front()->local_endpoint().port();
  for (const auto& s : *group) EXPECT_EQ(s->local_endpoint().port(), port);
  // Each socket's queue holds 1 MiB of datagrams, or what the system allows
  // at most.
  {
    std::ifstream max_file("/proc/sys/net/core/rmem_max");
    long rmem_max = 0;
    max_file >> rmem_max;
    ASSERT_GT(rmem_max, 0);
    for (const auto& s : *group) {
      asio::socket_base::receive_buffer_size queue;
      s->get_option(queue);
      EXPECT_GE(queue.value(), std::min<long>(1 << 20, rmem_max));
    }
  }
  // A port the group holds cannot be taken by a socket that does not share.
  {
    asio::error_code ec;
    Udp::socket other(io);
    other.open(Udp::v4());
    other.bind(Udp::endpoint(kLoopback, port), ec);
    EXPECT_EQ(ec, asio::error::address_in_use);
  }
  DnsServer s = local_dns_handler(Udp::socket(io), std::make_shared<ResolverHandle>(resolver_for(ns.port())));
  s.sockets = std::move(*group);
  auto dropped = s.dropped;
  asio::co_spawn(io, serve(std::move(s)), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  const dns_test::WindowedLoad load;
  const auto name = [&](std::uint16_t id) { return (id % load.window) % 3; };
  const dns_test::LoadOutcome outcome = dns_test::ask_in_windows(
      port, load,
      [&](std::uint16_t id) {
        static constexpr const char* kNames[] = {"local.test", "faked.test", "up.real.test"};
        return query(kNames[name(id)], message::type::A, id);
      },
      [&](std::uint16_t id, const Message& m) {
        if (m.answers.empty()) return false;
        const auto address = m.answers[0].address();
        switch (name(id)) {
          case 0: return address == ip("10.1.1.1");
          case 1: return address && address->to_string().rfind("198.18.", 0) == 0;
          default: return address == ip("192.0.2.77");
        }
      });
  EXPECT_EQ(outcome.unanswered, 0);
  EXPECT_EQ(outcome.right, load.clients * load.window * load.windows);
  EXPECT_EQ(dropped->load(), 0u);
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  upstream_io.stop();
  upstream.join();
}

// A group on the four contexts of a runtime, with one client blasting
// queries at one socket: its loop reads whole batches. Stopping the server
// in the middle ends it, and what the loops still have on their way finds
// everything it touches alive (the sanitizers watch). The loops may still be
// ending when the runtime goes: it shuts every context down before it
// destroys any, as a loop's socket belongs to its own context. The loops
// move their threads as the core's do (the group is steered by CPU), and
// whichever thread ends a loop finds its placement sound.
TEST(ServeUdp, AGroupStoppedWhileItsLoopsAreBusyEndsCleanly) {
  koru_common::runtime::Runtime runtime(4);
  bool steered = false;
  auto group = bind_udp_group(koru_common::runtime::io_executors(runtime.executor()), Udp::endpoint(kLoopback, 0),
                              &steered);
  ASSERT_TRUE(group) << group.error().message();
  ASSERT_EQ(group->size(), 4u);
  EXPECT_TRUE(steered);
  const std::uint16_t port = group->front()->local_endpoint().port();
  DnsServer s = local_dns_handler(Udp::socket(runtime.context()),
                                  std::make_shared<ResolverHandle>(resolver_for(dns_test::free_port())));
  s.sockets = std::move(*group);
  s.steered_by_cpu = steered;

  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  asio::cancellation_signal stop;
  asio::co_spawn(runtime.executor(), serve(std::move(s)),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) {
                   std::lock_guard lock(m);
                   ended = true;
                   cv.notify_all();
                 }));

  asio::io_context client_io;
  Udp::socket client(client_io, Udp::endpoint(kLoopback, 0));
  const int one = 1 << 20;
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &one, sizeof one);
  Bytes buf(4096);
  int answered = 0;
  const auto drain = [&] {
    for (;;) {
      const ssize_t n = ::recv(client.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) return;
      auto reply = message::decode(std::span<const std::uint8_t>(buf.data(), std::size_t(n)));
      if (reply && !reply->answers.empty() && reply->answers[0].address() == ip("10.1.1.1")) ++answered;
    }
  };
  for (int i = 0; i < 20000; ++i) {
    client.send_to(asio::buffer(query("local.test", message::type::A, std::uint16_t(i))),
                   Udp::endpoint(kLoopback, port));
    if (i % 64 == 63) drain();
  }
  asio::post(runtime.context(), [&] { stop.emit(asio::cancellation_type::terminal); });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ended; })) << "the server did not end";
  }
  drain();
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace koru_dns::server
