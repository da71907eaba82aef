// The dns outbound's plumbing with a scripted DNS serving: the pipe that
// carries DNS over TCP both ways, the datagram queues (answers cut to the
// receive buffer, closing), and the refusals with their texts.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <koru_proxy/dns_adapter.hpp>

namespace koru_proxy::dns_adapter {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using koru_common::IoResult;

// Answers a framed query with the same bytes and the first one inverted;
// a datagram with the query twice over (none for a datagram starting 0xFF).
class EchoServing final : public koru_common::DnsServing {
 public:
  std::shared_ptr<koru_common::DnsQueryPermits> make_permits(asio::any_io_executor) override {
    ++permits_made;
    return std::make_shared<koru_common::DnsQueryPermits>();
  }
  asio::awaitable<IoResult<void>> serve_stream(koru_common::ProxyStream& stream, koru_common::ResolverSlotPtr,
                                               std::shared_ptr<koru_common::DnsQueryPermits>) override {
    while (true) {
      std::array<std::uint8_t, 2> len{};
      auto got = co_await stream.read(std::span(len).first(1));
      if (!got) co_return koru_common::fail(std::move(got.error()));
      if (*got == 0) co_return IoResult<void>{};
      auto rest = co_await koru_common::read_exact(stream, std::span(len).subspan(1));
      if (!rest) co_return rest;
      Bytes q((std::size_t{len[0]} << 8) | len[1]);
      auto body = co_await koru_common::read_exact(stream, q);
      if (!body) co_return body;
      q[0] ^= 0xFF;
      Bytes out = {len[0], len[1]};
      out.insert(out.end(), q.begin(), q.end());
      auto w = co_await koru_common::write_all(stream, out);
      if (!w) co_return w;
    }
  }
  asio::awaitable<std::optional<Bytes>> answer_datagram(Bytes q, koru_common::ResolverSlotPtr,
                                                        std::shared_ptr<koru_common::DnsQueryPermits>) override {
    if (!q.empty() && q[0] == 0xFF) co_return std::nullopt;
    Bytes twice = q;
    twice.insert(twice.end(), q.begin(), q.end());
    co_return twice;
  }
  int permits_made = 0;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(5ms);
  }
  if (f.wait_for(0s) != std::future_status::ready) throw std::runtime_error("did not end");
  return f.get();
}

koru_common::Metadata metadata(koru_common::InboundType inbound = koru_common::InboundType::Socks5) {
  koru_common::Metadata m;
  m.inbound_type = inbound;
  return m;
}

TEST(DnsOutbound, RefusesChainsAndInnerDials) {
  asio::io_context io;
  auto adapter = make("dns-out", nullptr, std::make_shared<EchoServing>());
  EXPECT_EQ(adapter->adapter_type(), koru_common::AdapterType::Dns);
  EXPECT_TRUE(adapter->support_udp());
  const auto inner = metadata(koru_common::InboundType::Inner);
  auto tcp = run(io, adapter->dial_tcp(inner));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().message(), "Proxy error: dns outbound 'dns-out' cannot carry a dialer-proxy hop");
  auto udp = run(io, adapter->dial_udp(inner));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().message(), "Proxy error: dns outbound 'dns-out' cannot carry a dialer-proxy hop");
  auto chained = run(io, adapter->connect_over(nullptr, metadata()));
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().message(),
            "Proxy error: dns outbound 'dns-out' owns no transport — it cannot serve a chained hop");
}

TEST(DnsOutbound, TcpQueriesAreAnsweredOnTheSameStream) {
  asio::io_context io;
  auto serving = std::make_shared<EchoServing>();
  auto adapter = make("dns-out", nullptr, serving);
  auto stream = run(io, adapter->dial_tcp(metadata()));
  ASSERT_TRUE(stream);
  // Two queries, the second larger than one pipe chunk.
  for (std::size_t size : {12u, 9000u}) {
    Bytes q(size, 0x11);
    Bytes framed = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    framed.insert(framed.end(), q.begin(), q.end());
    ASSERT_TRUE(run(io, koru_common::write_all(**stream, framed)));
    Bytes back(framed.size());
    ASSERT_TRUE(run(io, koru_common::read_exact(**stream, back)));
    EXPECT_EQ(back[2], 0xEE) << size;
    EXPECT_EQ(Bytes(back.begin() + 3, back.end()), Bytes(q.begin() + 1, q.end())) << size;
  }
  // Our shutdown ends the serving; its end closes ours.
  ASSERT_TRUE(run(io, (*stream)->shutdown()));
  std::array<std::uint8_t, 4> tail{};
  auto end = run(io, (*stream)->read(tail));
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(serving->permits_made, 1);
}

TEST(DnsOutbound, DatagramsAnswersAndClose) {
  asio::io_context io;
  auto adapter = make("dns-out", nullptr, std::make_shared<EchoServing>());
  auto conn = run(io, adapter->dial_udp(metadata()));
  ASSERT_TRUE(conn);
  const koru_common::SocketAddr target{asio::ip::make_address("192.0.2.53"), 53};
  const Bytes q = {1, 2, 3, 4, 5, 6};
  auto sent = run(io, (*conn)->send_to(Bytes{0xFF, 0}, target));  // gets no answer
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2u);
  ASSERT_TRUE(run(io, (*conn)->send_to(q, target)));
  // An answer larger than the buffer is cut to it; its source is the target.
  std::array<std::uint8_t, 8> buf{};
  auto got = run(io, (*conn)->recv_from(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 8u);
  EXPECT_EQ(got->from.ip, target.ip);
  EXPECT_EQ(got->from.port, 53);
  EXPECT_EQ(Bytes(buf.begin(), buf.end()), (Bytes{1, 2, 3, 4, 5, 6, 1, 2}));
  EXPECT_EQ((*conn)->local_addr()->port, 0);

  ASSERT_TRUE((*conn)->close());
  auto after = run(io, (*conn)->send_to(q, target));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Proxy error: dns outbound packet conn closed");
  auto pending = run(io, (*conn)->recv_from(buf));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().message(), "Proxy error: dns outbound packet conn closed");
}

// Answers nobody reads wait in a queue of 256; later ones are dropped, and
// the connection goes on with the next query once the queue has room.
TEST(DnsOutbound, AFullAnswerQueueDropsLaterAnswers) {
  asio::io_context io;
  auto adapter = make("dns-out", nullptr, std::make_shared<EchoServing>());
  auto conn = run(io, adapter->dial_udp(metadata()));
  ASSERT_TRUE(conn);
  const koru_common::SocketAddr target{asio::ip::make_address("192.0.2.53"), 53};
  const auto numbered = [](std::size_t i) {
    return Bytes{0, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  };
  // Each query is served before the next is sent: the query queue never
  // fills, the answer queue does.
  for (std::size_t i = 0; i < 300; ++i) ASSERT_TRUE(run(io, (*conn)->send_to(numbered(i), target)));
  io.restart();
  while (io.poll() > 0) {
  }
  std::array<std::uint8_t, 16> buf{};
  for (std::size_t i = 0; i < 256; ++i) {
    auto got = run(io, (*conn)->recv_from(buf));
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->size, 8u);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), numbered(i)) << "answers keep their order";
  }
  // Answers 256 to 299 are gone: the next one read is that of a new query.
  const Bytes marker = {0, 2, 0, 0};
  ASSERT_TRUE(run(io, (*conn)->send_to(marker, target)));
  auto got = run(io, (*conn)->recv_from(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), marker);
  ASSERT_TRUE((*conn)->close());
}

TEST(DnsOutbound, TheBuilderMakesOneFromADnsEntry) {
  auto build = builder(std::make_shared<EchoServing>());
  DnsNodeOptions options;
  options.slot = std::make_shared<koru_common::ResolverSlot>();
  auto built = build(OutboundSpec(options), OutboundBuildContext{"dns-node", nullptr});
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->name(), "dns-node");
  EXPECT_FALSE(build(OutboundSpec(RematchOptions{}), OutboundBuildContext{"x", nullptr}));
}

}  // namespace
}  // namespace koru_proxy::dns_adapter
