// The loopback DNS sockets and server (on a port the test picks, since 53
// may be taken on the host) and the answer to hijacked queries.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>
#include <koru_common/task.hpp>
#include <koru_dns/dns_resolver.hpp>
#include <koru_dns/message.hpp>

#include "support/dns_hosts.hpp"
#include "support/harness.hpp"
#include "tun/local_dns.hpp"

namespace koru_listener::tun::local_dns {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
namespace msg = koru_dns::message;

Bytes query(std::string_view name, std::uint16_t id = 7) {
  return *msg::encode(
      msg::make_query(id, msg::Question{*msg::Name::from_ascii(name), msg::type::A, msg::kClassIn}));
}

std::string answer_of(std::span<const std::uint8_t> reply) {
  auto m = msg::decode(reply);
  if (!m || m->answers.empty()) return "no answer";
  auto a = m->answers[0].address();
  return a ? a->to_string() : "not an address";
}

// A UDP port free on both 127.0.0.1 and [::1].
std::uint16_t free_udp_port(asio::io_context& io) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    udp::socket v4(io, {asio::ip::address_v4::loopback(), 0});
    const std::uint16_t port = v4.local_endpoint().port();
    asio::error_code ec;
    udp::socket v6(io);
    v6.open(udp::v6());
    v6.bind({asio::ip::address_v6::loopback(), port}, ec);
    if (!ec) return port;
  }
  return 0;
}

TEST(LoopbackDns, BindFailuresNameTheAddressAndCloseTheFirstSocket) {
  asio::io_context io;
  const std::uint16_t port = free_udp_port(io);
  ASSERT_NE(port, 0);
  {
    udp::socket taken(io, {asio::ip::address_v4::loopback(), port});
    auto r = bind_loopback_dns(io.get_executor(), port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(fmt::format("bind 127.0.0.1:{}: ", port), 0), 0u)
        << r.error().message();
    EXPECT_EQ(r.error().kind(), koru_common::IoErrorKind::AddrInUse);
  }
  {
    udp::socket taken(io, {asio::ip::address_v6::loopback(), port});
    auto r = bind_loopback_dns(io.get_executor(), port);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(fmt::format("bind [::1]:{}: ", port), 0), 0u) << r.error().message();
    // The IPv4 socket did not stay bound.
    asio::error_code ec;
    udp::socket again(io);
    again.open(udp::v4());
    again.bind({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(LoopbackDns, BothAddressesAnswerWithTheTunnelsCurrentResolver) {
  koru_common::runtime::Runtime rt(2);
  const std::uint16_t port = free_udp_port(rt.context());
  ASSERT_NE(port, 0);
  auto sockets = bind_loopback_dns(rt.executor(), port);
  ASSERT_TRUE(sockets) << sockets.error().message();
  auto tunnel = listener_test::make_direct_tunnel();
  tunnel->set_resolver(listener_test::hosts_resolver("loop.test", "10.0.0.1"));
  auto server = koru_common::task::spawn(rt.executor(), serve_tun_local_dns(std::move(*sockets), tunnel));

  auto ask = [&](asio::ip::address at) -> asio::awaitable<std::string> {
    udp::socket s(co_await asio::this_coro::executor, udp::endpoint(at.is_v4() ? udp::v4() : udp::v6(), 0));
    const Bytes q = query("loop.test");
    co_await s.async_send_to(asio::buffer(q), udp::endpoint(at, port), asio::use_awaitable);
    Bytes buf(1500);
    const std::size_t n = co_await s.async_receive(asio::buffer(buf), asio::use_awaitable);
    co_return answer_of(std::span(buf).first(n));
  };
  EXPECT_EQ(listener_test::run_for(rt, ask(asio::ip::address_v4::loopback()), 5s).value_or("none"),
            "10.0.0.1");
  EXPECT_EQ(listener_test::run_for(rt, ask(asio::ip::address_v6::loopback()), 5s).value_or("none"),
            "10.0.0.1");
  tunnel->set_resolver(listener_test::hosts_resolver("loop.test", "10.0.0.2"));  // a reload
  EXPECT_EQ(listener_test::run_for(rt, ask(asio::ip::address_v4::loopback()), 5s).value_or("none"),
            "10.0.0.2");
  server->abort();
  EXPECT_TRUE(listener_test::run_for(rt, server->join(), 5s).has_value());
}

// ---- Hijacked queries ----------------------------------------------------------

struct Offered {
  Bytes payload;
  udp::endpoint source, destination;
};

TEST(DnsHijack, ReplyGoesFromTheAskedServerToTheClientOrIsCountedWhenRefused) {
  const udp::endpoint client(asio::ip::make_address("172.19.0.1"), 5353);
  const udp::endpoint server(asio::ip::make_address("192.0.2.53"), 53);
  struct Case {
    const char* name;
    Bytes query;
    ReplyOffer queue;
    std::size_t offers;
    int saturated;
    const char* log;
  } cases[] = {
      {"answered", query("hijack.test"), ReplyOffer::Accepted, 1, 0, "tun dns-hijack: reply "},
      {"queue full", query("hijack.test"), ReplyOffer::Full, 1, 1, "tun dns-hijack: reply "},
      {"queue closed", query("hijack.test"), ReplyOffer::Closed, 1, 0, "tun dns-hijack: reply "},
      {"no question",
       [] {
         Bytes b = query("hijack.test");
         b.resize(12);
         b[5] = 0;
         return b;
       }(),
       ReplyOffer::Accepted, 0, 0,
       "tun dns-hijack: unanswerable query from 172.19.0.1:5353: No questions in DNS query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    koru_common::log::Capture capture;
    koru_common::runtime::Runtime rt(2);
    auto permits = koru_dns::server::QueryPermits::create(rt.executor(), 1);
    std::vector<Offered> offered;
    int saturated = 0;
    HijackReplyPath path;
    path.offer = [&](Bytes payload, udp::endpoint src, udp::endpoint dst) {
      offered.push_back({std::move(payload), src, dst});
      return c.queue;
    };
    path.saturated = [&] { ++saturated; };
    auto run = answer_hijacked_query({c.query, client, server}, permits->try_acquire(),
                                     listener_test::hosts_resolver("hijack.test", "10.5.5.5"), path);
    ASSERT_TRUE(listener_test::run_for(
        rt,
        [&]() -> asio::awaitable<bool> {
          co_await std::move(run);
          co_return true;
        }(),
        5s));
    ASSERT_EQ(offered.size(), c.offers);
    if (c.offers) {
      EXPECT_EQ(answer_of(offered[0].payload), "10.5.5.5");
      EXPECT_EQ(offered[0].source, server);
      EXPECT_EQ(offered[0].destination, client);
    }
    EXPECT_EQ(saturated, c.saturated);
    EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, c.log));
    EXPECT_TRUE(permits->try_acquire());  // the in-flight permit went with the task
  }
}

TEST(DnsHijack, ReplyPreviewShowsAtMost48Bytes) {
  Bytes twenty(20), long_reply(500, 0xab);
  for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(i * 13);
  EXPECT_EQ(hex_preview(twenty), "00 0d 1a 27 34 41 4e 5b 68 75 82 8f 9c a9 b6 c3 d0 dd ea f7");
  const std::string preview = hex_preview(long_reply);
  EXPECT_EQ(preview.size(), 48u * 3 - 1);
  EXPECT_EQ(preview.substr(0, 6), "ab ab ");
  EXPECT_EQ(hex_preview({}), "");
}

}  // namespace
}  // namespace koru_listener::tun::local_dns
