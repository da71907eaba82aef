// The reader of a UDP socket group's loops: a loop whose own socket is empty
// takes from a member whose last read filled a whole batch with more behind
// it, and such a read wakes a sleeping loop to help. Two sockets on two loopback ports stand for
// a group, so that a test picks the socket each datagram reaches; one
// io_context driven by the test orders every step.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "server/udp_group.hpp"

namespace koru_dns::server::detail {
namespace {

using Udp = asio::ip::udp;
const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

struct Group {
  asio::io_context io;
  // The test runs the context in steps: it must not stop when it runs dry.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::shared_ptr<Udp::socket>> sockets;
  std::shared_ptr<LoopGroup> group;
  Udp::socket client{io, Udp::endpoint(kLoopback, 0)};

  explicit Group(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      sockets.push_back(std::make_shared<Udp::socket>(io, Udp::endpoint(kLoopback, 0)));
    group = std::make_shared<LoopGroup>(sockets);
  }
  // Datagrams "first" to "first + count - 1" to member `to`; each is queued
  // there once the call returns (loopback).
  void send(std::size_t to, int first, int count) {
    for (int i = first; i < first + count; ++i)
      client.send_to(asio::buffer(std::to_string(i)), sockets[to]->local_endpoint());
  }
};

// The next datagram of `reader` as text, once the test has run the context.
struct Taken {
  std::optional<std::string> text;
  std::optional<std::string> error;
};
void take(asio::io_context& io, DatagramReader& reader, Taken& out,
          asio::cancellation_signal* stop = nullptr) {
  auto body = [&]() -> asio::awaitable<void> {
    auto got = co_await reader.next();
    if (!got) {
      out.error = got.error().message();
      co_return;
    }
    out.text = std::string(got->first.begin(), got->first.end());
  };
  if (stop != nullptr) {
    asio::co_spawn(io, body, asio::bind_cancellation_slot(stop->slot(), asio::detached));
  } else {
    asio::co_spawn(io, body, asio::detached);
  }
}

TEST(UdpGroup, AnEmptySocketsLoopTakesFromAMemberWhoseReadFilledABatch) {
  Group g(2);
  DatagramReader owner(g.group, 0);
  DatagramReader helper(g.group, 1);
  g.send(0, 0, DatagramReader::kBatch + 4);

  Taken first;
  take(g.io, owner, first);
  g.io.poll();
  EXPECT_EQ(first.text, "0");
  EXPECT_TRUE(owner.pending());
  EXPECT_TRUE(g.group->member(0).backlogged.load());

  // The helper's own socket is empty: it reads what is queued behind the
  // owner's batch, from the owner's socket, without waiting.
  for (int i = 0; i < 4; ++i) {
    Taken t;
    take(g.io, helper, t);
    g.io.poll();
    ASSERT_EQ(t.text, std::to_string(DatagramReader::kBatch + i)) << i;
  }
  // That read was no whole batch: nothing is left to take, the helper waits
  // for its own socket.
  EXPECT_FALSE(g.group->member(0).backlogged.load());
  Taken waiting;
  take(g.io, helper, waiting);
  g.io.poll();
  EXPECT_FALSE(waiting.text);
  g.send(1, 100, 1);
  g.io.poll();
  g.io.poll();
  EXPECT_EQ(waiting.text, "100");
}

TEST(UdpGroup, AWholeBatchWakesASleepingLoopAndHelpersCallTheNext) {
  Group g(3);
  DatagramReader owner(g.group, 0);
  DatagramReader helper(g.group, 1);
  DatagramReader third(g.group, 2);
  Taken helped;
  Taken last;
  take(g.io, helper, helped);
  take(g.io, third, last);
  g.io.poll();
  ASSERT_FALSE(helped.text);
  ASSERT_TRUE(g.group->member(1).asleep.load());
  ASSERT_TRUE(g.group->member(2).asleep.load());

  // The owner's whole batch wakes the next sleeper, whose whole batch from
  // the same socket wakes the one after it, which takes the rest.
  const int batch = int(DatagramReader::kBatch);
  g.send(0, 0, 2 * batch + 4);
  Taken first;
  take(g.io, owner, first);
  g.io.poll();
  EXPECT_EQ(first.text, "0");
  EXPECT_EQ(helped.text, std::to_string(batch));
  EXPECT_EQ(last.text, std::to_string(2 * batch));
  EXPECT_FALSE(g.group->member(0).backlogged.load());
}

TEST(UdpGroup, AWholeBatchWithNothingBehindItWakesNobody) {
  Group g(2);
  DatagramReader owner(g.group, 0);
  DatagramReader helper(g.group, 1);
  Taken helped;
  take(g.io, helper, helped);
  g.io.poll();
  ASSERT_TRUE(g.group->member(1).asleep.load());
  g.send(0, 0, DatagramReader::kBatch);
  Taken first;
  take(g.io, owner, first);
  g.io.poll();
  EXPECT_EQ(first.text, "0");
  EXPECT_FALSE(g.group->member(0).backlogged.load());
  EXPECT_TRUE(g.group->member(1).asleep.load());
  EXPECT_FALSE(helped.text);
}

TEST(UdpGroup, ASleepEndsOnCancellation) {
  Group g(2);
  DatagramReader reader(g.group, 1);
  asio::cancellation_signal stop;
  Taken t;
  take(g.io, reader, t, &stop);
  g.io.poll();
  ASSERT_TRUE(g.group->member(1).asleep.load());
  stop.emit(asio::cancellation_type::terminal);
  g.io.poll();
  EXPECT_FALSE(t.text);
  EXPECT_TRUE(t.error) << "a cancelled sleep must end the read";
  EXPECT_FALSE(g.group->member(1).asleep.load());
}

TEST(UdpGroup, ALoneSocketIsReadAsBefore) {
  Group g(1);
  DatagramReader reader(g.group, 0);
  Taken t;
  take(g.io, reader, t);
  g.io.poll();
  EXPECT_FALSE(t.text);
  g.send(0, 7, DatagramReader::kBatch);
  g.io.poll();
  g.io.poll();
  EXPECT_EQ(t.text, "7");
}

}  // namespace
}  // namespace koru_dns::server::detail
