// TUN TCP connections driven over loopback sockets (and an in-memory pipe
// where the arrival of the client's bytes must be controlled): the first
// payload replayed in order, silent clients, clients that leave early, DNS
// over TCP answered by the core, TLS prefix completion for the sniffer, and
// the fake-IP name sniff of the tunnel's TCP entry.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <koru_common/log.hpp>
#include <koru_common/task.hpp>
#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/message.hpp>

#include "support/dns_hosts.hpp"
#include "support/harness.hpp"
#include "support/tls_hello.hpp"
#include "tun/tcp.hpp"

namespace koru_listener::tun {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using koru_dns::server::QueryPermits;
using listener_test::echo_one;
using listener_test::read_n;

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// One accepted client connection handed to handle_tun_tcp, as the accept
// loop does.
struct Inputs {
  std::shared_ptr<koru_tunnel::tunnel::Tunnel> tunnel = listener_test::make_direct_tunnel();
  std::shared_ptr<QueryPermits> dns_permits;
  std::shared_ptr<QueryPermits> connections;
  std::shared_ptr<const sniffer::Sniffer> sniffer;
  bool tcp_dns = false;
  std::chrono::milliseconds wait = kFirstPayloadWait;
};

koru_common::task::TaskPtr start(asio::any_io_executor ex, Inputs& in, koru_common::ProxyStreamPtr stream,
                                 tcp::endpoint src, tcp::endpoint dst) {
  if (!in.dns_permits) in.dns_permits = QueryPermits::create(ex, 64);
  QueryPermits::Permit permit = in.connections ? in.connections->try_acquire() : QueryPermits::Permit();
  return koru_common::task::spawn(
      ex, handle_tun_tcp(std::move(stream), src, dst, "tun-test", std::nullopt, in.tunnel, in.dns_permits,
                         std::move(permit), in.sniffer, in.tcp_dns, in.wait));
}

// A client socket connected to `front` and the task serving its accepted side.
struct Connected {
  tcp::socket client;
  koru_common::task::TaskPtr task;
};

asio::awaitable<Connected> connect(Inputs& in, const asio::ip::address& at, tcp::endpoint dst) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor front(ex, {at, 0});
  tcp::socket client(ex);
  co_await client.async_connect(front.local_endpoint(), asio::use_awaitable);
  tcp::socket accepted = co_await front.async_accept(asio::use_awaitable);
  const tcp::endpoint src = accepted.remote_endpoint();
  auto task = start(ex, in, std::make_unique<koru_common::TcpProxyStream>(std::move(accepted)), src, dst);
  co_return Connected{std::move(client), std::move(task)};
}


TEST(TunTcp, FirstPayloadReachesTheOutboundFirstAndInOrder) {
  for (const char* family : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(family);
    koru_common::runtime::Runtime rt(2);
    Inputs in;
    in.connections = QueryPermits::create(rt.executor(), 1);
    const auto addr = asio::ip::make_address(family);
    auto op = [&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor upstream(ex, {addr, 0});
      asio::co_spawn(ex, echo_one(upstream, ""), asio::detached);
      Connected c = co_await connect(in, addr, upstream.local_endpoint());
      // 300 bytes at once: more than one first read takes.
      const Bytes first = pattern(300, 1), later = pattern(100, 9);
      co_await asio::async_write(c.client, asio::buffer(first), asio::use_awaitable);
      EXPECT_EQ(co_await read_n(c.client, first.size()), first);
      EXPECT_FALSE(in.connections->try_acquire());  // held while the connection lives
      co_await asio::async_write(c.client, asio::buffer(later), asio::use_awaitable);
      EXPECT_EQ(co_await read_n(c.client, later.size()), later);
      c.client.shutdown(tcp::socket::shutdown_send);
      EXPECT_TRUE((co_await read_n(c.client, 1)).empty());
      co_await c.task->join();
      EXPECT_TRUE(in.connections->try_acquire());  // released with the task
      co_return true;
    };
    EXPECT_TRUE(listener_test::run_for(rt, op()).value_or(false));
  }
}

TEST(TunTcp, SilentClientIsDialedAndHearsTheServerFirst) {
  koru_common::log::Capture capture;
  koru_common::runtime::Runtime rt(2);
  Inputs in;
  in.wait = 30ms;
  auto op = [&]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor upstream(ex, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(ex, echo_one(upstream, "220 ready\r\n"), asio::detached);
    Connected c = co_await connect(in, asio::ip::address_v4::loopback(), upstream.local_endpoint());
    Bytes greeting = co_await read_n(c.client, 11);
    c.task->abort();
    co_await c.task->join();
    co_return std::string(greeting.begin(), greeting.end());
  };
  EXPECT_EQ(listener_test::run_for(rt, op()).value_or(""), "220 ready\r\n");
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "silent for 30ms, dialing without prefix"));
}

TEST(TunTcp, ClientLeavingBeforeItsFirstByteEndsTheTaskAndFreesThePermit) {
  koru_common::log::Capture capture;
  koru_common::runtime::Runtime rt(2);
  Inputs in;
  in.connections = QueryPermits::create(rt.executor(), 1);
  auto op = [&]() -> asio::awaitable<bool> {
    Connected c =
        co_await connect(in, asio::ip::address_v4::loopback(), {asio::ip::address_v4::loopback(), 9});
    c.client.close();
    co_await c.task->join();
    co_return bool(in.connections->try_acquire());
  };
  EXPECT_TRUE(listener_test::run_for(rt, op()).value_or(false));
  EXPECT_TRUE(
      capture.contains(koru_common::log::Level::Debug, "before payload: peer closed before sending payload"));
}

// ---- DNS over TCP ---------------------------------------------------------------

Bytes framed_query(std::string_view name, std::uint16_t id) {
  namespace msg = koru_dns::message;
  auto encoded = msg::encode(
      msg::make_query(id, msg::Question{*msg::Name::from_ascii(name), msg::type::A, msg::kClassIn}));
  Bytes out{static_cast<std::uint8_t>(encoded->size() >> 8), static_cast<std::uint8_t>(encoded->size())};
  out.insert(out.end(), encoded->begin(), encoded->end());
  return out;
}

// The address of the A answer in a length-framed reply read from `s`.
asio::awaitable<std::string> framed_answer(tcp::socket& s) {
  Bytes len = co_await read_n(s, 2);
  if (len.size() != 2) co_return "no reply";
  Bytes body = co_await read_n(s, (std::size_t{len[0]} << 8) | len[1]);
  auto m = koru_dns::message::decode(body);
  if (!m || m->answers.empty()) co_return "no answer";
  auto a = m->answers[0].address();
  co_return a ? a->to_string() : "not A";
}

TEST(TunTcp, Port53IsAnsweredByTheCoreWhenAsked) {
  koru_common::log::Capture capture;
  koru_common::runtime::Runtime rt(2);
  Inputs in;
  in.tcp_dns = true;
  in.tunnel->set_resolver(listener_test::hosts_resolver("tun.test", "10.9.8.7"));
  const tcp::endpoint dns_dst{asio::ip::address_v4::loopback(), 53};
  auto op = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    Connected c = co_await connect(in, asio::ip::address_v4::loopback(), dns_dst);
    // The first query arrives inside the first payload, the second later.
    co_await asio::async_write(c.client, asio::buffer(framed_query("tun.test", 1)), asio::use_awaitable);
    got.push_back(co_await framed_answer(c.client));
    // A reload reaches the next query of an open connection.
    in.tunnel->set_resolver(listener_test::hosts_resolver("tun.test", "10.9.8.6"));
    co_await asio::async_write(c.client, asio::buffer(framed_query("tun.test", 2)), asio::use_awaitable);
    got.push_back(co_await framed_answer(c.client));
    // A length below a DNS header ends the service with its error.
    const Bytes bad{0, 5, 1, 2, 3, 4, 5};
    co_await asio::async_write(c.client, asio::buffer(bad), asio::use_awaitable);
    co_await c.task->join();
    co_return got;
  };
  const auto got = listener_test::run_for(rt, op());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"10.9.8.7", "10.9.8.6"}));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "tun TCP DNS: "));
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "-> 127.0.0.1:53: DNS TCP query length"));
}

// ---- Sniffing -------------------------------------------------------------------

TEST(TunTcp, ClientHelloArrivingByteByByteIsCompletedForTheSniffer) {
  koru_common::log::Capture capture;
  koru_common::runtime::Runtime rt(2);
  const Bytes hello = listener_test::tls_client_hello();
  auto op = [&]() -> asio::awaitable<Bytes> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor upstream(ex, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(ex, echo_one(upstream, ""), asio::detached);
    koru_config::SnifferConfig config;
    config.enable = true;
    config.tls_ports = {upstream.local_endpoint().port()};
    config.timeout = 5s;  // an upper bound only: the record completes long before
    Inputs in;
    in.sniffer = sniffer::Sniffer::from_config(config);
    // A pipe of one byte: the first read can only see the record's first byte.
    auto [client, server] = koru_common::duplex_pipe(ex, 1);
    auto task = start(ex, in, std::move(server), {asio::ip::address_v4::loopback(), 40000},
                      upstream.local_endpoint());
    auto written = co_await koru_common::write_all(*client, hello);
    EXPECT_TRUE(written);
    Bytes echoed(hello.size());
    std::size_t got = 0;
    while (got < echoed.size()) {
      auto n = co_await client->read(std::span(echoed).subspan(got));
      if (!n || *n == 0) break;
      got += *n;
    }
    echoed.resize(got);
    task->abort();
    co_await task->join();
    co_return echoed;
  };
  EXPECT_EQ(listener_test::run_for(rt, op()).value_or(Bytes{}), hello);
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "example.com"));
}

TEST(TunTcp, UnmappedFakeIpDestinationIsNamedByTheClientsFirstBytes) {
  koru_common::runtime::Runtime rt(2);
  auto op = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor upstream(ex, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = upstream.local_endpoint().port();
    asio::co_spawn(ex, echo_one(upstream, ""), asio::detached);
    Inputs in;  // no sniffer: only the tunnel's own fake-IP sniff names it
    // 198.18.0.0/15 without a mapping: only the Host header says where to go
    // (the loopback outbound reaches nothing but loopback).
    Connected c =
        co_await connect(in, asio::ip::address_v4::loopback(), {asio::ip::make_address("198.18.3.4"), port});
    const std::string request = fmt::format("GET / HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", port);
    co_await asio::async_write(c.client, asio::buffer(request), asio::use_awaitable);
    Bytes echoed = co_await read_n(c.client, request.size());
    c.task->abort();
    co_await c.task->join();
    co_return std::string(echoed.begin(), echoed.end()) == request;
  };
  EXPECT_TRUE(listener_test::run_for(rt, op()).value_or(false));
}

}  // namespace
}  // namespace koru_listener::tun
