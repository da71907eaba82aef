// Which connections the sniff policy sniffs, what an accepted name changes,
// and the live peek of a client's first flight over loopback.

#include <gtest/gtest.h>

#include <atomic>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <koru_common/log.hpp>
#include <koru_common/time/clock.hpp>

#include "koru_listener/sniffer.hpp"
#include "support/harness.hpp"
#include "support/tls_hello.hpp"

namespace koru_listener::sniffer {
namespace {

using koru_common::Metadata;
using listener_test::tls_client_hello;

Metadata to(std::string_view host, std::optional<std::string> ip, std::uint16_t port) {
  Metadata m;
  m.host = koru_common::CompactText(host);
  if (ip) m.destination_ip = asio::ip::make_address(*ip);
  m.destination_port = port;
  return m;
}

koru_config::SnifferConfig enabled() {
  koru_config::SnifferConfig c;
  c.enable = true;
  c.quic_ports = {443};
  c.force_domain = {"+.forced.test"};
  c.skip_domain = {"skipped.test"};
  return c;
}

TEST(SnifferPolicy, ProtocolByPortAndDestination) {
  const auto s = Sniffer::from_config(enabled());
  struct Case {
    const char* what;
    Metadata m;
    std::optional<SniffProtocol> want;
  } cases[] = {
      {"a bare IP on 443", to("", "1.2.3.4", 443), SniffProtocol::Tls},
      {"an IP literal host on 443", to("1.2.3.4", std::nullopt, 443), SniffProtocol::Tls},
      {"a bare IP on 8080", to("", "1.2.3.4", 8080), SniffProtocol::Http},
      {"a name on 443", to("example.com", std::nullopt, 443), std::nullopt},
      {"a forced name on 443", to("a.forced.test", std::nullopt, 443), SniffProtocol::Tls},
      {"a port in no list", to("", "1.2.3.4", 22), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s->protocol_for(c.m), c.want);
  }
  EXPECT_EQ(Sniffer::from_config(koru_config::SnifferConfig{})->protocol_for(to("", "1.2.3.4", 443)),
            std::nullopt);
  EXPECT_TRUE(s->should_sniff_udp(to("", "1.2.3.4", 443)));
  EXPECT_FALSE(s->should_sniff_udp(to("example.com", std::nullopt, 443)));
  EXPECT_TRUE(s->should_sniff_udp(to("forced.test", std::nullopt, 443)));
  EXPECT_FALSE(s->should_sniff_udp(to("", "1.2.3.4", 8443)));
}

TEST(SnifferPolicy, AcceptedNames) {
  auto c = enabled();
  const auto keep = Sniffer::from_config(c);
  c.override_destination = true;
  const auto replace = Sniffer::from_config(c);
  struct Case {
    const char* what;
    const Sniffer& s;
    Metadata m;
    std::string_view name;
    std::string_view sniffed, host;
  } cases[] = {
      {"IP destination keeps its host", *keep, to("", "1.2.3.4", 443), "example.com", "example.com", ""},
      {"override replaces the host", *replace, to("", "1.2.3.4", 443), "example.com", "example.com",
       "example.com"},
      {"a skipped name changes nothing", *replace, to("", "1.2.3.4", 443), "skipped.test", "", ""},
      {"a named destination keeps everything", *keep, to("other.test", std::nullopt, 443), "example.com", "",
       "other.test"},
  };
  for (Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    cs.s.accept_sniffed_host(cs.name, cs.m);
    EXPECT_EQ(cs.m.sniff_host, cs.sniffed);
    EXPECT_EQ(cs.m.host, cs.host);
  }
}

// Connects a client to a loopback acceptor and sniffs the server side on the
// sniffer's clock. The client writes the first `split` bytes of its flight
// and, once the sniffer waits on the clock, the rest when `rest_in_time`
// (else only after the sniff has ended); whenever the sniffer waits, the
// clock moves on by `step`.
Metadata sniff_live(const Sniffer& s, std::shared_ptr<koru_common::time::ManualTimeSource> clock,
                    std::vector<std::uint8_t> flight, std::size_t split, std::chrono::milliseconds step,
                    bool rest_in_time) {
  koru_common::runtime::Runtime rt(2);
  auto sniffed = std::make_shared<std::atomic<bool>>(false);
  auto op = [&]() -> asio::awaitable<Metadata> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    ClientStream server(co_await acceptor.async_accept(asio::use_awaitable));
    asio::co_spawn(
        ex,
        [&client, &flight, split, step, rest_in_time, clock, sniffed]() -> asio::awaitable<void> {
          const auto here = co_await asio::this_coro::executor;
          co_await asio::async_write(client, asio::buffer(flight.data(), split), asio::use_awaitable);
          while (clock->waiting() == 0) co_await asio::post(here, asio::use_awaitable);
          const auto rest = asio::buffer(flight.data() + split, flight.size() - split);
          if (rest_in_time) co_await asio::async_write(client, rest, asio::use_awaitable);
          for (int steps = 0; !sniffed->load(); co_await asio::post(here, asio::use_awaitable))
            if (clock->waiting() > 0 && steps++ < 100) clock->advance(step);
          if (!rest_in_time) co_await asio::async_write(client, rest, asio::use_awaitable);
        },
        asio::detached);
    Metadata m = to("", "1.2.3.4", 443);
    co_await s.sniff_with_timeout(server, m);
    sniffed->store(true);
    // Nothing was taken from the socket.
    std::vector<std::uint8_t> all(flight.size());
    co_await asio::async_read(server.socket(), asio::buffer(all), asio::use_awaitable);
    EXPECT_EQ(all, flight);
    co_return m;
  };
  auto r = listener_test::run_for(rt, op());
  EXPECT_TRUE(r.has_value());
  return r.value_or(Metadata{});
}

TEST(SnifferPolicy, PeeksAClientHelloSentInTwoParts) {
  auto c = enabled();
  c.timeout = std::chrono::seconds(5);
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  const auto s = Sniffer::from_config(c, clock);
  koru_common::log::Capture capture;
  const Metadata m = sniff_live(*s, clock, tls_client_hello(), 30, std::chrono::milliseconds(20), true);
  EXPECT_EQ(m.sniff_host, "example.com");
  EXPECT_TRUE(capture.contains(koru_common::log::Level::Debug, "→ example.com"));
}

TEST(SnifferPolicy, GivesUpAtTheTimeout) {
  auto c = enabled();
  c.timeout = std::chrono::milliseconds(30);
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  const auto s = Sniffer::from_config(c, clock);
  const Metadata m = sniff_live(*s, clock, tls_client_hello(), 30, std::chrono::milliseconds(30), false);
  EXPECT_EQ(m.sniff_host, "");
}

}  // namespace
}  // namespace koru_listener::sniffer
