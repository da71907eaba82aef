// REJECT and its kin, the unavailable placeholder and the rematch node.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <koru_common/time/clock.hpp>
#include <koru_proxy/reject.hpp>

#include "support/peers.hpp"

namespace {

using koru_common::AdapterType;
using koru_common::Metadata;
using koru_proxy::RejectOutbound;
using proxy_test::run_bounded;

TEST(RejectOutbound, EveryKindSinksTcpAndUdp) {
  struct Case {
    AdapterType kind;
    const char* name;
    AdapterType reported;
  };
  const Case cases[] = {
      {AdapterType::Reject, "REJECT", AdapterType::Reject},
      {AdapterType::RejectDrop, "REJECT-DROP", AdapterType::RejectDrop},
      {AdapterType::Pass, "PASS", AdapterType::Pass},
      {AdapterType::PassRule, "PASS-RULE", AdapterType::PassRule},
      {AdapterType::Http, "REJECT", AdapterType::Reject},
  };
  for (const Case& c : cases) {
    RejectOutbound outbound(c.kind, std::chrono::milliseconds(1));
    EXPECT_EQ(outbound.name(), c.name);
    EXPECT_EQ(outbound.adapter_type(), c.reported) << c.name;
    EXPECT_TRUE(outbound.support_udp());
    EXPECT_EQ(outbound.detail_text(), "");
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      Metadata m;
      auto stream = co_await outbound.dial_tcp(m);
      EXPECT_TRUE(stream) << c.name;
      if (!stream) co_return;
      std::array<std::uint8_t, 16> buf{};
      auto n = co_await (*stream)->read(buf);
      EXPECT_EQ(n.value_or(99), 0u) << "end of stream at once: " << c.name;
      std::vector<std::uint8_t> data(1000, 7);
      auto w = co_await (*stream)->write(data);
      EXPECT_EQ(w.value_or(0), 1000u);
      const std::vector<std::uint8_t> a, b(3, 1);
      const std::array<std::span<const std::uint8_t>, 3> parts = {std::span<const std::uint8_t>(a), std::span<const std::uint8_t>(b), std::span<const std::uint8_t>(data)};
      EXPECT_EQ((co_await (*stream)->write_vectored(parts)).value_or(0), 3u);
      EXPECT_FALSE((*stream)->is_write_vectored());
      EXPECT_EQ((*stream)->raw_tcp(), nullptr);

      auto conn = co_await outbound.dial_udp(m);
      EXPECT_TRUE(conn);
      if (!conn) co_return;
      auto sent = co_await (*conn)->send_to(data, koru_common::SocketAddr{asio::ip::make_address("127.0.0.1"), 9});
      EXPECT_EQ(sent.value_or(0), 1000u);
      auto got = co_await (*conn)->recv_from(buf);
      EXPECT_EQ(got ? std::string("ok") : got.error().message(), "Proxy error: rejected");
      EXPECT_FALSE((*conn)->local_addr());
      EXPECT_TRUE((*conn)->close());
    }));
  }
}

TEST(RejectOutbound, ConnectOverClosesTheGivenStream) {
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    auto [ours, peer] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
    RejectOutbound outbound(AdapterType::Reject);
    auto r = co_await outbound.connect_over(std::move(ours), Metadata{});
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), "Proxy error: rejected");
    EXPECT_EQ(co_await proxy_test::read_to_end(*peer), "") << "the given stream was closed";
  }));
}

TEST(RejectOutbound, DropAnswersOnlyAfterItsDelay) {
  // The delay (60 s by default) runs on the outbound's clock: a caller whose
  // deadline is shorter sees its deadline first.
  ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    const auto settle = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
    };
    auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
    auto drop = std::make_shared<RejectOutbound>(AdapterType::RejectDrop, RejectOutbound::kDropDelay, clock);
    EXPECT_TRUE(drop->drops());
    Metadata m;
    auto answered = std::make_shared<std::optional<bool>>();
    asio::co_spawn(
        ex,
        [](std::shared_ptr<RejectOutbound> out, Metadata md,
           std::shared_ptr<std::optional<bool>> got) -> asio::awaitable<void> {
          auto stream = co_await out->dial_tcp(md);
          got->emplace(stream.has_value());
        }(drop, m, answered),
        asio::detached);
    co_await settle();
    EXPECT_EQ(clock->waiting(), 1u);
    clock->advance(RejectOutbound::kDropDelay - std::chrono::milliseconds(1));
    co_await settle();
    EXPECT_FALSE(answered->has_value()) << "the caller's deadline came first";
    clock->advance(std::chrono::milliseconds(1));
    co_await settle();
    EXPECT_EQ(*answered, std::optional<bool>(true)) << "answered once the delay is over";

    auto conn = co_await drop->dial_udp(m);
    EXPECT_TRUE(conn) << "UDP is rejected at once, as for REJECT";
  }));
}

TEST(UnavailableAndRematch, EveryDialFailsNamingTheEntry) {
  koru_proxy::UnavailableOutbound unavailable("vless-1", "vless is not compiled in", AdapterType::Vless);
  koru_proxy::RematchOutbound rematch("back", std::nullopt, std::string("sub-a"));
  EXPECT_EQ(unavailable.adapter_type(), AdapterType::Vless);
  EXPECT_EQ(unavailable.name(), "vless-1");
  EXPECT_EQ(rematch.adapter_type(), AdapterType::Rematch);
  const auto target = rematch.rematch_target();
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->first);
  ASSERT_TRUE(target->second);
  EXPECT_EQ(target->second->view(), "sub-a");
  EXPECT_FALSE(unavailable.rematch_target());

  struct Case {
    koru_common::OutboundAdapter* outbound;
    std::string text;
  };
  const Case cases[] = {
      {&unavailable, "Proxy error: proxy 'vless-1' is unavailable in this build: vless is not compiled in"},
      {&rematch, "Proxy error: rematch 'back' is a control outbound \u2014 it cannot open a socket"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run_bounded([&]() -> asio::awaitable<void> {
      Metadata m;
      auto tcp = co_await c.outbound->dial_tcp(m);
      EXPECT_EQ(tcp ? std::string("ok") : tcp.error().message(), c.text);
      auto udp = co_await c.outbound->dial_udp(m);
      EXPECT_EQ(udp ? std::string("ok") : udp.error().message(), c.text);
      auto [ours, peer] = koru_common::duplex_pipe(co_await asio::this_coro::executor);
      auto over = co_await c.outbound->connect_over(std::move(ours), m);
      EXPECT_EQ(over ? std::string("ok") : over.error().message(), c.text);
      EXPECT_EQ(co_await proxy_test::read_to_end(*peer), "");
    }));
  }
}

}  // namespace
