// A Hysteria2 UDP session end to end in memory: the caller's PacketConn and
// the session task in front of a driver stand-in that runs our encoder,
// fragmentation, dispatcher and reassembly over an echoing datagram engine.
// Fragmented round trips, the domain target, the counted drops, a driver
// that ends or closes, closing (also with the request queue full) and
// dropping the connection.

#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <koru_common/log.hpp>

#include "hysteria2/udp_session.hpp"
#include "support/hysteria2_udp.hpp"

namespace {

using namespace koru_proxy::hysteria2;
using namespace std::chrono_literals;
using koru_common::SocketAddr;
using koru_common::log::Capture;
using udp_testing::Bytes;
using udp_testing::LoopbackUdpDriver;

Bytes filled(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

const SocketAddr kEcho{asio::ip::make_address("127.0.0.1"), 5353};

// Runs the context until nothing more is ready, the driver included.
void settle(asio::io_context& io, LoopbackUdpDriver& driver) {
  for (int i = 0; i < 1000; ++i) {
    io.restart();
    const std::size_t ran = io.poll();
    const bool pumped = driver.pump();
    if (ran == 0 && !pumped) return;
  }
}

// Runs `op` to its end, the driver included. When nothing is ready the
// context is waited on (a wake-up may come through a timer), each wait short
// and the whole bounded by the runner's clock as a guard.
template <class T>
T run(asio::io_context& io, LoopbackUdpDriver& driver, asio::awaitable<T> op) {
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (f.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("did not end");
    io.restart();
    const std::size_t ran = io.poll();
    const bool pumped = driver.pump();
    if (ran == 0 && !pumped && f.wait_for(0s) != std::future_status::ready) {
      io.restart();
      io.run_one_for(10ms);
    }
  }
  return f.get();
}

class Hysteria2UdpSession : public ::testing::Test {
 protected:
  std::shared_ptr<Hysteria2PacketConn> start(std::optional<std::string> domain = std::nullopt) {
    return start_udp_session(io_.get_executor(), driver_, driver_->open(), std::move(domain), time_);
  }
  koru_common::Result<std::size_t, koru_common::ProxyError> send(Hysteria2PacketConn& conn, Bytes payload,
                                                                 SocketAddr to = kEcho) {
    return run(io_, *driver_,
               [&]() -> asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> {
                 co_return co_await conn.send_to(payload, to);
               }());
  }
  koru_common::Result<std::pair<Bytes, SocketAddr>, koru_common::ProxyError> recv(Hysteria2PacketConn& conn,
                                                                                  std::size_t room = 65535) {
    using R = koru_common::Result<std::pair<Bytes, SocketAddr>, koru_common::ProxyError>;
    return run(io_, *driver_, [&]() -> asio::awaitable<R> {
      Bytes buf(room);
      auto got = co_await conn.recv_from(buf);
      if (!got) co_return koru_common::fail(got.error());
      buf.resize(got->size);
      co_return std::pair{std::move(buf), got->from};
    }());
  }

  asio::io_context io_;
  std::shared_ptr<LoopbackUdpDriver> driver_ = std::make_shared<LoopbackUdpDriver>();
  std::shared_ptr<koru_common::time::ManualTimeSource> time_ =
      std::make_shared<koru_common::time::ManualTimeSource>();
};

TEST_F(Hysteria2UdpSession, FragmentedRoundTrips) {
  auto conn = start();
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, std::size_t{1178}, std::size_t{1179}, std::size_t{4096}}) {
    SCOPED_TRACE(n);
    driver_->engine.sent.clear();
    const Bytes payload = filled(n, static_cast<std::uint8_t>(n));
    auto sent = send(*conn, payload);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(*sent, n);
    auto got = recv(*conn);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->first, payload);
    EXPECT_EQ(got->second, kEcho);
    // "127.0.0.1:5353" is 14 bytes: room 1176 in a 1200-byte datagram.
    EXPECT_EQ(driver_->engine.sent.size(), n <= 1176 ? 1u : (n + 1175) / 1176);
  }
  EXPECT_EQ(driver_->registry.drops.load(), 0u);
}

TEST_F(Hysteria2UdpSession, DomainTargetAndUnparsableSources) {
  auto conn = start("dns.example:53");
  Capture logs;
  auto sent = send(*conn, Bytes{1, 2, 3}, kEcho);
  ASSERT_TRUE(sent);
  ASSERT_EQ(driver_->sent_addresses.size(), 1u);
  EXPECT_EQ(driver_->sent_addresses[0], "dns.example:53");
  settle(io_, *driver_);
  // The echo came from "dns.example:53", which is no socket address: dropped
  // with the debug line, and the session goes on.
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug,
                            "hysteria2 udp: dropping datagram with invalid source 'dns.example:53'"));
  driver_->engine.echo = false;
  driver_->engine.received.push_back(*encode_udp_message(0, 1, 0, 1, "[::1]:53", Bytes{9}));
  auto got = recv(*conn);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, Bytes{9});
  EXPECT_EQ(got->second, (SocketAddr{asio::ip::make_address("::1"), 53}));
}

TEST_F(Hysteria2UdpSession, DropsAnswerTheFullLength) {
  auto conn = start();
  Capture logs;
  auto big = send(*conn, filled(5000));
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, 5000u);
  EXPECT_TRUE(driver_->sent_addresses.empty());
  EXPECT_TRUE(logs.contains(koru_common::log::Level::Debug,
                            "hysteria2 udp: datagram dropped (oversized UDP payload)"));

  // A driver queue that is full loses the datagram; the send still succeeds.
  auto full = std::make_shared<LoopbackUdpDriver>(1);
  auto conn2 = start_udp_session(io_.get_executor(), full, full->open(), std::nullopt, time_);
  for (int i = 0; i < 3; ++i) {
    auto r = run(io_, *driver_,
                 [&]() -> asio::awaitable<koru_common::Result<std::size_t, koru_common::ProxyError>> {
                   const Bytes one{1};
                   co_return co_await conn2->send_to(one, kEcho);
                 }());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1u);
  }
  EXPECT_EQ(full->queued(), 1u);
  EXPECT_TRUE(
      logs.contains(koru_common::log::Level::Debug, "hysteria2 udp: datagram dropped (driver queue full)"));
}

TEST_F(Hysteria2UdpSession, ShortBufferCutsTheDatagram) {
  auto conn = start();
  const Bytes payload = filled(1500);
  ASSERT_TRUE(send(*conn, payload));
  auto got = recv(*conn, 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, Bytes(payload.begin(), payload.begin() + 1000));
}

TEST_F(Hysteria2UdpSession, ClosedDriver) {
  auto conn = start();
  driver_->closed = true;
  auto r = send(*conn, Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hysteria2 udp send: closed");
}

TEST_F(Hysteria2UdpSession, DriverEndingTheSessionEndsTheConnection) {
  auto conn = start();
  ASSERT_TRUE(send(*conn, Bytes{1}));
  settle(io_, *driver_);
  close_all_udp_sessions(driver_->registry);
  // What was delivered before the end still comes first.
  auto first = recv(*conn);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, Bytes{1});
  auto end = recv(*conn);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "hysteria2 udp recv: closed");
  auto after = recv(*conn);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "hysteria2 udp: session closed");
  auto late = send(*conn, Bytes{1});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "hysteria2 udp: session closed");
  EXPECT_EQ(driver_->closes, (std::vector<std::uint32_t>{0}));
}

TEST_F(Hysteria2UdpSession, CloseStopsTheTaskAndAPendingReceive) {
  auto conn = start();
  auto receive =
      [&]() -> asio::awaitable<koru_common::Result<koru_common::Received, koru_common::ProxyError>> {
    Bytes buf(100);
    co_return co_await conn->recv_from(buf);
  };
  auto pending = asio::co_spawn(io_, receive(), asio::use_future);
  settle(io_, *driver_);
  ASSERT_NE(pending.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(conn->close());
  settle(io_, *driver_);
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "hysteria2 udp: session closed");
  EXPECT_EQ(driver_->closes, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(driver_->registry.sessions.empty());
  auto late = send(*conn, Bytes{1});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "hysteria2 udp: session closed");
}

TEST_F(Hysteria2UdpSession, CloseWithTheRequestQueueFullStillCloses) {
  // 128 requests wait before the task has run; close() finds no room for
  // its marker.
  auto opened = driver_->open();
  auto handle = std::make_unique<UdpSessionHandle>(driver_, opened);
  auto requests = std::make_shared<SendRequestQueue>(kUdpSendRequests, handle->receiver().readable());
  auto inbound = std::make_shared<InboundQueue>(kUdpInbound, std::make_shared<koru_common::sync::Notify>());
  std::vector<SendAnswer::Receiver> answers;
  for (std::size_t i = 0; i < kUdpSendRequests; ++i) {
    auto [tx, rx] = SendAnswer::make();
    answers.push_back(std::move(rx));
    SendRequest r{"127.0.0.1:9", Bytes{1}, std::move(tx)};
    ASSERT_EQ(requests->try_push(r), QueueOffer::Queued);
  }
  Hysteria2PacketConn conn(std::nullopt, requests, inbound);
  ASSERT_TRUE(conn.close());

  asio::co_spawn(io_, run_udp_session(std::move(handle), requests, inbound, time_), asio::detached);
  settle(io_, *driver_);
  EXPECT_TRUE(driver_->sent_addresses.empty());
  EXPECT_EQ(driver_->closes, (std::vector<std::uint32_t>{opened.id}));
  for (auto& a : answers) {
    // Dropped unanswered: the caller hears "hysteria2 udp: send task stopped".
    auto r = run(io_, *driver_, a.receive());
    EXPECT_FALSE(r);
  }
  auto got = recv(conn);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "hysteria2 udp: session closed");
}

TEST_F(Hysteria2UdpSession, DroppingTheConnectionEndsTheSession) {
  auto conn = start();
  ASSERT_TRUE(send(*conn, Bytes{1}));
  settle(io_, *driver_);
  conn.reset();
  settle(io_, *driver_);
  EXPECT_EQ(driver_->closes, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(driver_->registry.sessions.empty());
}

TEST_F(Hysteria2UdpSession, ReassemblyWaitsAtMostTenSeconds) {
  auto conn = start();
  driver_->engine.echo = false;
  driver_->engine.received.push_back(*encode_udp_message(0, 7, 0, 2, "127.0.0.1:1", Bytes{1}));
  settle(io_, *driver_);
  time_->advance(11s);
  // Fragment 1 of the old packet starts a new set; a fresh pair completes.
  driver_->engine.received.push_back(*encode_udp_message(0, 7, 1, 2, "127.0.0.1:1", Bytes{2}));
  driver_->engine.received.push_back(*encode_udp_message(0, 7, 0, 2, "127.0.0.1:1", Bytes{3}));
  auto got = recv(*conn);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (Bytes{3, 2}));
}

TEST_F(Hysteria2UdpSession, ASlowReaderHoldsTheTaskAndTheDriverDrops) {
  // Nobody reads: the connection's 1024 places fill, the task waits with one
  // more in hand, the driver's 64 for the session fill, and the rest is
  // dropped by the driver. The connection never stalls the driver.
  auto conn = start();
  driver_->engine.echo = false;
  constexpr std::size_t kSent = 40 * 32;
  for (std::size_t batch = 0; batch < 40; ++batch) {
    for (std::size_t i = 0; i < 32; ++i) {
      const auto n = static_cast<std::uint16_t>(batch * 32 + i);
      const Bytes payload = {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      driver_->engine.received.push_back(*encode_udp_message(0, n, 0, 1, "127.0.0.1:7", payload));
    }
    settle(io_, *driver_);
  }
  constexpr std::size_t kKept = kUdpInbound + 1 + kUdpSessionQueue;
  EXPECT_EQ(driver_->registry.drops.load(), kSent - kKept);
  int last = -1;
  for (std::size_t i = 0; i < kKept; ++i) {
    auto got = recv(*conn);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->first.size(), 2u);
    const int n = (got->first[0] << 8) | got->first[1];
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_EQ(last, static_cast<int>(kKept - 1));
}

TEST(Hysteria2UdpTarget, DomainTargetAndLogText) {
  using koru_common::Metadata;
  using koru_common::NetworkType;
  auto meta = [](NetworkType net, std::string host, std::optional<std::string> ip, std::uint16_t port) {
    Metadata m;
    m.network = net;
    m.host = koru_common::CompactText(host);
    if (ip) m.destination_ip = asio::ip::make_address(*ip);
    m.destination_port = port;
    return m;
  };
  struct Case {
    Metadata m;
    std::optional<std::string> target;
    std::string log;
  };
  const std::string h2042(2042, 'h');  // with ":65535", 2048 bytes
  const Case cases[] = {
      {meta(NetworkType::Udp, "example.com", {}, 443), "example.com:443", "example.com:443"},
      {meta(NetworkType::Udp, "example.com", "1.2.3.4", 443), {}, "example.com:443"},
      {meta(NetworkType::Tcp, "example.com", {}, 443), {}, "example.com:443"},
      {meta(NetworkType::Udp, "", "::1", 53), {}, "[::1]:53"},
      {meta(NetworkType::Udp, "", {}, 53), {}, ":53"},
      {meta(NetworkType::Udp, h2042, {}, 65535), h2042 + ":65535", h2042 + ":65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log.substr(0, 20));
    auto t = udp_domain_target(c.m);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.target);
    EXPECT_EQ(udp_destination_text(c.m), c.log);
  }
  auto over = udp_domain_target(meta(NetworkType::Udp, h2042 + "h", {}, 65535));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), koru_common::ProxyErrorKind::NotSupported);
  EXPECT_NE(over.error().text().find("hy2: domain UDP target exceeds the 2048-byte address limit (2049B)"),
            std::string::npos);
}

}  // namespace
