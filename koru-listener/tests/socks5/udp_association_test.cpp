// The sessions of a SOCKS5 UDP association: one per destination, bounded
// queues and a bounded map, the idle sweep on a clock the test drives.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <koru_common/log.hpp>

#include "socks5/socks5_udp.hpp"

namespace koru_listener::socks5_udp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using koru_common::log::Level;

// A clock the test moves by hand, 1000 ms from its start.
std::shared_ptr<koru_common::time::ManualTimeSource> manual_clock() {
  auto clock = std::make_shared<koru_common::time::ManualTimeSource>();
  clock->advance(std::chrono::milliseconds(1000));
  return clock;
}

Bytes to_v4(const char* ip, std::uint16_t port, std::string_view payload = "x") {
  Bytes d{0, 0, 0, 1};
  const auto a = asio::ip::make_address_v4(ip).to_bytes();
  d.insert(d.end(), a.begin(), a.end());
  d.push_back(static_cast<std::uint8_t>(port >> 8));
  d.push_back(static_cast<std::uint8_t>(port));
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes to_v6(const char* ip, std::uint16_t port) {
  Bytes d{0, 0, 0, 4};
  const auto a = asio::ip::make_address_v6(ip).to_bytes();
  d.insert(d.end(), a.begin(), a.end());
  d.push_back(static_cast<std::uint8_t>(port >> 8));
  d.push_back(static_cast<std::uint8_t>(port));
  d.push_back('x');
  return d;
}

Bytes to_name(std::string_view name, std::uint16_t port) {
  Bytes d{0, 0, 0, 3, static_cast<std::uint8_t>(name.size())};
  d.insert(d.end(), name.begin(), name.end());
  d.push_back(static_cast<std::uint8_t>(port >> 8));
  d.push_back(static_cast<std::uint8_t>(port));
  d.push_back('x');
  return d;
}

// An association whose sessions are recorded instead of dialed: each
// session task takes payloads from its queue while `reading` is set, and
// ends when its queue closes.
struct Fixture {
  asio::io_context io;
  std::shared_ptr<koru_common::time::ManualTimeSource> clock = manual_clock();
  std::vector<koru_common::Metadata> opened;
  std::shared_ptr<std::size_t> received = std::make_shared<std::size_t>(0);
  bool reading = true;
  UdpAssociation assoc;

  explicit Fixture(UdpAssociateSettings settings = {}, bool read_queue = true)
      : reading(read_queue),
        assoc(
            koru_common::Metadata{}, std::make_shared<asio::ip::udp::socket>(io), nullptr, settings,
            [this](SessionStart s) -> asio::awaitable<void> {
              opened.push_back(s.metadata);
              if (!reading) co_return co_await never_take();
              while (co_await s.queue->take()) ++*received;
            },
            clock, io.get_executor()) {}

  // Never takes a payload: the queue fills up. (The io_context is only
  // polled, so the timer never fires.)
  static asio::awaitable<void> never_take() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void send(const Bytes& d) {
    ASSERT_TRUE(assoc.handle_datagram({asio::ip::make_address("127.0.0.1"), 5000}, d).has_value());
    run();
  }
  void run() {
    io.restart();
    io.poll();
  }
};

TEST(Socks5UdpAssociation, OneSessionPerDestination) {
  Fixture f;
  f.send(to_name("EXAMPLE.com", 53));
  f.send(to_name("example.com", 53));
  EXPECT_EQ(f.assoc.session_count(), 1u);
  EXPECT_EQ(f.opened.at(0).host, "example.com");
  EXPECT_EQ(f.opened.at(0).network, koru_common::NetworkType::Udp);

  f.send(to_v4("1.2.3.4", 53));
  f.send(to_name("1.2.3.4", 53));
  f.send(to_v6("::ffff:1.2.3.4", 53));
  EXPECT_EQ(f.assoc.session_count(), 2u);
  f.send(to_v4("1.2.3.4", 54));
  EXPECT_EQ(f.assoc.session_count(), 3u);
  EXPECT_EQ(*f.received, 6u);
  EXPECT_EQ(f.opened.at(1).source_port, 5000);
}

TEST(Socks5UdpAssociation, AFullQueueDropsTheDatagramAndKeepsTheSession) {
  Fixture f({}, /*read_queue=*/false);
  koru_common::log::Capture capture;
  for (std::size_t i = 0; i < kQueueEntries; ++i) f.send(to_v4("1.2.3.4", 53));
  EXPECT_FALSE(capture.contains(Level::Debug, "queue full"));
  f.send(to_v4("1.2.3.4", 53));
  EXPECT_TRUE(capture.contains(Level::Debug, "SOCKS5 UDP session queue full: dropping datagram"));
  EXPECT_EQ(f.assoc.session_count(), 1u);
  EXPECT_EQ(f.opened.size(), 1u);
}

TEST(Socks5UdpAssociation, IdleSessionsAreSweptAfterSixtySeconds) {
  Fixture f;
  f.send(to_v4("1.2.3.4", 53));
  f.clock->advance(std::chrono::milliseconds(59999));
  f.assoc.sweep();
  EXPECT_EQ(f.assoc.session_count(), 1u);
  f.clock->advance(std::chrono::milliseconds(1));
  f.assoc.sweep();
  f.run();
  EXPECT_EQ(f.assoc.session_count(), 0u);
  f.send(to_v4("1.2.3.4", 53));  // a fresh session dials again
  EXPECT_EQ(f.opened.size(), 2u);
  // Activity moves the stamp: a session in use is kept.
  f.clock->advance(std::chrono::milliseconds(50000));
  f.send(to_v4("1.2.3.4", 53));
  f.clock->advance(std::chrono::milliseconds(50000));
  f.assoc.sweep();
  EXPECT_EQ(f.assoc.session_count(), 1u);
}

TEST(Socks5UdpAssociation, AnEndedSessionIsReplacedByTheNextDatagram) {
  Fixture f;
  f.send(to_v4("1.2.3.4", 53));
  f.assoc.clear();  // ends the task; the association forgets it
  f.run();
  f.send(to_v4("1.2.3.4", 53));
  EXPECT_EQ(f.opened.size(), 2u);
}

TEST(Socks5UdpAssociation, NewDestinationsBeyondTheSessionLimitAreDropped) {
  UdpAssociateSettings settings;
  settings.max_sessions = 2;
  Fixture f(settings);
  koru_common::log::Capture capture;
  f.send(to_v4("1.2.3.4", 1));
  f.send(to_v4("1.2.3.4", 2));
  f.send(to_v4("1.2.3.4", 3));
  EXPECT_EQ(f.assoc.session_count(), 2u);
  EXPECT_EQ(f.opened.size(), 2u);
  EXPECT_TRUE(capture.contains(Level::Debug, "holds 2 sessions: dropping datagram to 1.2.3.4:3"));
  f.send(to_v4("1.2.3.4", 1));  // known destinations still flow
  EXPECT_EQ(*f.received, 3u);
  f.clock->advance(std::chrono::milliseconds(60000));
  f.send(to_v4("1.2.3.4", 3));  // idle sessions make room
  EXPECT_EQ(f.opened.size(), 3u);
}

}  // namespace
}  // namespace koru_listener::socks5_udp
